// The status queue: a ring of 32 records in named shared memory through which every update
// step reports its texts and progress to whoever shows them, across threads and processes.
#pragma once

#include "channels/shared_block.h"

#include <cstdint>

// Kinds of status records.
inline constexpr std::int32_t kStatusText = 1;
inline constexpr std::int32_t kStatusProgress = 2;
inline constexpr DWORD kStatusRecordSize = 520;
inline constexpr DWORD kStatusSlots = 32;
inline constexpr DWORD kStatusAreaSize = 4 + kStatusSlots * kStatusRecordSize; // 16644
// Longest text a record carries, in characters (without the terminator).
inline constexpr DWORD kStatusTextChars = 254;

struct StatusRecord {
    std::int32_t kind;
    union {
        WCHAR text[258];        // kind 1: terminated text of at most 254 characters
        std::int32_t values[3]; // kind 2: progress (0 to 10000) and two zeros
    };
};
static_assert(sizeof(StatusRecord) == kStatusRecordSize);

class StatusQueue : public SharedBlock {
  public:
    // name null: the default name "SETUPMRLT_CMNMEM".
    explicit StatusQueue(const WCHAR* name = nullptr);
    ~StatusQueue() override;

    BOOL PutRecord(const StatusRecord& record);
    BOOL TakeRecord(StatusRecord& destination);
    BOOL PostText(const WCHAR* text);
    BOOL PostProgress(std::int32_t first, std::int32_t second, std::int32_t third);

    // The area's two indices, as they lie at its start.
    struct Indices {
        std::uint16_t read;
        std::uint16_t write;
    };

  private:
    // Takes the queue's mutex and the block's and reads the indices into at: the data area, or
    // null (nothing held) when either mutex cannot be had or the indices are out of range.
    BYTE* LockQueue(Indices& at);
    // Releases what LockQueue took.
    void UnlockQueue();

    // Released in reverse: the events, then the mutex.
    util::OwnedHandle queueMutex;
    util::OwnedHandle event; // set when a record is stored
    util::OwnedHandle space; // set when a record is taken: a writer waiting on a full queue
                             // goes on
};
