#include "channels/virtual_disk_channel.h"

#include "ce/kernel.h"
#include "ce/sync.h"

#include <cstring>

namespace {

namespace vd = virtual_disk;

DWORD ServeThread(LPVOID parameter) {
    return static_cast<VirtualDiskChannel*>(parameter)->Serve();
}

DWORD ReadU32(const BYTE* at) {
    DWORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

WORD ReadU16(const BYTE* at) {
    WORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void WriteU32(BYTE* at, DWORD value) {
    std::memcpy(at, &value, sizeof value);
}

void WriteU16(BYTE* at, WORD value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace

// ---- RequestBlock ----

RequestBlock::RequestBlock(DWORD size) : SignalledBlock(kDiskRequestBlockName, size) {}

RequestBlock::~RequestBlock() = default;

BOOL RequestBlock::WaitReceive(void* destination, HANDLE stop, DWORD timeout) {
    return SignalledBlock::WaitReceive(destination, stop, timeout);
}

BOOL RequestBlock::Receive(void* destination) {
    return SignalledBlock::Receive(destination);
}

BOOL RequestBlock::Spare() {
    return FALSE;
}

// ---- ResponseBlock ----

ResponseBlock::ResponseBlock(DWORD size) : SignalledBlock(kDiskResponseBlockName, size) {}

ResponseBlock::~ResponseBlock() = default;

BOOL ResponseBlock::WaitReceive(void* destination, HANDLE stop, DWORD timeout) {
    (void)destination;
    (void)stop;
    (void)timeout;
    return FALSE;
}

BOOL ResponseBlock::Send(const void* source) {
    return SignalledBlock::Send(source);
}

// ---- VirtualDiskChannel ----

VirtualDiskChannel::VirtualDiskChannel()
    : responseBlock(kDiskBlockSize), requestBlock(kDiskBlockSize) {
    stopEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stopEvent) {
        return; // serves nothing
    }
    thread.Reset(CreateThread(nullptr, 0, ServeThread, this, CREATE_SUSPENDED, nullptr));
}

VirtualDiskChannel::~VirtualDiskChannel() {
    // Derived destructors have ended the thread; left here is the stop event of a channel
    // whose thread could not be made.
    StopServing(INFINITE);
}

void VirtualDiskChannel::StartServing() {
    if (thread) {
        ResumeThread(thread.Get());
    }
}

bool VirtualDiskChannel::StopServing(DWORD limit) {
    if (thread) {
        SetEvent(stopEvent.Get());
        if (WaitForSingleObject(thread.Get(), limit) == WAIT_TIMEOUT) {
            return false;
        }
        thread.Reset();
    }
    stopEvent.Reset();
    return true;
}

DWORD VirtualDiskChannel::Serve() {
    BYTE request[kDiskBlockSize];
    BYTE response[kDiskBlockSize];
    for (;;) {
        // A pending stop goes before a request that is already waiting.
        if (WaitForSingleObject(stopEvent.Get(), 0) == WAIT_OBJECT_0) {
            return 1;
        }
        // A block smaller than ours fills only its part; the rest reads as 0.
        std::memset(request, 0, sizeof request);
        if (!requestBlock.WaitReceive(request, stopEvent.Get(), INFINITE)) {
            return 1;
        }
        std::memset(response, 0, sizeof response);
        DWORD kind = ReadU32(request + vd::kRequestKindOffset);
        BYTE* status = response + vd::kResponseStatusOffset;
        if (kind == vd::kRequestAcknowledge) {
            WriteU32(status, vd::kStatusAcknowledged);
        } else if (kind == vd::kRequestRead) {
            DWORD first = ReadU32(request + vd::kRequestFirstOffset);
            WORD count = ReadU16(request + vd::kRequestCountOffset);
            if (ReadSectors(first, count, response + vd::kResponseHeadSize)) {
                WriteU32(status, vd::kStatusDelivered);
                WriteU32(response + vd::kResponseFirstOffset, first);
                WriteU16(response + vd::kResponseCountOffset, count);
            } else {
                WriteU32(status, vd::kStatusFailed);
                WriteU32(response + vd::kResponseErrorOffset, LastError());
            }
        } else {
            WriteU32(status, vd::kStatusFailed);
            WriteU32(response + vd::kResponseErrorOffset, ERROR_NOT_SUPPORTED);
        }
        responseBlock.Send(response);
    }
}

DWORD VirtualDiskChannel::LastError() {
    return lastError;
}
