#include "core/clock.h"

#include "instrument/link/instrument_clock.h"

#include <atomic>
#include <chrono>

namespace ce_internal {
namespace {

class SystemClock final : public Clock {
  public:
    // Instrument time: the steady clock, plus what the instrument skipped.
    std::uint64_t NowMs() const override { return ce_clock::InstrumentClock::NowMs(); }
};

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

} // namespace

Clock& CurrentClock() {
    Clock* clock = installed.load();
    return clock != nullptr ? *clock : systemClock;
}

// A hook for tests (ce_testing/clock.h).
void InstallClockForTesting(Clock* clock) {
    installed.store(clock);
}

} // namespace ce_internal
