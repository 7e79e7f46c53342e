// A program's dialog thread after it asked for a restart: it stops handling messages and waits
// until the instrument ends the program (or a test lets it go on).
#include "ce/window.h"
#include "core/text_convert.h"
#include "window/model.h"
#include "window/model_state.h"
#include "window/view.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ce_internal {
namespace {

struct RestartWaits {
    std::mutex lock;
    std::condition_variable released;
    std::uint64_t generation = 0;
};

RestartWaits& RestartWaitState() {
    static RestartWaits* r = new RestartWaits; // lives until the process ends
    return *r;
}

} // namespace

// A hook for tests (ce_testing/window_model.h).
void EndRestartWaitsForTesting() {
    RestartWaits& r = RestartWaitState();
    std::lock_guard guard(r.lock);
    ++r.generation;
    r.released.notify_all();
}

} // namespace ce_internal

using namespace ce_internal;

void WaitForRestart() {
    Model& m = SharedModel();
    RestartWaits& r = RestartWaitState();
    const std::shared_ptr<ThreadQueue>& q = CurrentQueue();
    std::uint64_t generation;
    {
        std::lock_guard guard(r.lock);
        generation = r.generation;
    }
    std::shared_ptr<Window> dialog;
    {
        std::lock_guard guard(m.lock);
        for (const auto& [hwnd, w] : m.windows) {
            if (w->queue == q && w->modal && !w->ended) {
                dialog = w;
            }
        }
    }
    instrument::Json entry = {{"kind", "dialog_waiting"}};
    if (dialog) {
        entry["caption"] = ToUtf8(dialog->text);
    }
    JournalEntry(std::move(entry));
    ActiveFrontEnd().WaitingForRestart(dialog.get());
    {
        std::lock_guard guard(m.lock);
        q->parked = true;
        m.idleChanged.notify_all();
    }
    {
        std::unique_lock lock(r.lock);
        r.released.wait(lock, [&] { return r.generation != generation; });
    }
    std::lock_guard guard(m.lock);
    q->parked = false;
}
