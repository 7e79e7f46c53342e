#include "channels/event_watcher.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"

#include <memory>
#include <utility>

namespace {

constexpr DWORD kStopWaitMs = 15000;

// What the thread uses lives with the thread, so that a thread that has to be let go
// never touches freed memory.
struct WatchContext {
    HWND window;
    UINT message;
    util::OwnedHandle stopEvent;
    HANDLE watchedEvent;
};

DWORD WatchThread(LPVOID parameter) {
    // The context, and with it the stop event, goes when the thread ends.
    const std::unique_ptr<WatchContext> context(static_cast<WatchContext*>(parameter));
    HANDLE handles[2] = {context->stopEvent.Get(), context->watchedEvent};
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0 + 1) {
            break; // stop event, or a failed wait
        }
        ResetEvent(context->watchedEvent);
        if (context->window != nullptr) {
            PostMessageW(context->window, context->message, 0, 0);
        }
    }
    return 0;
}

} // namespace

EventWatcher::EventWatcher(HANDLE watched, HWND target, UINT messageNumber)
    : window(target), message(messageNumber), watchedEvent(watched) {
    if (watchedEvent == nullptr) {
        return;
    }
    util::OwnedHandle stop(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stop) {
        return;
    }
    // The thread closes the stop event when it ends; until then the watcher only sets it.
    HANDLE stopHandle = stop.Get();
    auto context = std::make_unique<WatchContext>(
        WatchContext{window, message, std::move(stop), watchedEvent});
    thread.Reset(CreateThread(nullptr, 0, WatchThread, context.get(), CREATE_SUSPENDED, nullptr));
    if (!thread) {
        return; // the context closes the stop event
    }
    context.release(); // the thread's from now on
    stopEvent = stopHandle;
    ResumeThread(thread.Get());
}

EventWatcher::~EventWatcher() {
    if (!thread) {
        return;
    }
    SetEvent(stopEvent);
    if (WaitForSingleObject(thread.Get(), kStopWaitMs) != WAIT_OBJECT_0) {
        // The thread cannot be ended safely; it is let go with everything it uses.
        TerminateThread(thread.Get(), 0);
    }
    thread.Reset();
    stopEvent = nullptr;
}
