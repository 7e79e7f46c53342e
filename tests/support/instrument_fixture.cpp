#include "support/instrument_fixture.h"

#include "host/spawn.h"
#include "instrument/link/config.h"
#include "instrument/link/journal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <toml++/toml.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace testing_support {

std::filesystem::path BinDir() {
    // The environment variable wins over the path compiled in, so one test binary can be pointed
    // at another build; with neither, the folder is relative to the working directory.
    if (const char* dir = std::getenv("SETUP_BIN_DIR")) {
        return dir;
    }
#ifdef SETUP_BIN_DIR
    return SETUP_BIN_DIR;
#else
    return "bin";
#endif
}

RunResult RunHost(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeoutSeconds) {
    host::SpawnOptions options;
    options.argv = argv;
    options.setVariables = env;
    options.in = host::Stream::Null();
    options.out = host::Stream::Capture();
    options.err = host::Stream::Capture();
    host::RunResult run = host::Run(options, std::chrono::seconds(timeoutSeconds));
    RunResult result;
    if (run.error != 0) {
        result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(run.error);
        return result;
    }
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    if (run.timedOut) {
        result.err += "\n[killed after time-out]";
    }
    result.exitCode = run.exitCode;
    return result;
}

// A sanitizer build's package is over 100 MB; on a loaded machine with few cores its build can
// take minutes.
constexpr int kBuildPackageSeconds = 300;

namespace {

std::filesystem::path SampleManifest() {
#ifdef SETUP_SOURCE_DIR
    return std::filesystem::path(SETUP_SOURCE_DIR) / "samples/package/manifest.toml";
#else
    return "samples/package/manifest.toml";
#endif
}

RunResult RunMkpackage(const std::filesystem::path& manifest, const std::filesystem::path& output) {
    return RunHost({(BinDir() / "mkpackage").string(), "build", "--launcher",
                    (BinDir() / "launcher").string(), "--bin", BinDir().string(), "--manifest",
                    manifest.string(), "--output", output.string()},
                   {}, kBuildPackageSeconds);
}

// What a package built from a manifest depends on: every file below the manifest's folder and
// every built program, by name, size and time of change.
std::string PackageInputs(const std::filesystem::path& manifest) {
    std::ostringstream key;
    // The absolute path gives the same key whatever way the manifest's path was written relative
    // to the working directory.
    key << std::filesystem::absolute(manifest).string() << '\n';
    auto add = [&key](const std::filesystem::path& file) {
        // The error code keeps a file that vanishes during the walk from throwing; its line then
        // carries the error values of the two calls.
        std::error_code ec;
        auto size = std::filesystem::file_size(file, ec);
        auto time = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
        key << file.string() << ' ' << size << ' ' << time << '\n';
    };
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(manifest.parent_path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            add(it->path());
        }
    }
    // Looks at the files directly in the folder, without descending, unlike the walk of the
    // manifest's folder above.
    for (const auto& entry : std::filesystem::directory_iterator(BinDir(), ec)) {
        if (entry.is_regular_file(ec)) {
            add(entry.path());
        }
    }
    return key.str();
}

} // namespace

// The sample package is large (over 100 MB in a sanitizer build) and many tests, each in a
// process of its own, need the same one: a package of a manifest of the samples is built once
// per set of inputs into a cache beside the programs, under a lock, and copied from there.
RunResult BuildPackage(const std::filesystem::path& manifest, const std::filesystem::path& output) {
#ifdef SETUP_SOURCE_DIR
    // The final slash makes the prefix test match whole folder names: a manifest in "samples-old/"
    // is not taken for a shipped one.
    const std::string samples = std::string(SETUP_SOURCE_DIR) + "/samples/";
#else
    const std::string samples;
#endif
    // Manifests a test writes for itself are built as they are: only the shipped samples are
    // shared between tests.
    if (samples.empty() || std::filesystem::absolute(manifest).string().rfind(samples, 0) != 0) {
        return RunMkpackage(manifest, output);
    }
    const std::filesystem::path cache = BinDir().parent_path() / "test-package-cache";
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    const std::string name = std::to_string(std::hash<std::string>{}(PackageInputs(manifest)));
    const std::filesystem::path cached = cache / (name + ".exe");
    const std::filesystem::path lockFile = cache / (name + ".lock");
    // Close-on-exec matters here: a flock belongs to the open file, so a child that inherited the
    // descriptor could keep the lock after this process closed it.
    int lock = open(lockFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) {
        return RunMkpackage(manifest, output);
    }
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    RunResult result;
    // A package found in the cache runs no program, so the -1 of a new RunResult has to be
    // replaced by success.
    result.exitCode = 0;
    // Tested after the lock is held, so a process that waited for another's build finds the result
    // and does not build again.
    if (!std::filesystem::exists(cached, ec)) {
        // Built under another name and renamed on success, so the cached name does not stand for a
        // half-written package; after a failed build the next caller tries again.
        const std::filesystem::path partial = cache / (name + ".partial");
        result = RunMkpackage(manifest, partial);
        if (result.exitCode == 0) {
            std::filesystem::rename(partial, cached, ec);
        } else {
            std::filesystem::remove(partial, ec);
        }
    }
    if (result.exitCode == 0 &&
        !std::filesystem::copy_file(cached, output,
                                    std::filesystem::copy_options::overwrite_existing, ec)) {
        result.exitCode = 1;
        result.err += "cannot copy the cached package to " + output.string() + "\n";
    }
    close(lock);
    return result;
}

RunResult BuildSamplePackage(const std::filesystem::path& output) {
    return BuildPackage(SampleManifest(), output);
}

std::filesystem::path
SharedSampleFolder(const std::string& name,
                   const std::function<bool(const std::filesystem::path&)>& make) {
    const std::filesystem::path manifest = SampleManifest();
    const std::filesystem::path cache = BinDir().parent_path() / "test-package-cache";
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    const std::string key =
        name + "-" + std::to_string(std::hash<std::string>{}(PackageInputs(manifest)));
    const std::filesystem::path folder = cache / key;
    int lock = open((cache / (key + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) {
        return {};
    }
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ready = std::filesystem::exists(folder / ".done", ec);
    if (!ready) {
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
        ready = make(folder);
        if (ready) {
            std::ofstream(folder / ".done") << "done\n";
        }
    }
    close(lock);
    return ready ? folder : std::filesystem::path();
}

Instrument::Instrument(Clock clock) {
    std::random_device rd;
    std::string name = "instrument-test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    root_ = std::filesystem::temp_directory_path() / name;
    RunResult r = RunHost({(BinDir() / "instrument").string(), "--root", root_.string(), "init"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode == 0) {
        Configure(clock == Clock::Real ? "[clock]\nmode = \"real\"\n"
                                       : "[clock]\nmode = \"skip-idle\"\n");
    }
}

Instrument::~Instrument() {
    std::error_code ec;
    // Setting the variable, even to an empty value, keeps the root for inspection.
    if (std::getenv("KEEP_INSTRUMENT_ROOTS") == nullptr) {
        std::filesystem::remove_all(root_, ec);
    }
}

namespace {

// Descends where both sides hold a table and otherwise replaces the whole value, arrays included.
// For example, a = {x = 1, y = 2} merged with a = {y = 3} gives a = {x = 1, y = 3}.
void Merge(toml::table& into, const toml::table& from) {
    for (auto&& [key, value] : from) {
        toml::table* target = into[key].as_table();
        if (target != nullptr && value.is_table()) {
            Merge(*target, *value.as_table());
        } else {
            into.insert_or_assign(key, value);
        }
    }
}

} // namespace

void Instrument::Configure(const std::string& tomlText) {
    std::filesystem::path file = root_ / ".instrument" / "instrument.toml";
    toml::table current = toml::parse_file(file.string());
    Merge(current, toml::parse(tomlText));
    // Opening truncates the file, so it comes after both texts have been parsed. Each call starts
    // from the file's present content, so several calls add up.
    std::ofstream out(file, std::ios::trunc);
    out << current << "\n";
}

void Instrument::Install(const std::string& program, const std::string& relative) {
    // The relative path must not begin with "/", since joining an absolute path would discard the
    // root.
    std::filesystem::path target = root_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(BinDir() / program, target,
                               std::filesystem::copy_options::overwrite_existing);
}

RunResult Instrument::Run(const std::string& cePath, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int timeoutSeconds) {
    std::vector<std::string> argv = {(BinDir() / "instrument").string(), "--root", root_.string(),
                                     "run", cePath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"INSTRUMENT_FRONTEND=headless"};
    environment.insert(environment.end(), env.begin(), env.end());
    return RunHost(argv, environment, timeoutSeconds);
}

std::vector<instrument::Json> Instrument::Journal() const {
    return instrument::ReadJournal(root_ / ".instrument" / "journal.jsonl");
}

std::vector<instrument::Json> Instrument::Entries(const std::string& kind) const {
    std::vector<instrument::Json> out;
    // An entry without a kind is compared as an empty string, so it is left out unless that is
    // what was asked for.
    for (auto& e : Journal()) {
        if (e.value("kind", "") == kind) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::string> Instrument::LogTexts() const {
    std::vector<std::string> texts;
    for (auto& e : Entries("log")) {
        texts.push_back(e.value("text", ""));
    }
    return texts;
}

std::vector<int> Instrument::BarAfter(const std::string& text) const {
    std::vector<int> positions;
    bool after = false;
    for (const instrument::Json& e : Journal()) {
        if (e.value("kind", "") == "log") {
            if (after) {
                break;
            }
            after = e.value("text", "") == text;
        } else if (after && e.value("kind", "") == "progress") {
            positions.push_back(e.value("pos", -1));
        }
    }
    return positions;
}

} // namespace testing_support
