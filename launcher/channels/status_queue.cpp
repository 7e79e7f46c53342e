#include "channels/status_queue.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "util/system_utils.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr DWORD kLockWaitMs = 5000;
// How long a writer waits for room in a full queue before the record is dropped.
constexpr DWORD kFullWaitMs = 500;

bool Acquired(DWORD wait) {
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

// The area as it lies in shared memory: two 16-bit indices, then the slots.
struct QueueArea {
    std::uint16_t readIndex;
    std::uint16_t writeIndex;
    StatusRecord slots[kStatusSlots];
};
static_assert(sizeof(QueueArea) == kStatusAreaSize);

static_assert(sizeof(StatusQueue::Indices) == offsetof(QueueArea, slots));

constexpr std::size_t SlotOffset(std::uint16_t index) {
    return offsetof(QueueArea, slots) + std::size_t{index} * kStatusRecordSize;
}

} // namespace

StatusQueue::StatusQueue(const WCHAR* name)
    : SharedBlock(name != nullptr ? name : u"SETUPMRLT_CMNMEM", kStatusAreaSize) {
    const WCHAR* base = name != nullptr ? name : u"SETUPMRLT_CMNMEM";
    if (IsCreator()) {
        static const QueueArea empty{};
        Store(&empty);
    }
    WCHAR objectName[MAX_PATH];
    if (JoinText(objectName, MAX_PATH, base, u"_MUTEX_SUB")) {
        queueMutex.Reset(CreateMutexW(nullptr, FALSE, objectName));
    }
    if (JoinText(objectName, MAX_PATH, base, u"_EVENT")) {
        event.Reset(CreateEventW(nullptr, TRUE, FALSE, objectName));
    }
    if (JoinText(objectName, MAX_PATH, base, u"_SPACE")) {
        space.Reset(CreateEventW(nullptr, TRUE, FALSE, objectName));
    }
}

StatusQueue::~StatusQueue() = default;

BYTE* StatusQueue::LockQueue(Indices& at) {
    if (!queueMutex || !Acquired(WaitForSingleObject(queueMutex.Get(), kLockWaitMs))) {
        return nullptr;
    }
    // Only the indices and the one slot are read and written, in place.
    BYTE* data = DataSize() < kStatusAreaSize ? nullptr : LockData();
    if (data != nullptr) {
        std::memcpy(&at, data, sizeof(at));
        // Any process of the instrument can write the indices: one out of range means the
        // queue is corrupt, and nothing is read or written through it.
        if (at.read < kStatusSlots && at.write < kStatusSlots) {
            return data;
        }
        UnlockData();
    }
    ReleaseMutex(queueMutex.Get());
    return nullptr;
}

void StatusQueue::UnlockQueue() {
    UnlockData();
    ReleaseMutex(queueMutex.Get());
}

BOOL StatusQueue::PutRecord(const StatusRecord& record) {
    const DWORD start = GetTickCount();
    for (;;) {
        Indices at;
        BYTE* data = LockQueue(at);
        if (data == nullptr) {
            return FALSE;
        }
        std::uint16_t next = static_cast<std::uint16_t>(at.write + 1);
        if (next == kStatusSlots) {
            next = 0;
        }
        if (next == at.read) {
            // Full: wait until a reader takes a record (it sets the space event under the
            // mutexes, after this reset), at most kFullWaitMs in all.
            if (space) {
                ResetEvent(space.Get());
            }
            UnlockQueue();
            const DWORD waited = GetTickCount() - start;
            if (waited >= kFullWaitMs) {
                return FALSE;
            }
            if (space) {
                WaitForSingleObject(space.Get(), kFullWaitMs - waited);
            } else {
                Sleep(1);
            }
            continue;
        }
        std::memcpy(data + SlotOffset(at.write), &record, kStatusRecordSize);
        at.write = next;
        std::memcpy(data, &at, sizeof(at));
        if (event) {
            SetEvent(event.Get());
        }
        UnlockQueue();
        return TRUE;
    }
}

BOOL StatusQueue::TakeRecord(StatusRecord& destination) {
    Indices at;
    BYTE* data = LockQueue(at);
    if (data == nullptr) {
        return FALSE;
    }
    if (at.read == at.write) {
        UnlockQueue();
        return FALSE;
    }
    std::memcpy(&destination, data + SlotOffset(at.read), kStatusRecordSize);
    std::uint16_t next = static_cast<std::uint16_t>(at.read + 1);
    at.read = next == kStatusSlots ? 0 : next;
    std::memcpy(data, &at, sizeof(at));
    if (space) {
        SetEvent(space.Get());
    }
    UnlockQueue();
    return TRUE;
}

BOOL StatusQueue::PostText(const WCHAR* text) {
    StatusRecord record{};
    record.kind = kStatusText;
    // All or nothing: a text longer than a record holds goes as an empty text.
    JoinText(record.text, kStatusTextChars + 1, text);
    return PutRecord(record);
}

BOOL StatusQueue::PostProgress(std::int32_t first, std::int32_t second, std::int32_t third) {
    StatusRecord record{};
    record.kind = kStatusProgress;
    record.values[0] = first;
    record.values[1] = second;
    record.values[2] = third;
    return PutRecord(record);
}
