#include "channels/status_queue.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "util/system_utils.h"

#include <cstring>

namespace {

constexpr DWORD kLockWaitMs = 5000;
constexpr int kFullRetries = 5;
constexpr DWORD kFullRetryMs = 100;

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
}

StatusQueue::~StatusQueue() = default;

BOOL StatusQueue::PutRecord(const StatusRecord& record) {
    int retries = kFullRetries;
    for (;;) {
        if (!queueMutex || !Acquired(WaitForSingleObject(queueMutex.Get(), kLockWaitMs))) {
            return FALSE;
        }
        QueueArea area;
        // Any process of the instrument can write the indices: one out of range means the
        // queue is corrupt, and nothing is read or written through it.
        if (DataSize() < kStatusAreaSize || !Load(&area) || area.readIndex >= kStatusSlots ||
            area.writeIndex >= kStatusSlots) {
            ReleaseMutex(queueMutex.Get());
            return FALSE;
        }
        std::uint16_t next = static_cast<std::uint16_t>(area.writeIndex + 1);
        if (next == kStatusSlots) {
            next = 0;
        }
        if (next == area.readIndex) {
            ReleaseMutex(queueMutex.Get());
            if (retries == 0) {
                return FALSE;
            }
            --retries;
            Sleep(kFullRetryMs);
            continue;
        }
        std::memcpy(&area.slots[area.writeIndex], &record, kStatusRecordSize);
        area.writeIndex = next;
        BOOL stored = Store(&area);
        if (event) {
            SetEvent(event.Get());
        }
        ReleaseMutex(queueMutex.Get());
        return stored;
    }
}

BOOL StatusQueue::TakeRecord(StatusRecord& destination) {
    if (!queueMutex || !Acquired(WaitForSingleObject(queueMutex.Get(), kLockWaitMs))) {
        return FALSE;
    }
    QueueArea area;
    if (DataSize() < kStatusAreaSize || !Load(&area) || area.readIndex >= kStatusSlots ||
        area.writeIndex >= kStatusSlots || area.readIndex == area.writeIndex) {
        ReleaseMutex(queueMutex.Get());
        return FALSE;
    }
    std::memcpy(&destination, &area.slots[area.readIndex], kStatusRecordSize);
    std::uint16_t next = static_cast<std::uint16_t>(area.readIndex + 1);
    area.readIndex = next == kStatusSlots ? 0 : next;
    BOOL stored = Store(&area);
    ReleaseMutex(queueMutex.Get());
    return stored;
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
