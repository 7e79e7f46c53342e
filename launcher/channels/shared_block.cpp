#include "channels/shared_block.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "util/system_utils.h"
#include "wire/virtual_disk.h"

#include <cstring>

namespace {

constexpr DWORD kLockWaitMs = 5000;
constexpr DWORD kHeaderSize = 8;
// The virtual disk driver reads the disk's blocks with this frame.
static_assert(kHeaderSize == virtual_disk::kBlockHeadSize);

// A mutex wait succeeds when the mutex is ours, also when its last owner died holding it.
bool Acquired(DWORD wait) {
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

BYTE* MapView(HANDLE mapping, DWORD bytes) {
    return static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, bytes));
}

} // namespace

SharedBlock::SharedBlock(const WCHAR* name, DWORD requestedSize) {
    WCHAR objectName[MAX_PATH];
    if (!JoinText(objectName, MAX_PATH, name, u"_MUTEX")) {
        return;
    }
    blockMutex.Reset(CreateMutexW(nullptr, FALSE, objectName));
    if (!blockMutex) {
        return;
    }
    if (requestedSize != 0 && requestedSize <= 0xFFFFFFFFu - kHeaderSize) {
        mapping.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         requestedSize + kHeaderSize, name));
    }
    DWORD size = requestedSize;
    if (mapping) {
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            creator = TRUE;
            view.Reset(MapView(mapping.Get(), size + kHeaderSize));
        } else {
            // Attach: the creator's size stands in the header; use the smaller of both.
            DWORD stored = 0;
            if (const util::OwnedView head(MapView(mapping.Get(), 4)); head) {
                std::memcpy(&stored, head.Get(), sizeof(stored));
            }
            if (stored != 0) {
                size = stored < requestedSize ? stored : requestedSize;
                view.Reset(MapView(mapping.Get(), size + kHeaderSize));
            }
        }
    }
    if (view) {
        dataSize = size;
        if (creator) {
            std::memcpy(view.Get(), &size, sizeof(size));
        }
        return;
    }
    mapping.Reset();
    blockMutex.Reset();
    creator = FALSE;
}

SharedBlock::~SharedBlock() {
    if (!blockMutex) {
        return;
    }
    WaitForSingleObject(blockMutex.Get(), kLockWaitMs); // goes on whatever the outcome
    view.Reset();
    mapping.Reset();
    ReleaseMutex(blockMutex.Get());
    blockMutex.Reset();
}

BOOL SharedBlock::Store(const void* source) {
    if (!view || !Acquired(WaitForSingleObject(blockMutex.Get(), kLockWaitMs))) {
        return FALSE;
    }
    std::memcpy(view.Get() + kHeaderSize, source, dataSize);
    ReleaseMutex(blockMutex.Get());
    return TRUE;
}

BOOL SharedBlock::Load(void* destination) {
    if (!view || !Acquired(WaitForSingleObject(blockMutex.Get(), kLockWaitMs))) {
        return FALSE;
    }
    std::memcpy(destination, view.Get() + kHeaderSize, dataSize);
    ReleaseMutex(blockMutex.Get());
    return TRUE;
}

BYTE* SharedBlock::LockData() {
    if (!view || !Acquired(WaitForSingleObject(blockMutex.Get(), kLockWaitMs))) {
        return nullptr;
    }
    return view.Get() + kHeaderSize;
}

void SharedBlock::UnlockData() {
    ReleaseMutex(blockMutex.Get());
}

SignalledBlock::SignalledBlock(const WCHAR* name, DWORD requestedSize)
    : SharedBlock(name, requestedSize) {
    WCHAR eventName[MAX_PATH];
    if (JoinText(eventName, MAX_PATH, name, u"_EVENT")) {
        event.Reset(CreateEventW(nullptr, TRUE, FALSE, eventName));
    }
}

SignalledBlock::~SignalledBlock() = default;

BOOL SignalledBlock::Send(const void* source) {
    BOOL stored = Store(source);
    if (event) {
        SetEvent(event.Get());
    }
    return stored;
}

BOOL SignalledBlock::Receive(void* destination) {
    if (event) {
        ResetEvent(event.Get());
    }
    return Load(destination);
}

BOOL SignalledBlock::WaitReceive(void* destination, HANDLE stop, DWORD timeout) {
    if (!event) {
        return FALSE;
    }
    DWORD wait;
    if (stop == nullptr) {
        wait = WaitForSingleObject(event.Get(), timeout);
    } else {
        HANDLE handles[2] = {event.Get(), stop};
        wait = WaitForMultipleObjects(2, handles, FALSE, timeout);
    }
    if (wait != WAIT_OBJECT_0) {
        return FALSE;
    }
    return Receive(destination);
}
