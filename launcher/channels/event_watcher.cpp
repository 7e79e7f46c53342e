#include "channels/event_watcher.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"

#include <memory>
#include <utility>

struct EventWatcher::Context {
    HWND window;
    UINT message;
    util::OwnedHandle stopEvent;
    HANDLE watchedEvent;
};

namespace {

constexpr DWORD kStopWaitMs = 15000;

DWORD WatchThread(LPVOID parameter) {
    // The thread's share of the context goes when it ends; the stop event with it only when the
    // watcher has let go of its share too.
    const std::unique_ptr<std::shared_ptr<const EventWatcher::Context>> share(
        static_cast<std::shared_ptr<const EventWatcher::Context>*>(parameter));
    const EventWatcher::Context& context = **share;
    HANDLE handles[2] = {context.stopEvent.Get(), context.watchedEvent};
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0 + 1) {
            break; // stop event, or a failed wait
        }
        ResetEvent(context.watchedEvent);
        if (context.window != nullptr) {
            PostMessageW(context.window, context.message, 0, 0);
        }
    }
    return 0;
}

} // namespace

EventWatcher::EventWatcher(HANDLE watched, HWND target, UINT messageNumber) {
    if (watched == nullptr) {
        return;
    }
    util::OwnedHandle stop(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stop) {
        return;
    }
    auto shared =
        std::make_shared<const Context>(Context{target, messageNumber, std::move(stop), watched});
    auto share = std::make_unique<std::shared_ptr<const Context>>(shared);
    thread.Reset(CreateThread(nullptr, 0, WatchThread, share.get(), CREATE_SUSPENDED, nullptr));
    if (!thread) {
        return; // the context closes the stop event
    }
    share.release(); // the thread's from now on
    context = std::move(shared);
    ResumeThread(thread.Get());
}

EventWatcher::~EventWatcher() {
    if (!thread) {
        return;
    }
    SetEvent(context->stopEvent.Get());
    if (WaitForSingleObject(thread.Get(), kStopWaitMs) != WAIT_OBJECT_0) {
        // The thread cannot be ended safely; it is let go with its share of the context.
        TerminateThread(thread.Get(), 0);
    }
    thread.Reset();
}
