// The window layer's journal entries: to the instrument's journal, and to a test's tap.
#include "core/connection.h"
#include "window/model.h"

#include <functional>
#include <mutex>

namespace ce_internal {
namespace {

struct Tap {
    std::mutex lock;
    std::function<void(const instrument::Json&)> tap;
};

Tap& WindowJournalTap() {
    static Tap* t = new Tap; // lives until the process ends
    return *t;
}

} // namespace

void JournalEntry(instrument::Json entry) {
    Tap& t = WindowJournalTap();
    std::function<void(const instrument::Json&)> tap;
    {
        std::lock_guard guard(t.lock);
        tap = t.tap;
    }
    if (tap) {
        tap(entry);
    }
    Journal(std::move(entry));
}

// A hook for tests (ce_testing/window_model.h).
void SetJournalTapForTesting(std::function<void(const instrument::Json&)> tap) {
    Tap& t = WindowJournalTap();
    std::lock_guard guard(t.lock);
    t.tap = std::move(tap);
}

} // namespace ce_internal
