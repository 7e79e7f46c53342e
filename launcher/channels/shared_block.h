// Named shared memory under a named mutex (SharedBlock), optionally with a named event that
// tells the other side that new data was stored (SignalledBlock).
#pragma once

#include "ce/types.h"
#include "util/owned_handle.h"

class SharedBlock {
  public:
    SharedBlock(const WCHAR* name, DWORD dataSize);
    virtual ~SharedBlock();
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    // Replaces the whole data area with source (at least DataSize() bytes).
    BOOL Store(const void* source);
    // Copies the whole data area out (at least DataSize() bytes).
    BOOL Load(void* destination);

    bool IsUsable() const { return view.IsValid(); }
    DWORD DataSize() const { return dataSize; }
    bool IsCreator() const { return creator != 0; }

  protected:
    // The data area under the block's mutex, for a part of it to be read or written in place:
    // null when the mutex cannot be had. Every LockData that gives an area is followed by one
    // UnlockData.
    BYTE* LockData();
    void UnlockData();

    // Released in reverse: the view, then the mapping, then the mutex (the destructor does so
    // while it holds the mutex).
    util::OwnedHandle blockMutex;
    util::OwnedHandle mapping;
    util::OwnedView view;
    DWORD dataSize = 0;
    BOOL creator = FALSE;
};

class SignalledBlock : public SharedBlock {
  public:
    SignalledBlock(const WCHAR* name, DWORD dataSize);
    ~SignalledBlock() override;

    // Store, then set the event.
    BOOL Send(const void* source);
    // Reset the event, then Load.
    BOOL Receive(void* destination);
    // Waits for the event (and the stop handle, when given) up to timeout ms; receives only
    // when the event ended the wait.
    BOOL WaitReceive(void* destination, HANDLE stop, DWORD timeout);

  protected:
    util::OwnedHandle event;
};
