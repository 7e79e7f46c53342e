// The table of named kernel objects that all processes of one instrument share: a file
// STATEDIR/kobjects mapped MAP_SHARED by every process that uses named objects, and by the
// instrument when it cleans up after a process. The memory of named file mappings lives in
// files STATEDIR/kobjects-maps/<id>.
//
// Slots and holders change only under the table lock (a robust process-shared mutex, so a
// process killed while holding it does not block the others). The wait words of an object
// (SyncWords) are used without that lock, always through atomics, and waits sleep on the
// futex word `seq`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string_view>

namespace ce_kobj {

inline constexpr std::uint32_t kSlotCount = 1024;
inline constexpr std::uint32_t kHolderCount = 4096;
inline constexpr std::uint32_t kMaxNameLength = 259;
inline constexpr std::uint32_t kStillActive = 259;

enum class Kind : std::uint32_t { Free = 0, Event = 1, Mutex = 2, Mapping = 3, Process = 4 };

template <class T> std::atomic_ref<T> Atomic(T& word) {
    return std::atomic_ref<T>(word);
}

// What waits look at. Also used, in process memory, by unnamed objects and threads.
struct alignas(8) SyncWords {
    std::uint64_t owner;     // mutex: OwnerId of the owning thread, 0 when free
    std::uint32_t seq;       // futex word: bumped by every change that may end a wait
    std::uint32_t waiters;   // threads in a wait on this object; wakes are skipped at 0
    std::uint32_t signalled; // event: set; thread or process: ended
    std::uint32_t value;     // event: its data word; thread or process: exit code
    std::uint32_t recursion; // mutex: how often its owner holds it
    std::uint32_t reserved;
};

// A mutex owner: the process and the thread (both Linux ids, below 2^22).
inline std::uint64_t OwnerId(int pid, int tid) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) |
           static_cast<std::uint32_t>(tid);
}
inline int OwnerPid(std::uint64_t owner) {
    return static_cast<int>((owner >> 32) & 0x7FFFFFFFu);
}
// A free mutex whose last owner ended while holding it; its next owner is told so.
inline constexpr std::uint64_t kAbandonedOwner = std::uint64_t{1} << 63;

// How long a wait keeps looking before it sleeps on the futex. The other side of an exchange
// between processes often answers within microseconds, while waking a thread that sleeps on
// another CPU costs tens of them (on a virtual machine an interprocessor interrupt). A wait
// that is not answered within this spins once and then sleeps: an idle wait costs no more.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// Whether this process may run on more than one CPU (looked up once). On a single one, a
// spinning wait only keeps the thread it waits for from running.
bool SpinningHelps();

// Calls attempt() until it returns true or `limit` has passed; whether it did. The caller is
// not counted as a waiter meanwhile, so that a signal needs no wake. No spin on a single CPU.
template <class Attempt>
bool SpinUntil(std::chrono::steady_clock::duration limit, Attempt&& attempt) {
    if (limit <= std::chrono::steady_clock::duration::zero() || !SpinningHelps()) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The clock is read once per few looks: a look is a handful of loads.
        for (int i = 0; i < 16; ++i) {
            if (attempt()) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
    }
}

// Wakes every thread sleeping on the object, after a change to its state.
void Signal(SyncWords& words, bool shared);
// Gives up a mutex held by a thread that ended: the mutex becomes free and abandoned. True
// when `owner` held it.
bool AbandonMutex(SyncWords& words, std::uint64_t owner, bool shared);
// Same for any thread of process pid.
bool AbandonMutexOfProcess(SyncWords& words, int pid);

struct Slot {
    Kind kind;
    std::uint32_t generation; // bumped whenever the slot is freed
    std::uint32_t refs;       // references of all processes (sum of the holders' counts)
    std::uint32_t nameLength;
    std::uint32_t nameHash;
    std::uint32_t manualReset; // event
    std::uint32_t protect;     // mapping: page protection it was created with
    std::uint32_t mappingId;   // mapping: the file kobjects-maps/<id>
    std::uint64_t mappingSize;
    std::int32_t pid;        // process
    std::uint32_t serial;    // process: order of start
    std::uint32_t adoptable; // process: a reference held for its owner, not yet taken
    std::int32_t adoptOwner; // process: the process that started it
    SyncWords sync;
    char16_t name[kMaxNameLength + 1];
};

// How many references one process holds on one slot.
struct Holder {
    std::uint32_t slotPlusOne; // 0: entry unused
    std::int32_t pid;
    std::uint32_t count;
    std::uint32_t reserved;
};

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t layoutSize;
    std::uint32_t nextMappingId;
    std::uint32_t nextSerial;
    std::uint32_t reserved;
    pthread_mutex_t lock;
};

struct TableData {
    Header header;
    Slot slots[kSlotCount];
    Holder holders[kHolderCount];
};

class Table {
  public:
    // Maps STATEDIR/kobjects, making it (and STATEDIR) when create is set and it is missing.
    // Null with errno set on failure.
    static std::shared_ptr<Table> Open(const std::filesystem::path& stateDir, bool create);
    // Removes the table and all mapping memory of an instrument: used at boot and reset.
    static void Remove(const std::filesystem::path& stateDir);

    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const std::filesystem::path& StateDir() const { return stateDir_; }
    // Whether STATEDIR/kobjects is still the file this table maps (not removed by a reset).
    bool IsCurrent() const;
    std::filesystem::path MappingPath(std::uint32_t id) const;
    std::filesystem::path MappingFolder() const;

    // The table lock. A lock left by a dead process is taken over.
    class Lock {
      public:
        explicit Lock(Table& table);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        Table& table_;
    };

    // All of the following need the lock.
    Slot& At(std::uint32_t index) { return data_->slots[index]; }
    // Index of the live object with this name, or -1.
    int FindNamed(std::u16string_view name) const;
    // A free slot made into an object of that kind and name with no references, or -1 when
    // the table is full. The wait words are cleared.
    int Allocate(Kind kind, std::u16string_view name);
    // Adds count references of pid; false when the holder table is full.
    bool AddReference(std::uint32_t index, int pid, std::uint32_t count = 1);
    // Drops one reference of pid; the object is freed with its last reference.
    void DropReference(std::uint32_t index, int pid);
    // The process object of pid that a new handle should name: the one whose reference is
    // held for `opener`, else the running one, else the latest. -1 when none.
    int FindProcess(int pid, int opener, bool* adopt) const;
    std::uint32_t NextSerial() { return data_->header.nextSerial++; }
    std::uint32_t NextMappingId() { return data_->header.nextMappingId++; }
    // Frees a slot that was never handed out (its making failed).
    void Discard(std::uint32_t index) { Free(index); }
    // Everything a dead process held: its mutexes are abandoned, its references dropped.
    void ReapProcess(int pid);

  private:
    Table() = default;
    void Free(std::uint32_t index);

    std::filesystem::path stateDir_;
    TableData* data_ = nullptr;
    unsigned long device_ = 0;
    unsigned long inode_ = 0;
};

std::uint32_t NameHash(std::u16string_view name);

} // namespace ce_kobj
