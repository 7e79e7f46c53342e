// The program supervisor: starts the instrument's programs, reaps every process that ends
// below the instrument and keeps the table of the programs it started.
#pragma once

#include "instrument/journal.h"
#include "run_state.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace instrument {

struct ProgramRecord {
    int pid = 0;
    std::string cePath;
    std::string commandLine;
    int owner = 0;
    bool running = true;
    int exitCode = 0;
    std::optional<int> terminateCode; // exit code given by TerminateProcess
};

class ProgramSupervisor {
  public:
    ProgramSupervisor(std::filesystem::path root, std::filesystem::path stateDir,
                      JournalWriter& journal, RunState& state);

    // Starts the reaper thread; JoinReaper waits for it after state.stopping was set.
    void StartReaper();
    void JoinReaper();

    // Starts a program for owner (0: the operator, else the pid of the program asking).
    // Returns the pid or 0 with *error.
    int StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                     std::uint32_t* error);
    // Ends a program at once (SIGKILL) with the given exit code; false if it is not running.
    bool TerminateProgram(int pid, int exitCode);
    // Whether pid is a program this supervisor started.
    bool Started(int pid);

    // The following need state.lock held.
    bool AnyRunningLocked() const;
    // Ends every running program (SIGKILL); the reaper records their ends.
    void KillAllLocked();
    // Exit code of the last program the operator started, 0 when there is none.
    int LastExitCodeLocked() const;
    // Every program started, in order of start.
    std::vector<ProgramRecord> ProgramsLocked() const;

  private:
    void ReapLoop();

    const std::filesystem::path root_;
    const std::filesystem::path stateDir_;
    JournalWriter& journal_;
    RunState& state_;
    // Guarded by state_.lock.
    std::map<int, ProgramRecord> programs_;
    std::vector<int> order_;
    int lastTopLevelPid_ = 0;
    std::thread reaper_;
};

} // namespace instrument
