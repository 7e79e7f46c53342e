// The instrument's clock, shared by the instrument and every program it runs: a file
// STATEDIR/clock that the instrument makes at start and every program maps MAP_SHARED.
//
// Instrument time is the steady clock plus `skipMs`. In real mode skipMs stays 0 and no thread
// registers. In skip-idle mode every thread in a platform wait holds a slot saying so, with the
// instrument time its wait ends (its deadline) or none; when the instrument finds every thread
// of every program in such a wait and nothing else can happen, it adds to skipMs what is left
// to the earliest deadline and wakes all waiters (`epoch`), so that the one due finds its time
// passed and the others sleep on.
//
// Invariants (all words used through atomics, without a lock):
// - A slot is owned by the thread whose pid and tid it holds from the moment its claim (a
//   compare-exchange of pid from 0) succeeds until it stores pid 0 again; only the owner writes
//   its other words. The instrument frees the slots of a process that has ended.
// - `activity` is bumped after every change that may end a platform wait (an object
//   signalled, a message posted, a thread started) and before the waiters are woken. A waiter
//   stores the activity it loaded before its last look at its condition in its slot, then
//   state Blocked. A slot Blocked with the current activity thus waits for something no
//   thread has done since it looked.
// - skipMs only grows; `epoch` is bumped, and its waiters woken, after every growth.
// - A program thread that waits for the instrument's reply to a device request holds its slot
//   InRequest. Such a request is work in flight unless the instrument thread serving it sleeps
//   in instrument time (InstrumentSleep: a driver's timed phase): `serversAsleep` counts those,
//   each holding a Blocked slot of the instrument's process with its deadline, and activity
//   is bumped whenever one starts or ends its sleep. Every thread waits only when no more
//   program threads are InRequest than instrument threads so asleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ce_clock {

enum class Mode : std::uint32_t { Real = 0, SkipIdle = 1 };

inline constexpr std::uint32_t kSlotCount = 512;
inline constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};
inline constexpr std::uint32_t kWhatLength = 40;

// Runtime: a thread of a runtime beneath the program (a sanitizer's), which never does the
// program's work and so counts as waiting, with no deadline and nothing to report.
enum class SlotState : std::uint32_t { Running = 0, Blocked = 1, InRequest = 2, Runtime = 3 };

struct Slot {
    std::int32_t pid; // 0: free
    std::int32_t tid;
    std::uint32_t state; // SlotState
    std::uint32_t reserved;
    std::uint64_t deadline; // instrument ms, kNoDeadline
    std::uint64_t activity;
    char what[kWhatLength]; // what the thread waits on, for a deadlock report
};

struct ClockData {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t mode;  // Mode
    std::uint32_t epoch; // futex word
    std::uint64_t skipMs;
    std::uint64_t activity;
    std::uint64_t jumps; // how often the instrument moved time on
    std::uint32_t serversAsleep;
    std::uint32_t reserved;
    Slot slots[kSlotCount];
};

// Milliseconds of the steady clock.
std::uint64_t SteadyMs();

// The clock this process uses: made by the instrument (Create) or mapped by a program
// (Attach). Without either, real time.
class InstrumentClock {
  public:
    // Makes STATEDIR/clock anew in the given mode and uses it. False on failure.
    static bool Create(const std::filesystem::path& stateDir, Mode mode);
    // Maps STATEDIR/clock made by the instrument; real time when there is none.
    static void Attach(const std::filesystem::path& stateDir);
    // The mapped clock, or null (real time).
    static ClockData* Data();

    static bool SkipIdle();
    // Instrument time in ms (steady clock plus what was skipped).
    static std::uint64_t NowMs();
    // After a change that may end a platform wait; a no-op in real mode.
    static void NoteActivity();
    // The epoch word and its value, for waits that sleep on it beside their own words.
    static std::uint32_t* EpochWord();
};

// A platform wait in skip-idle mode: claims a slot for the calling thread (kept for later
// waits of the thread) and marks it blocked while the wait sleeps. Each round of a wait:
//   Look(deadline, what) -> look at the condition -> Sleeping() -> sleep -> the next round;
// the thread counts as running from each Look and once the wait ends.
class BlockedWait {
  public:
    BlockedWait();
    ~BlockedWait();
    BlockedWait(const BlockedWait&) = delete;
    BlockedWait& operator=(const BlockedWait&) = delete;

    // Whether this wait takes part (skip-idle mode with a slot).
    bool Active() const { return slot_ != nullptr; }
    // Before the look at the condition: records the activity seen.
    void Look(std::uint64_t deadline, const char* what);
    // The condition does not hold: the thread sleeps now.
    void Sleeping();

  private:
    Slot* slot_ = nullptr;
};

// A program thread's wait for the instrument's reply to a device request, in skip-idle mode:
// the slot says so for as long as the object lives.
class RequestWait {
  public:
    explicit RequestWait(const char* what);
    ~RequestWait();
    RequestWait(const RequestWait&) = delete;
    RequestWait& operator=(const RequestWait&) = delete;

  private:
    Slot* slot_ = nullptr;
};

// In a build with ThreadSanitizer, whose runtime starts a thread of its own in a process that
// starts one: starts and joins a thread so that the runtime's is there, and marks it Runtime.
// Called once at a program's start, in skip-idle mode, before the program starts threads;
// does nothing otherwise.
void MarkSanitizerThreads();

// Sleeps `ms` of instrument time in a thread of the instrument that serves a program's request
// (a driver's timed phase): in skip-idle mode the time may jump to its end while every program
// waits; otherwise a plain sleep.
void InstrumentSleep(std::uint64_t ms, const char* what);

// The real milliseconds a wait may sleep before instrument time reaches deadline (0 when it
// has), at most `slice` (a wait that cannot also sleep on the epoch word looks again then).
std::uint64_t RealMsUntil(std::uint64_t deadline, std::uint64_t slice = kNoDeadline);

// The instrument's side.
struct Waiter {
    int pid;
    int tid;
    std::uint64_t deadline;
    std::string what;
};

// Busy: some thread runs (or may: it was not seen blocked). Stale: every thread waits, but
// some looked at their conditions before the latest activity: they are woken to look again.
// Due: every thread waits for a time (`earliest` the first). Deadlock: none has a deadline.
enum class Idleness { Busy, Stale, Due, Deadlock };

struct IdleLook {
    Idleness idleness = Idleness::Busy;
    std::uint64_t earliest = kNoDeadline; // Due: the earliest deadline
    std::vector<Waiter> waiters;          // Deadlock: who waits on what
};

// Whether every thread of the processes `pids` (all the programs; none: Busy) waits in a
// platform wait with nothing done since it looked. Frees the slots of processes that ended.
IdleLook LookForIdle(const std::vector<int>& pids);
// Moves instrument time on to `target` (if it is later) and wakes every waiter.
void AdvanceTo(std::uint64_t target);
// Wakes every waiter on the epoch word, to look at its condition again.
void WakeWaiters();

} // namespace ce_clock
