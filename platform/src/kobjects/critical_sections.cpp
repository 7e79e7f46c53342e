// Critical sections: recursive locks within one process.
#include "ce/sync.h"

#include <mutex>

namespace {

// Null for a null section and for one already deleted, since DeleteCriticalSection clears the
// field; Enter and Leave then do nothing.
std::recursive_mutex* LockOf(LPCRITICAL_SECTION section) {
    return section == nullptr ? nullptr : static_cast<std::recursive_mutex*>(section->lock);
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section != nullptr) {
        section->lock = new std::recursive_mutex;
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section != nullptr) {
        delete LockOf(section);
        section->lock = nullptr;
    }
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (auto* lock = LockOf(section)) {
        lock->lock();
    }
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    // Has to run on the thread that entered, once for each enter, before another thread can get
    // in.
    if (auto* lock = LockOf(section)) {
        lock->unlock();
    }
}
