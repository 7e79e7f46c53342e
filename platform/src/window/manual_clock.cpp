// The passing of time on a manual clock: it moves from one due timer or task to the next, and at
// each step lets the message loops of the window model handle what is due.
#include "window/manual_clock.h"

#include "window/model.h"
#include "window/model_state.h"
#include "window/view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ce_internal {

void PassManualTime(const Clock& clock, std::uint64_t target,
                    const std::function<void(std::uint64_t)>& moveTo) {
    Model& m = SharedModel();
    ThreadQueue* own = ExistingCurrentQueue();
    for (;;) {
        if (own != nullptr) {
            while (DispatchOne(*own)) {
            }
        }
        std::vector<std::shared_ptr<ThreadQueue>> woken;
        {
            std::unique_lock lock(m.lock);
            auto othersIdle = [&] {
                std::uint64_t now = clock.NowMs();
                for (const auto& q : LiveQueuesLocked(m)) {
                    if (q.get() == own || !Pumping(*q)) {
                        continue;
                    }
                    if (!q->idle || HasWorkLocked(*q, now)) {
                        return false;
                    }
                }
                return true;
            };
            if (!m.idleChanged.wait_for(lock, std::chrono::seconds(10), othersIdle)) {
                std::fprintf(stderr, "ManualClock: a message loop stayed busy for 10 s\n");
            }
            std::uint64_t now = clock.NowMs();
            if (own != nullptr && HasWorkLocked(*own, now)) {
                continue; // another thread gave this one work meanwhile
            }
            if (now >= target) {
                return;
            }
            std::optional<std::uint64_t> next;
            woken = LiveQueuesLocked(m);
            for (const auto& q : woken) {
                if (q.get() != own && !Pumping(*q)) {
                    continue;
                }
                auto due = NextDueLocked(*q);
                if (due && (!next || *due < *next)) {
                    next = due;
                }
            }
            std::uint64_t step = next && *next <= target ? std::max(*next, now) : target;
            moveTo(step);
            for (const auto& q : woken) {
                q->cv.notify_all();
            }
        }
        for (const auto& q : woken) {
            ActiveFrontEnd().Wake(*q);
        }
    }
}

} // namespace ce_internal
