// The instrument's own firmware driver "GIO1:": start-up and status words, the restart
// command, the relaunch registration and the installer request.
#include "server.h"

#include "instrument/cepath.h"
#include "wire/gio.h"

#include <cstring>

namespace instrument {
namespace {

constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorNotSupported = 50;

std::uint32_t Word(const std::string& bytes, std::size_t offset) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + offset, 4);
    return w;
}

std::string WordBytes(std::uint32_t w) {
    return std::string(reinterpret_cast<char*>(&w), 4);
}

IoResult Fail(std::uint32_t error) {
    IoResult r;
    r.error = error;
    return r;
}

class Gio1Context : public DeviceContext {
  public:
    Gio1Context(Server& server, std::uint32_t access) : server_(server), access_(access) {}

    IoResult IoControl(std::uint32_t code, const std::string& in, std::uint32_t outSize,
                       bool hasOut, const std::string&) override {
        switch (code) {
        case IOCTL_GIO_STARTUP_STATUS:
            return ReadWord(server_.Configuration().gioStartupStatus, outSize, hasOut);
        case IOCTL_GIO_STATUS:
            return ReadWord(server_.Configuration().gioStatus, outSize, hasOut);
        case IOCTL_GIO_COMMAND:
            if ((access_ & kGenericWrite) == 0) {
                return Fail(kErrorAccessDenied);
            }
            if (in.size() == 4) {
                std::uint32_t value = Word(in, 0);
                if (value != kGioRestart && value != kGioServiceRestart) {
                    return Fail(kErrorInvalidParameter);
                }
                server_.RequestRestart(value);
                IoResult r;
                r.ok = true;
                return r;
            }
            return Relaunch(in, hasOut);
        case IOCTL_GIO_REQUEST: {
            if ((access_ & kGenericWrite) == 0) {
                return Fail(kErrorAccessDenied);
            }
            if (in.size() != kGioInstallerRequestSize || Word(in, 0) != kGioInstallerRequestSize) {
                return Fail(kErrorInvalidParameter);
            }
            server_.Journal().Write({{"kind", "installer_request"}, {"command", Word(in, 4)}});
            IoResult r;
            r.ok = true;
            return r;
        }
        default:
            return Fail(kErrorNotSupported);
        }
    }

  private:
    IoResult ReadWord(std::uint32_t word, std::uint32_t outSize, bool hasOut) {
        if ((access_ & kGenericRead) == 0) {
            return Fail(kErrorAccessDenied);
        }
        if (!hasOut || outSize < 4) {
            return Fail(kErrorInsufficientBuffer);
        }
        IoResult r;
        r.ok = true;
        r.out = WordBytes(word);
        return r;
    }

    // Relaunch request: command word, path and command-line character counts (terminators
    // included), two zero bytes, then both wide texts. The answer is the request size in the
    // caller's result word.
    IoResult Relaunch(const std::string& in, bool hasOut) {
        std::u16string path;
        std::u16string line;
        RelaunchRegistration registration;
        if (in.size() < 4 || Word(in, 0) != kGioRelaunchCommand ||
            !ParseRelaunchRequest(in.data(), in.size(), path, line) ||
            !Utf16ToUtf8(path, registration.path) || !Utf16ToUtf8(line, registration.commandLine)) {
            return Fail(kErrorInvalidParameter);
        }
        server_.RegisterRelaunch(std::move(registration));
        IoResult r;
        r.ok = true;
        if (hasOut) {
            r.resultWord = static_cast<std::uint32_t>(in.size());
        }
        return r;
    }

    Server& server_;
    std::uint32_t access_;
};

class Gio1Driver : public Driver {
  public:
    explicit Gio1Driver(Server& server) : server_(server) {}
    std::unique_ptr<DeviceContext> Open(std::uint32_t access, int, std::uint32_t*) override {
        return std::make_unique<Gio1Context>(server_, access);
    }

  private:
    Server& server_;
};

} // namespace

std::unique_ptr<Driver> MakeGio1Driver(Server& server) {
    return std::make_unique<Gio1Driver>(server);
}

} // namespace instrument
