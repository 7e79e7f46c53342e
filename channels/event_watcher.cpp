#include "channels/event_watcher.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"

namespace {

constexpr DWORD kStopWaitMs = 15000;

// What the thread uses lives with the thread, so that a thread that has to be let go
// never touches freed memory.
struct WatchContext {
    HWND window;
    UINT message;
    HANDLE stopEvent;
    HANDLE watchedEvent;
};

DWORD WatchThread(LPVOID parameter) {
    auto* context = static_cast<WatchContext*>(parameter);
    HANDLE handles[2] = {context->stopEvent, context->watchedEvent};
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
    CloseHandle(context->stopEvent);
    delete context;
    return 0;
}

} // namespace

EventWatcher::EventWatcher(HANDLE watched, HWND target, UINT messageNumber)
    : window(target), message(messageNumber), watchedEvent(watched) {
    if (watchedEvent == nullptr) {
        return;
    }
    stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stopEvent == nullptr) {
        return;
    }
    // The thread closes the stop event when it ends; until then the watcher only sets it.
    auto* context = new WatchContext{window, message, stopEvent, watchedEvent};
    thread = CreateThread(nullptr, 0, WatchThread, context, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        delete context;
        CloseHandle(stopEvent);
        stopEvent = nullptr;
        return;
    }
    ResumeThread(thread);
}

EventWatcher::~EventWatcher() {
    if (thread == nullptr) {
        return;
    }
    SetEvent(stopEvent);
    if (WaitForSingleObject(thread, kStopWaitMs) != WAIT_OBJECT_0) {
        // The thread cannot be ended safely; it is let go with everything it uses.
        TerminateThread(thread, 0);
    }
    CloseHandle(thread);
    thread = nullptr;
    stopEvent = nullptr;
}
