// The program supervisor: starts the instrument's programs, reaps every process that ends
// below the instrument and keeps the table of the programs it started.
#pragma once

#include "instrument/link/journal.h"
#include "run_state.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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
    // The whole 32-bit exit code that waiters see (ce_reap::kAbnormalEndExitCode tells the
    // rules); set when the program was reaped.
    std::uint32_t exitCode = 0;
    std::optional<int> signal;                  // the signal that ended it, if one did
    std::optional<std::uint32_t> terminateCode; // exit code given by TerminateProcess
    std::optional<std::uint32_t> reportedCode;  // exit code the program gave as it ended
    bool killedByReset = false;                 // a reset ended every program, this one too
};

// The host exit status that stands for a program's end (`instrument run` ends with that of
// the last program the operator started): 128 + the signal for a program a signal ended, else
// the exit code, where every code above 255 gives 255, so that no failure reads as 0.
int HostExitStatus(const ProgramRecord& record);

// Ends the programs that an earlier run of the instrument on this state folder left running
// (it was killed or lost its power before it could end them), as the record of started
// programs (STATEDIR/programs, one file a pid with the process's start time) names them; a pid
// that another process has taken since is left alone. Waits briefly until they are gone and
// empties the record. Returns how many were ended.
int EndProgramsOfEarlierRun(const std::filesystem::path& stateDir);

class ProgramSupervisor {
  public:
    // checkPrograms: the instrument checks a program that carries a package before it starts it
    // (package_gate.h).
    ProgramSupervisor(std::filesystem::path root, std::filesystem::path stateDir,
                      JournalWriter& journal, RunState& state, bool checkPrograms);

    // Starts the reaper thread and the thread that starts programs; JoinReaper waits for both
    // after state.stopping was set.
    void StartReaper();
    void JoinReaper();

    // Starts a program for owner (0: the operator, else the pid of the program asking).
    // Returns the pid or 0 with *error.
    int StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                     std::uint32_t* error);
    // Ends a program at once (SIGKILL) with the given exit code; false if it is not running.
    bool TerminateProgram(int pid, std::uint32_t exitCode);
    // Program pid is about to end by itself with this exit code (its connection says so
    // before the process ends). Ignored for processes this supervisor did not start.
    void ProgramEnding(int pid, std::uint32_t exitCode);
    // Whether pid is a program this supervisor started.
    bool Started(int pid);

    // The following need state.lock held.
    bool AnyRunningLocked() const;
    // Ends every running program (SIGKILL); the reaper records their ends.
    void KillAllLocked();
    // Host exit status (HostExitStatus) of the last program the operator started, 0 when
    // there is none.
    int LastExitStatusLocked() const;
    // Every program started, in order of start.
    std::vector<ProgramRecord> ProgramsLocked() const;

  private:
    void ReapLoop();
    void SpawnLoop();
    // Runs fn on the spawning thread and waits for it. Programs are forked from that one
    // thread, which lives as long as any program runs: the parent-death signal of a program
    // follows the thread that forked it, not the process.
    void OnSpawnThread(const std::function<void()>& fn);

    const std::filesystem::path root_;
    const std::filesystem::path stateDir_;
    const bool checkPrograms_;
    JournalWriter& journal_;
    RunState& state_;
    // Guarded by state_.lock.
    std::map<int, ProgramRecord> programs_;
    std::vector<int> order_;
    int lastTopLevelPid_ = 0;
    std::thread reaper_;
    // The spawning thread's queue (one job at a time: callers hold state_.lock).
    std::thread spawner_;
    std::mutex spawnLock_;
    std::condition_variable spawnChanged_;
    const std::function<void()>* spawnJob_ = nullptr;
    bool spawnDone_ = false;
    bool spawnQuit_ = false;
};

} // namespace instrument
