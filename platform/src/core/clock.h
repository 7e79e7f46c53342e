// The layer's clock: timers, GetTickCount and the message loops follow it. Programs use
// instrument time (instrument/link/instrument_clock.h); tests install a clock of their own
// (ce_testing/clock.h).
#pragma once

#include <cstdint>

namespace ce_internal {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start.
    virtual std::uint64_t NowMs() const = 0;
    // A manual clock moves only when told; message loops then wait for it without a time-out.
    virtual bool IsManual() const { return false; }
};

// The installed clock, else the system's steady clock.
Clock& CurrentClock();

} // namespace ce_internal
