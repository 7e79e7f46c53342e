// A host program that runs from a file of a test's device root until the test ends, so that
// the file counts as a running program's (it cannot be opened for writing or deleted).
#pragma once

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

namespace test_support {

class RunningProgram {
  public:
    // Copies a program that waits into `file` and starts it there.
    explicit RunningProgram(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::copy_file("/bin/sleep", file,
                                   std::filesystem::copy_options::overwrite_existing);
        std::string path = file.string();
        char seconds[] = "600";
        char* argv[] = {path.data(), seconds, nullptr};
        char* envp[] = {nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp) != 0) {
            pid_ = 0;
        }
    }
    ~RunningProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

} // namespace test_support
