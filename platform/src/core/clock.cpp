#include "core/clock.h"

#include <atomic>
#include <chrono>

namespace ce_internal {
namespace {

class SystemClock final : public Clock {
  public:
    std::uint64_t NowMs() const override {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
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
