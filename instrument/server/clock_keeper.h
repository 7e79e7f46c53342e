// The keeper of instrument time in skip-idle mode: a thread of the instrument that looks, a few
// hundred times a second, whether every program waits (ce_clock::LookForIdle) while nothing
// outside the instrument can act, and then moves time on to the earliest deadline. When every
// program waits with no deadline for a while, the programs are deadlocked: the keeper reports
// who waits on what, journals it and ends the programs.
#pragma once

#include "program_supervisor.h"
#include "run_state.h"
#include "serial_ports.h"

#include "instrument/link/instrument_clock.h"
#include "instrument/link/journal.h"

#include <thread>

namespace instrument {

class ClockKeeper {
  public:
    ClockKeeper(RunState& state, ProgramSupervisor& programs, SerialPorts& serial,
                JournalWriter& journal);
    ~ClockKeeper();
    ClockKeeper(const ClockKeeper&) = delete;
    ClockKeeper& operator=(const ClockKeeper&) = delete;

    // Starts the thread (skip-idle mode only); it ends with state.stopping or Stop.
    void Start();
    void Stop();

  private:
    void Loop();
    void ReportDeadlock(const ce_clock::IdleLook& look);

    RunState& state_;
    ProgramSupervisor& programs_;
    SerialPorts& serial_;
    JournalWriter& journal_;
    std::thread thread_;
};

} // namespace instrument
