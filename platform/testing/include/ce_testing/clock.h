// The clock as tests drive it: installing a clock of their own in place of the system's, and a
// manual clock that they move on themselves. The clock interface is core/clock.h.
#pragma once

#include "core/clock.h"
#include "window/manual_clock.h"

#include <atomic>
#include <cstdint>

namespace ce_internal {

// Installs a clock (null: the system clock again). The clock must outlive its use.
void InstallClockForTesting(Clock* clock);

class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::uint64_t startMs = 1000000) : now_(startMs) {}
    std::uint64_t NowMs() const override { return now_.load(); }
    bool IsManual() const override { return true; }

    // Lets `ms` pass (PassManualTime): returns at the end time with all message loops idle.
    void Advance(std::uint64_t ms) {
        PassManualTime(*this, NowMs() + ms, [this](std::uint64_t now) { now_.store(now); });
    }

  private:
    std::atomic<std::uint64_t> now_;
};

} // namespace ce_internal
