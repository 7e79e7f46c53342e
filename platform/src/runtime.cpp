#include "runtime.h"

#include "connection.h"
#include "instrument/cepath.h"
#include "text_convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace ce_internal {
namespace {

struct Runtime {
    std::filesystem::path root;
    std::u16string module;
    std::u16string commandLine;
    instrument::Config config;
    int control = -1;
    std::mutex controlLock;
};

Runtime& rt() {
    static Runtime* r = new Runtime; // lives until the process ends
    return *r;
}

} // namespace

const std::filesystem::path& DeviceRoot() {
    return rt().root;
}
std::filesystem::path StateDir() {
    return rt().root / ".instrument";
}
const std::u16string& ModulePath() {
    return rt().module;
}
const std::u16string& CommandLine() {
    return rt().commandLine;
}
const instrument::Config& InstrumentConfig() {
    return rt().config;
}

void SetDeviceRootForTesting(const std::filesystem::path& root) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(root, ec);
    rt().root = ec ? root : canonical;
}
void SetConfigForTesting(const instrument::Config& config) {
    rt().config = config;
}
void SetModulePathForTesting(const std::u16string& path) {
    rt().module = path;
}
void SetCommandLineForTesting(const std::u16string& line) {
    rt().commandLine = line;
}

bool Boot(const char* programName) {
    Runtime& r = rt();
    const char* root = std::getenv(kEnvRoot);
    if (root == nullptr || *root == 0) {
        std::fprintf(stderr,
                     "%s: not running on an instrument (%s is not set); start it with "
                     "'instrument --root DIR run \"CE PATH\"'\n",
                     programName, kEnvRoot);
        return false;
    }
    std::error_code ec;
    r.root = std::filesystem::canonical(root, ec);
    if (ec) {
        std::fprintf(stderr, "%s: the instrument root %s cannot be used: %s\n", programName, root,
                     ec.message().c_str());
        return false;
    }
    std::string error;
    auto config = instrument::LoadConfig(StateDir() / "instrument.toml", error);
    if (!config) {
        std::fprintf(stderr, "%s: %s\n", programName, error.c_str());
        return false;
    }
    r.config = *config;
    r.control = instrument::ConnectToInstrument(StateDir());
    if (r.control < 0) {
        std::fprintf(stderr, "%s: cannot reach the instrument at %s: %s\n", programName,
                     r.root.c_str(), std::strerror(errno));
        return false;
    }
    if (const char* module = std::getenv(kEnvModule)) {
        r.module = FromUtf8(module);
    } else {
        std::error_code ignored;
        r.module = instrument::HostToCePath(
            r.root, std::filesystem::read_symlink("/proc/self/exe", ignored));
    }
    if (const char* line = std::getenv(kEnvCommandLine)) {
        r.commandLine = FromUtf8(line);
    }
    instrument::Json reply;
    instrument::Json hello = {
        {"op", "hello"}, {"pid", static_cast<int>(getpid())}, {"program", ToUtf8(r.module)}};
    if (!CallInstrument(hello, reply) || !reply.value("ok", false)) {
        std::fprintf(stderr, "%s: the instrument at %s did not accept this program\n", programName,
                     r.root.c_str());
        return false;
    }
    return true;
}

bool CallInstrument(const instrument::Json& request, instrument::Json& reply, int* fd) {
    Runtime& r = rt();
    std::lock_guard guard(r.controlLock);
    if (r.control < 0) {
        return false;
    }
    if (!instrument::SendMessage(r.control, request) ||
        !instrument::ReceiveMessage(r.control, reply, fd)) {
        return false;
    }
    return true;
}

void ReportExitCode(std::uint32_t exitCode) {
    instrument::Json reply;
    CallInstrument({{"op", "exit"}, {"exit_code", exitCode}}, reply);
}

void Journal(instrument::Json entry) {
    instrument::Json reply;
    CallInstrument({{"op", "journal"}, {"entry", std::move(entry)}}, reply);
}

int OpenInstrumentConnection() {
    if (rt().root.empty()) {
        errno = ENOENT;
        return -1;
    }
    return instrument::ConnectToInstrument(StateDir());
}

} // namespace ce_internal
