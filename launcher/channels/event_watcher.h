// A thread that waits on an event and posts a window message each time it is signalled.
#pragma once

#include "ce/types.h"
#include "util/owned_handle.h"

#include <memory>

class EventWatcher {
  public:
    EventWatcher(HANDLE watchedEvent, HWND window, UINT message);
    virtual ~EventWatcher();
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    bool IsRunning() const { return thread.IsValid(); }

    // What the watcher and its thread share: the target, the watched event and the stop event.
    struct Context;

  private:
    // Shared with the thread, which may end first (a failed wait) or be let go: the stop event
    // stays open until both are done with it.
    std::shared_ptr<const Context> context;
    util::OwnedHandle thread;
};
