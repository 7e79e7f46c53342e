// What a window handle stands for when a message is posted to it. The window layer registers
// its windows here; tests may register their own receivers.
#pragma once

#include "ce/types.h"

namespace ce_internal {

class MessageSink {
  public:
    virtual ~MessageSink() = default;
    // Queues the message for the receiver's thread; false when it cannot take it.
    virtual bool Post(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// Registers a receiver and returns the window handle that names it.
HWND RegisterMessageSink(MessageSink* sink);
// After this returns, no Post call on the receiver is running or will start.
void UnregisterMessageSink(HWND window);

} // namespace ce_internal
