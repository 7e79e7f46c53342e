#include "instrument_clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace ce_clock {
namespace {

constexpr std::uint32_t kMagic = 0x4B434C43; // "CLCK"
constexpr std::uint32_t kVersion = 2;

template <class T> std::atomic_ref<T> A(T& word) {
    return std::atomic_ref<T>(word);
}

// Set once per process before its threads wait (Create at the instrument's start, Attach at a
// program's boot) and kept to the process's end: waits may run during exit.
std::atomic<ClockData*> mapped{nullptr};

ClockData* Map(int fd) {
    void* at = mmap(nullptr, sizeof(ClockData), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<ClockData*>(at);
}

// The slot of the calling thread, given back when the thread ends.
struct ThreadSlot {
    Slot* slot = nullptr;
    ~ThreadSlot() {
        if (slot != nullptr) {
            A(slot->state).store(static_cast<std::uint32_t>(SlotState::Running));
            A(slot->pid).store(0);
        }
    }
};
thread_local ThreadSlot threadSlot;

Slot* ClaimSlot(ClockData& data) {
    const int pid = getpid();
    const int tid = static_cast<int>(gettid());
    for (Slot& slot : data.slots) {
        std::int32_t free = 0;
        if (A(slot.pid).load() == 0 && A(slot.pid).compare_exchange_strong(free, pid)) {
            A(slot.tid).store(tid);
            A(slot.state).store(static_cast<std::uint32_t>(SlotState::Running));
            return &slot;
        }
    }
    return nullptr; // a full table: the thread never counts as waiting, so time is not skipped
}

// The calling thread's slot, claimed at its first wait; null unless time skips idle waits.
Slot* ThisThreadsSlot() {
    ClockData* data = InstrumentClock::Data();
    if (data == nullptr || !InstrumentClock::SkipIdle()) {
        return nullptr;
    }
    if (threadSlot.slot == nullptr) {
        threadSlot.slot = ClaimSlot(*data);
    }
    return threadSlot.slot;
}

// One look at a process: its state letter and the ids of its threads.
bool ProcessThreads(int pid, char& state, std::vector<int>& tids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Through the stream, not its buffer: a process that ends between the open and the read
    // makes the read fail (ESRCH), which the buffer throws and the stream only records.
    std::string text;
    std::getline(stat, text, '\0');
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    state = text[close + 2];
    tids.clear();
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) {
        return false;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            tids.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return true;
}

} // namespace

std::uint64_t SteadyMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool InstrumentClock::Create(const std::filesystem::path& stateDir, Mode mode) {
    const std::filesystem::path file = stateDir / "clock";
    std::filesystem::path temporary = file;
    temporary += ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ClockData* data = nullptr;
    if (ftruncate(fd, sizeof(ClockData)) == 0) {
        data = Map(fd);
    }
    close(fd);
    if (data == nullptr) {
        unlink(temporary.c_str());
        return false;
    }
    data->version = kVersion;
    data->mode = static_cast<std::uint32_t>(mode);
    A(data->magic).store(kMagic);
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        munmap(data, sizeof(ClockData));
        unlink(temporary.c_str());
        return false;
    }
    mapped.store(data);
    return true;
}

void InstrumentClock::Attach(const std::filesystem::path& stateDir) {
    const int fd = open((stateDir / "clock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ClockData* data = nullptr;
    if (lseek(fd, 0, SEEK_END) >= static_cast<off_t>(sizeof(ClockData))) {
        data = Map(fd);
    }
    close(fd);
    if (data != nullptr && (A(data->magic).load() != kMagic || data->version != kVersion)) {
        munmap(data, sizeof(ClockData));
        data = nullptr;
    }
    if (data != nullptr) {
        mapped.store(data);
    }
}

ClockData* InstrumentClock::Data() {
    return mapped.load(std::memory_order_acquire);
}

bool InstrumentClock::SkipIdle() {
    ClockData* data = Data();
    return data != nullptr && data->mode == static_cast<std::uint32_t>(Mode::SkipIdle);
}

std::uint64_t InstrumentClock::NowMs() {
    ClockData* data = Data();
    return SteadyMs() + (data != nullptr ? A(data->skipMs).load() : 0);
}

void InstrumentClock::NoteActivity() {
    if (ClockData* data = Data(); data != nullptr && SkipIdle()) {
        A(data->activity).fetch_add(1);
    }
}

std::uint32_t* InstrumentClock::EpochWord() {
    ClockData* data = Data();
    return data != nullptr ? &data->epoch : nullptr;
}

BlockedWait::BlockedWait() : slot_(ThisThreadsSlot()) {}

BlockedWait::~BlockedWait() {
    if (slot_ != nullptr) {
        A(slot_->state).store(static_cast<std::uint32_t>(SlotState::Running));
    }
}

void BlockedWait::Look(std::uint64_t deadline, const char* what) {
    if (slot_ == nullptr) {
        return;
    }
    A(slot_->state).store(static_cast<std::uint32_t>(SlotState::Running));
    A(slot_->deadline).store(deadline);
    std::strncpy(slot_->what, what, kWhatLength - 1);
    A(slot_->activity).store(A(InstrumentClock::Data()->activity).load());
}

void BlockedWait::Sleeping() {
    if (slot_ != nullptr) {
        A(slot_->state).store(static_cast<std::uint32_t>(SlotState::Blocked));
    }
}

RequestWait::RequestWait(const char* what) : slot_(ThisThreadsSlot()) {
    if (slot_ != nullptr) {
        A(slot_->deadline).store(kNoDeadline);
        std::strncpy(slot_->what, what, kWhatLength - 1);
        A(slot_->state).store(static_cast<std::uint32_t>(SlotState::InRequest));
    }
}

RequestWait::~RequestWait() {
    if (slot_ != nullptr) {
        A(slot_->state).store(static_cast<std::uint32_t>(SlotState::Running));
    }
}

void MarkSanitizerThreads() {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    ClockData* data = InstrumentClock::Data();
    if (data == nullptr || !InstrumentClock::SkipIdle()) {
        return;
    }
    const int pid = getpid();
    char state = 0;
    std::vector<int> before;
    std::vector<int> after;
    if (!ProcessThreads(pid, state, before)) {
        return;
    }
    std::thread([] {}).join();
    if (!ProcessThreads(pid, state, after)) {
        return;
    }
    for (int tid : after) {
        if (std::find(before.begin(), before.end(), tid) != before.end()) {
            continue;
        }
        for (Slot& slot : data->slots) {
            std::int32_t free = 0;
            if (A(slot.pid).load() == 0 && A(slot.pid).compare_exchange_strong(free, pid)) {
                A(slot.tid).store(tid);
                A(slot.state).store(static_cast<std::uint32_t>(SlotState::Runtime));
                break;
            }
        }
    }
#endif
#endif
}

void InstrumentSleep(std::uint64_t ms, const char* what) {
    Slot* slot = ThisThreadsSlot();
    if (slot == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    ClockData* data = InstrumentClock::Data();
    const std::uint64_t deadline = InstrumentClock::NowMs() + ms;
    // Blocked with its deadline before it is counted, counted until it runs again; the
    // activity tells a keeper that looked meanwhile to look again. Woken early (the epoch
    // changed), it sleeps on without a change that a keeper must see.
    A(slot->deadline).store(deadline);
    std::strncpy(slot->what, what, kWhatLength - 1);
    A(slot->state).store(static_cast<std::uint32_t>(SlotState::Blocked));
    A(data->serversAsleep).fetch_add(1);
    A(data->activity).fetch_add(1);
    for (;;) {
        const std::uint32_t epoch = A(data->epoch).load();
        const std::uint64_t left = RealMsUntil(deadline);
        if (left == 0) {
            break;
        }
        const timespec until{static_cast<time_t>(left / 1000),
                             static_cast<long>(left % 1000) * 1000000};
        syscall(SYS_futex, &data->epoch, FUTEX_WAIT, epoch, &until, nullptr, 0);
    }
    A(data->serversAsleep).fetch_sub(1);
    A(slot->state).store(static_cast<std::uint32_t>(SlotState::Running));
}

std::uint64_t RealMsUntil(std::uint64_t deadline, std::uint64_t slice) {
    const std::uint64_t now = InstrumentClock::NowMs();
    return std::min(deadline > now ? deadline - now : 0, slice);
}

IdleLook LookForIdle(const std::vector<int>& pids) {
    IdleLook look;
    ClockData* data = InstrumentClock::Data();
    if (data == nullptr || pids.empty()) {
        return look;
    }
    const std::uint64_t before = A(data->activity).load();
    // Slots of ended processes are freed; a process that is still there but no longer runs
    // (a zombie not yet reaped) is busy: its end has not been signalled.
    std::vector<int> tids;
    std::vector<Waiter> waiters;
    std::uint64_t earliest = kNoDeadline;
    bool stale = false;
    std::uint32_t inRequest = 0;
    for (Slot& slot : data->slots) {
        const int pid = A(slot.pid).load();
        if (pid != 0 && kill(pid, 0) != 0 && errno == ESRCH) {
            std::int32_t expected = pid;
            A(slot.pid).compare_exchange_strong(expected, 0);
        }
    }
    // A live program thread seen running in its slot makes the look busy without reading
    // /proc, which costs the most of a look and is only needed once every slot waits.
    for (Slot& slot : data->slots) {
        const int pid = A(slot.pid).load();
        if (pid != 0 && A(slot.state).load() == static_cast<std::uint32_t>(SlotState::Running) &&
            std::find(pids.begin(), pids.end(), pid) != pids.end() &&
            syscall(SYS_tgkill, pid, A(slot.tid).load(), 0) == 0) {
            return look;
        }
    }
    for (int pid : pids) {
        char state = 0;
        if (!ProcessThreads(pid, state, tids) || state == 'Z' || state == 'X' || tids.empty()) {
            return look;
        }
        for (int tid : tids) {
            bool blocked = false;
            for (Slot& slot : data->slots) {
                if (A(slot.pid).load() == pid && A(slot.tid).load() == tid) {
                    const auto slotState = static_cast<SlotState>(A(slot.state).load());
                    if (slotState == SlotState::InRequest) {
                        // Waits for the instrument, not for an object: never stale.
                        ++inRequest;
                        waiters.push_back(
                            {pid, tid, kNoDeadline,
                             std::string(slot.what, strnlen(slot.what, kWhatLength))});
                        blocked = true;
                        break;
                    }
                    if (slotState == SlotState::Runtime) {
                        blocked = true;
                        break;
                    }
                    blocked = slotState == SlotState::Blocked;
                    stale = stale || A(slot.activity).load() != before;
                    if (blocked) {
                        const std::uint64_t deadline = A(slot.deadline).load();
                        earliest = std::min(earliest, deadline);
                        waiters.push_back(
                            {pid, tid, deadline,
                             std::string(slot.what, strnlen(slot.what, kWhatLength))});
                    }
                    break;
                }
            }
            if (!blocked) {
                return look;
            }
        }
    }
    // The instrument's threads that sleep in instrument time while serving a request.
    const int self = getpid();
    for (Slot& slot : data->slots) {
        if (A(slot.pid).load() == self &&
            A(slot.state).load() == static_cast<std::uint32_t>(SlotState::Blocked)) {
            earliest = std::min(earliest, A(slot.deadline).load());
        }
    }
    if (inRequest > A(data->serversAsleep).load()) {
        return look; // a request is being served
    }
    if (stale) {
        look.idleness = Idleness::Stale;
        return look;
    }
    if (A(data->activity).load() != before) {
        return look;
    }
    look.earliest = earliest;
    look.idleness = earliest == kNoDeadline ? Idleness::Deadlock : Idleness::Due;
    look.waiters = std::move(waiters);
    return look;
}

void AdvanceTo(std::uint64_t target) {
    ClockData* data = InstrumentClock::Data();
    if (data == nullptr) {
        return;
    }
    const std::uint64_t now = InstrumentClock::NowMs();
    if (target > now) {
        A(data->skipMs).fetch_add(target - now);
        A(data->jumps).fetch_add(1);
    }
    WakeWaiters();
}

void WakeWaiters() {
    ClockData* data = InstrumentClock::Data();
    if (data == nullptr) {
        return;
    }
    A(data->epoch).fetch_add(1);
    syscall(SYS_futex, &data->epoch, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace ce_clock
