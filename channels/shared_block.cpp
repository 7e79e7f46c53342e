#include "channels/shared_block.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "util/system_utils.h"

#include <cstring>

namespace {

constexpr DWORD kLockWaitMs = 5000;
constexpr DWORD kHeaderSize = 8;

// A mutex wait succeeds when the mutex is ours, also when its last owner died holding it.
bool Acquired(DWORD wait) {
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

} // namespace

SharedBlock::SharedBlock(const WCHAR* name, DWORD requestedSize) {
    WCHAR objectName[MAX_PATH];
    if (!JoinText(objectName, MAX_PATH, name, u"_MUTEX")) {
        return;
    }
    blockMutex = CreateMutexW(nullptr, FALSE, objectName);
    if (blockMutex == nullptr) {
        return;
    }
    if (requestedSize != 0 && requestedSize <= 0xFFFFFFFFu - kHeaderSize) {
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     requestedSize + kHeaderSize, name);
    }
    DWORD size = requestedSize;
    if (mapping != nullptr) {
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            creator = TRUE;
            view = static_cast<BYTE*>(
                MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size + kHeaderSize));
        } else {
            // Attach: the creator's size stands in the header; use the smaller of both.
            auto* head = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4));
            if (head != nullptr) {
                DWORD stored = 0;
                std::memcpy(&stored, head, sizeof(stored));
                UnmapViewOfFile(head);
                if (stored != 0) {
                    size = stored < requestedSize ? stored : requestedSize;
                    view = static_cast<BYTE*>(
                        MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size + kHeaderSize));
                }
            }
        }
    }
    if (view != nullptr) {
        dataSize = size;
        if (creator) {
            std::memcpy(view, &size, sizeof(size));
        }
        return;
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
        mapping = nullptr;
    }
    CloseHandle(blockMutex);
    blockMutex = nullptr;
    creator = FALSE;
}

SharedBlock::~SharedBlock() {
    if (blockMutex == nullptr) {
        return;
    }
    WaitForSingleObject(blockMutex, kLockWaitMs); // goes on whatever the outcome
    if (view != nullptr) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
        mapping = nullptr;
    }
    ReleaseMutex(blockMutex);
    CloseHandle(blockMutex);
    blockMutex = nullptr;
}

BOOL SharedBlock::Store(const void* source) {
    if (view == nullptr || !Acquired(WaitForSingleObject(blockMutex, kLockWaitMs))) {
        return FALSE;
    }
    std::memcpy(view + kHeaderSize, source, dataSize);
    ReleaseMutex(blockMutex);
    return TRUE;
}

BOOL SharedBlock::Load(void* destination) {
    if (view == nullptr || !Acquired(WaitForSingleObject(blockMutex, kLockWaitMs))) {
        return FALSE;
    }
    std::memcpy(destination, view + kHeaderSize, dataSize);
    ReleaseMutex(blockMutex);
    return TRUE;
}

SignalledBlock::SignalledBlock(const WCHAR* name, DWORD requestedSize)
    : SharedBlock(name, requestedSize) {
    WCHAR eventName[MAX_PATH];
    if (JoinText(eventName, MAX_PATH, name, u"_EVENT")) {
        event = CreateEventW(nullptr, TRUE, FALSE, eventName);
    }
}

SignalledBlock::~SignalledBlock() {
    if (event != nullptr && event != INVALID_HANDLE_VALUE) {
        CloseHandle(event);
    }
    event = nullptr;
}

BOOL SignalledBlock::Send(const void* source) {
    BOOL stored = Store(source);
    if (event != nullptr) {
        SetEvent(event);
    }
    return stored;
}

BOOL SignalledBlock::Receive(void* destination) {
    if (event != nullptr) {
        ResetEvent(event);
    }
    return Load(destination);
}

BOOL SignalledBlock::WaitReceive(void* destination, HANDLE stop, DWORD timeout) {
    if (event == nullptr) {
        return FALSE;
    }
    DWORD wait;
    if (stop == nullptr) {
        wait = WaitForSingleObject(event, timeout);
    } else {
        HANDLE handles[2] = {event, stop};
        wait = WaitForMultipleObjects(2, handles, FALSE, timeout);
    }
    if (wait != WAIT_OBJECT_0) {
        return FALSE;
    }
    return Receive(destination);
}
