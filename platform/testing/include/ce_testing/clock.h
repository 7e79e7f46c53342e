// The clock of the window layer: timers and GetTickCount follow it. Programs use the system's
// steady clock; tests install a manual clock and move it on themselves.
#pragma once

#include <atomic>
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

// Installs a clock (null: the system clock again). The clock must outlive its use.
void InstallClockForTesting(Clock* clock);

class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::uint64_t startMs = 1000000) : now_(startMs) {}
    std::uint64_t NowMs() const override { return now_.load(); }
    bool IsManual() const override { return true; }

    // Lets `ms` pass. Time moves from one due timer or task to the next; at each step the
    // calling thread's own windows handle what is due, and every other thread that runs a
    // message loop has handled all it can before time moves on. Returns at the end time with
    // all message loops idle.
    void Advance(std::uint64_t ms);

  private:
    friend void SetManualClockNow(ManualClock& clock, std::uint64_t now);
    std::atomic<std::uint64_t> now_;
};

} // namespace ce_internal
