// Waits for any one of up to 64 objects: looks for a short while (ce_kobj::kSpinBeforeSleep),
// then sleeps on the objects' futex words (futex_waitv) until one of them changes or the time
// runs out.
#include "kobjects/objects.h"

#include "ce/kernel.h"
#include "instrument/link/instrument_clock.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace ce_internal {
namespace {

using ce_kobj::Atomic;

constexpr std::uint32_t kFutexPrivate = 128; // FUTEX2_PRIVATE

enum class Outcome { NotYet, Acquired, Abandoned };

// Takes the object for the caller if it is signalled: an auto-reset event is cleared and a
// mutex becomes the caller's, so that only the one wait that wins gets it.
Outcome TryAcquire(const std::shared_ptr<WaitableObject>& object) {
    SyncWords& words = object->Words();
    switch (object->GetWaitKind()) {
    case WaitKind::Event:
        if (object->ManualReset()) {
            return Atomic(words.signalled).load() != 0 ? Outcome::Acquired : Outcome::NotYet;
        } else {
            std::uint32_t set = 1;
            return Atomic(words.signalled).compare_exchange_strong(set, 0) ? Outcome::Acquired
                                                                           : Outcome::NotYet;
        }
    case WaitKind::Mutex: {
        bool abandoned = false;
        if (!TryAcquireMutex(object, abandoned)) {
            return Outcome::NotYet;
        }
        return abandoned ? Outcome::Abandoned : Outcome::Acquired;
    }
    case WaitKind::Ended:
        return Atomic(words.signalled).load() != 0 ? Outcome::Acquired : Outcome::NotYet;
    }
    return Outcome::NotYet;
}

timespec Deadline(DWORD milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + ns / 1000000000;
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

bool Passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Takes the first of the objects that is signalled; its wait result in *result.
bool TakeAny(const std::shared_ptr<WaitableObject>* objects, DWORD count, DWORD* result) {
    for (DWORD i = 0; i < count; ++i) {
        Outcome outcome = TryAcquire(objects[i]);
        if (outcome != Outcome::NotYet) {
            *result = (outcome == Outcome::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            return true;
        }
    }
    return false;
}

DWORD WaitAny(const std::shared_ptr<WaitableObject>* objects, DWORD count, DWORD milliseconds) {
    const bool forever = milliseconds == INFINITE;
    const timespec deadline = forever ? timespec{} : Deadline(milliseconds);
    DWORD result = WAIT_TIMEOUT;
    // An object that is free already, or soon, is taken without counting as a waiter. A
    // timeout is 1 ms at least, longer than the spin.
    if (TakeAny(objects, count, &result)) {
        return result;
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    if (ce_kobj::SpinUntil(ce_kobj::kSpinBeforeSleep,
                           [&] { return TakeAny(objects, count, &result); })) {
        return result;
    }
    // One more entry: with instrument time that skips, the wait also sleeps on the clock's
    // epoch word, which a jump of the time changes; its deadline is in instrument time.
    std::array<futex_waitv, MAXIMUM_WAIT_OBJECTS + 1> entries{};
    ce_clock::BlockedWait blocked;
    std::uint32_t* epoch = ce_clock::InstrumentClock::EpochWord();
    const std::uint64_t instrumentDeadline =
        forever ? ce_clock::kNoDeadline : ce_clock::InstrumentClock::NowMs() + milliseconds;
    const DWORD entryCount = blocked.Active() ? count + 1 : count;
    // What a deadlock report says this thread waits on.
    std::string what;
    if (blocked.Active()) {
        if (count == 1) {
            const std::string kind = objects[0]->Kind();
            const bool vowel = std::string("aeiou").find(kind.front()) != std::string::npos;
            what = "WaitForSingleObject on " + std::string(vowel ? "an " : "a ") + kind;
        } else {
            what = "WaitForMultipleObjects on " + std::to_string(count) + " objects";
        }
    }
    // Counted as a waiter before the first look, so that a change after that look wakes us.
    for (DWORD i = 0; i < count; ++i) {
        Atomic(objects[i]->Words().waiters).fetch_add(1);
    }
    for (;;) {
        if (blocked.Active()) {
            entries[count].val = Atomic(*epoch).load();
            entries[count].uaddr = reinterpret_cast<std::uintptr_t>(epoch);
            entries[count].flags = FUTEX_32;
            entries[count].__reserved = 0;
            blocked.Look(instrumentDeadline, what.c_str());
        }
        for (DWORD i = 0; i < count; ++i) {
            SyncWords& words = objects[i]->Words();
            entries[i].val = Atomic(words.seq).load();
            entries[i].uaddr = reinterpret_cast<std::uintptr_t>(&words.seq);
            entries[i].flags = FUTEX_32 | (objects[i]->Shared() ? 0 : kFutexPrivate);
            entries[i].__reserved = 0;
        }
        if (TakeAny(objects, count, &result)) {
            break;
        }
        if (blocked.Active() ? ce_clock::InstrumentClock::NowMs() >= instrumentDeadline
                             : !forever && Passed(deadline)) {
            result = WAIT_TIMEOUT;
            break;
        }
        timespec until = deadline;
        if (blocked.Active() && !forever) {
            until = Deadline(static_cast<DWORD>(ce_clock::RealMsUntil(instrumentDeadline)));
        }
        blocked.Sleeping();
        long rc = syscall(SYS_futex_waitv, entries.data(), entryCount, 0,
                          forever ? nullptr : &until, CLOCK_MONOTONIC);
        if (rc < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            SetLastError(ERROR_GEN_FAILURE);
            result = WAIT_FAILED;
            break;
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        Atomic(objects[i]->Words().waiters).fetch_sub(1);
    }
    return result;
}

} // namespace
} // namespace ce_internal

using namespace ce_internal;

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // The instrument's system waits for any one object only.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<std::shared_ptr<WaitableObject>, MAXIMUM_WAIT_OBJECTS> objects;
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = LookupHandleAs<WaitableObject>(handles[i]);
        if (!objects[i]) {
            return WAIT_FAILED; // ERROR_INVALID_HANDLE
        }
    }
    return WaitAny(objects.data(), count, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
