// A host program that runs from a file of a test's device root until the test ends, so that
// the file counts as a running program's (it cannot be opened for writing or deleted).
#pragma once

#include "host/spawn.h"

#include <algorithm>
#include <filesystem>

namespace test_support {

class RunningProgram {
  public:
    // Copies a program that waits into `file` and starts it there.
    explicit RunningProgram(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::copy_file("/bin/sleep", file,
                                   std::filesystem::copy_options::overwrite_existing);
        host::SpawnOptions options;
        options.argv = {file.string(), "600"};
        options.emptyEnvironment = true;
        pid_ = std::max<pid_t>(host::Spawn(options).pid, 0);
    }
    ~RunningProgram() {
        if (pid_ > 0) {
            host::KillAndWait(pid_);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

} // namespace test_support
