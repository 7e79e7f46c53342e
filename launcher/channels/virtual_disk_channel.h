// The launcher's side of the virtual file disk: the disk driver stores a sector request in one
// named signalled block, the launcher's serving thread answers it in another.
#pragma once

#include "ce/types.h"
#include "channels/shared_block.h"
#include "util/owned_handle.h"
#include "wire/names.h"
#include "wire/virtual_disk.h"

inline constexpr const WCHAR* kDiskRequestBlockName = names::kDiskRequestBlock;
inline constexpr const WCHAR* kDiskResponseBlockName = names::kDiskResponseBlock;
// Data size of both blocks and the room for sectors in a response (wire/virtual_disk.h).
inline constexpr DWORD kDiskBlockSize = virtual_disk::kBlockDataSize;
inline constexpr DWORD kDiskSectorArea = virtual_disk::kSectorArea;

// How long destruction waits for the serving thread after setting the stop event. The thread
// works on the object itself, so a thread still busy then (in an unpacking) is waited for
// until it ends: nothing it uses may go before.
inline constexpr DWORD kDiskStopWaitMs = 10000;

// Requests from the driver.
class RequestBlock : public SignalledBlock {
  public:
    explicit RequestBlock(DWORD dataSize);
    ~RequestBlock() override;

    virtual BOOL WaitReceive(void* destination, HANDLE stop, DWORD timeout);
    virtual BOOL Receive(void* destination);
    // A spare operation: returns false and is never called.
    virtual BOOL Spare();
};

// Responses to the driver.
class ResponseBlock : public SignalledBlock {
  public:
    explicit ResponseBlock(DWORD dataSize);
    ~ResponseBlock() override;

    // The driver waits on this block, never the launcher: returns false.
    virtual BOOL WaitReceive(void* destination, HANDLE stop, DWORD timeout);
    virtual BOOL Send(const void* source);
};

// The exchange with the driver: a thread that takes one request at a time and answers it.
// The thread is made held back; the most derived constructor lets it run (StartServing) once
// the whole object is made, and every derived destructor ends it first (StopServing).
class VirtualDiskChannel {
  public:
    VirtualDiskChannel();
    virtual ~VirtualDiskChannel();
    VirtualDiskChannel(const VirtualDiskChannel&) = delete;
    VirtualDiskChannel& operator=(const VirtualDiskChannel&) = delete;

    // Fills destination (room for kDiskSectorArea bytes) with count sectors from first.
    // On failure LastError() tells why.
    virtual bool ReadSectors(DWORD first, WORD count, BYTE* destination) = 0;
    // The serving thread: answers requests until the stop event or a failed load; returns 1.
    virtual DWORD Serve();
    virtual DWORD LastError();

    bool IsServing() const { return thread.IsValid(); }

  protected:
    void StartServing();
    // Sets the stop event and waits up to `limit` ms for the thread; once it has ended (or when
    // there is none) closes the thread and the stop event and returns true.
    bool StopServing(DWORD limit);

    DWORD lastError = 0;
    // The thread uses everything declared below it; StopServing ends it before any of that goes.
    util::OwnedHandle thread;
    util::OwnedHandle stopEvent;
    ResponseBlock responseBlock;
    RequestBlock requestBlock;
};
