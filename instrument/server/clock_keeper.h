// The keeper of instrument time in skip-idle mode: a thread of the instrument that looks, a few
// hundred times a second, whether every program waits (ce_clock::LookForIdle) while nothing
// outside the instrument can act, and then moves time on to the earliest deadline. When every
// program waits with no deadline for a while, the programs are deadlocked: the keeper reports
// who waits on what, journals it and ends the programs. Nor does it skip while a watcher of the
// journal (kJournalWatchFile) has not acted on the latest entry, nor while the instrument is at
// work on what ends programs at once, before any of their waits can end (AtWorkLocked).
#pragma once

#include "program_supervisor.h"
#include "reset_control.h"
#include "run_state.h"
#include "serial_ports.h"

#include "instrument/link/instrument_clock.h"
#include "instrument/link/journal.h"

#include <filesystem>
#include <thread>

namespace instrument {

class ClockKeeper {
  public:
    ClockKeeper(std::filesystem::path stateDir, RunState& state, ProgramSupervisor& programs,
                ResetControl& resets, SerialPorts& serial, JournalWriter& journal);
    ~ClockKeeper();
    ClockKeeper(const ClockKeeper&) = delete;
    ClockKeeper& operator=(const ClockKeeper&) = delete;

    // Starts the thread (skip-idle mode only); it ends with state.stopping or Stop.
    void Start();
    void Stop();

  private:
    void Loop();
    // A restart is ahead, or a program was ended (TerminateProcess, a reset) and its end is not
    // recorded yet (its objects not yet abandoned, its waiters not yet woken). Needs state.lock.
    bool AtWorkLocked();
    void ReportDeadlock(const ce_clock::IdleLook& look);

    std::filesystem::path stateDir_;
    RunState& state_;
    ProgramSupervisor& programs_;
    ResetControl& resets_;
    SerialPorts& serial_;
    JournalWriter& journal_;
    std::thread thread_;
};

} // namespace instrument
