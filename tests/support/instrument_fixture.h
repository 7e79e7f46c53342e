// Boots simulated instruments on temporary roots and runs programs on them, for end-to-end
// tests that assert on the journal and the files.
#pragma once

#include "instrument/link/proto.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a host program with arguments (no shell), with extra environment entries "K=V";
// unsetting variables is done by giving "K" alone.
RunResult RunHost(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  int timeoutSeconds = 60);

// The folder of the built programs (bin/ of the build).
std::filesystem::path BinDir();

// Builds an update file from the built launcher and a manifest (`@NAME` payloads are built
// programs).
RunResult BuildPackage(const std::filesystem::path& manifest, const std::filesystem::path& output);
// Builds the sample package (samples/package/manifest.toml) into output.
RunResult BuildSamplePackage(const std::filesystem::path& output);

// A folder beside the programs that `make` fills once per set of inputs of the samples and the
// built programs, shared by the tests of every process (under a lock); `make` reports whether it
// succeeded. An empty path when the folder could not be made.
std::filesystem::path
SharedSampleFolder(const std::string& name,
                   const std::function<bool(const std::filesystem::path&)>& make);

// The instrument time of a test's runs. Skip-idle by default: the programs see every wait take
// its length while the test does not pay it. Real for a test about real time itself, or with
// something outside the instrument that acts in real time (a PC at a serial line's far end, a
// person or a window front end).
enum class Clock { SkipIdle, Real };

class Instrument {
  public:
    // Makes a fresh device root with the default configuration and the given [clock] mode.
    explicit Instrument(Clock clock = Clock::SkipIdle);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    // Host path of a CE path given with "/" separators relative to the root.
    std::filesystem::path Host(const std::string& relative) const { return root_ / relative; }
    // Merges TOML text into the configuration: given keys replace those of the defaults.
    void Configure(const std::string& tomlText);
    // Copies a built program onto the instrument (relative host path below the root).
    void Install(const std::string& program, const std::string& relative);
    // instrument --root ROOT run CEPATH ARGS...
    RunResult Run(const std::string& cePath, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& env = {}, int timeoutSeconds = 60);
    std::vector<instrument::Json> Journal() const;
    // Journal entries of one kind.
    std::vector<instrument::Json> Entries(const std::string& kind) const;
    // The texts of every log entry (all launchers), in order.
    std::vector<std::string> LogTexts() const;
    // The progress bar's positions from the log's `text` to the log's next line.
    std::vector<int> BarAfter(const std::string& text) const;

  private:
    std::filesystem::path root_;
};

} // namespace testing_support
