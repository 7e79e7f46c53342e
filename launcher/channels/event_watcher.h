// A thread that waits on an event and posts a window message each time it is signalled.
#pragma once

#include "ce/types.h"
#include "util/owned_handle.h"

class EventWatcher {
  public:
    EventWatcher(HANDLE watchedEvent, HWND window, UINT message);
    virtual ~EventWatcher();
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    bool IsRunning() const { return thread.IsValid(); }

  private:
    HWND window;
    UINT message;
    HANDLE stopEvent = nullptr; // owned by the thread, which closes it when it ends
    util::OwnedHandle thread;
    HANDLE watchedEvent;
};
