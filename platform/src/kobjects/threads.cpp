// Threads. A thread's state is shared by its handles and the running thread, so that neither
// a closed handle nor a "terminated" thread ever leaves the other with freed memory. The
// platform cannot end a thread safely: TerminateThread marks it ended and lets it run on.
#include "kobjects/identity.h"
#include "kobjects/objects.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "instrument/link/instrument_clock.h"

#include <atomic>
#include <new>
#include <pthread.h>

namespace ce_internal {
namespace {

using ce_kobj::Atomic;

struct ThreadState {
    SyncWords words{}; // signalled: ended; value: exit code
    std::atomic<bool> ended{false};
    std::atomic<std::uint32_t> suspendCount{0};
    std::atomic<std::uint32_t> tid{0};
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
};

// Only the first end counts: the thread's own return, or TerminateThread.
void Finish(ThreadState& state, DWORD exitCode) {
    if (state.ended.exchange(true)) {
        return;
    }
    Atomic(state.words.value).store(exitCode);
    Atomic(state.words.signalled).store(1);
    ce_kobj::Signal(state.words, false);
}

class ThreadObject final : public WaitableObject {
  public:
    explicit ThreadObject(std::shared_ptr<ThreadState> state)
        : WaitableObject(WaitKind::Ended, &state->words, false, false), state_(std::move(state)) {}
    const char* Kind() const override { return "thread"; }
    ThreadState& State() const { return *state_; }

  private:
    std::shared_ptr<ThreadState> state_;
};

// A thread counts as ended once the host thread's exit cleanup has run: its C++ thread_local
// destructors and a first round of pthread-key destructors, where libraries free their
// per-thread state (libcrypto its error queue). A waiter that sees the end may end the process
// at once, and state left then would be lost, as the library's exit handler drops what threads
// still running have registered. The end is signalled from a key destructor that puts itself
// back once, so that it runs in the second round.
struct PendingEnd {
    std::shared_ptr<ThreadState> state;
    DWORD exitCode = 0;
    bool deferred = false;
};

void EndAtThreadExit(void* value);

struct EndKey {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, EndAtThreadExit) == 0;
};

const EndKey& TheEndKey() {
    static const EndKey endKey;
    return endKey;
}

void EndAtThreadExit(void* value) {
    auto* pending = static_cast<PendingEnd*>(value);
    if (!pending->deferred) {
        pending->deferred = true;
        if (pthread_setspecific(TheEndKey().key, pending) == 0) {
            return;
        }
    }
    Finish(*pending->state, pending->exitCode);
    delete pending;
}

// Ends the thread after its exit cleanup, or at once where that cannot be arranged.
void EndAfterExitCleanup(std::shared_ptr<ThreadState> state, DWORD exitCode) {
    const EndKey& endKey = TheEndKey();
    auto* pending = endKey.made ? new (std::nothrow) PendingEnd{state, exitCode} : nullptr;
    if (pending == nullptr || pthread_setspecific(endKey.key, pending) != 0) {
        delete pending;
        Finish(*state, exitCode);
    }
}

void* ThreadMain(void* parameter) {
    std::shared_ptr<ThreadState> state =
        std::move(*static_cast<std::shared_ptr<ThreadState>*>(parameter));
    delete static_cast<std::shared_ptr<ThreadState>*>(parameter);
    state->tid.store(static_cast<std::uint32_t>(CurrentTid()));
    state->tid.notify_all();
    for (std::uint32_t count = state->suspendCount.load(); count != 0;
         count = state->suspendCount.load()) {
        state->suspendCount.wait(count);
    }
    // A thread terminated before it ever ran has nothing to run.
    if (!state->ended.load()) {
        DWORD exitCode = state->start(state->parameter);
        // Mutexes it still holds are abandoned before anyone can see it ended.
        AbandonOwnedMutexes();
        EndAfterExitCleanup(std::move(state), exitCode);
    }
    return nullptr;
}

} // namespace
} // namespace ce_internal

using namespace ce_internal;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, DWORD stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
    (void)security;
    (void)stackSize; // threads get the host's default stack
    if (start == nullptr ||
        (flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->start = start;
    state->parameter = parameter;
    state->suspendCount.store((flags & CREATE_SUSPENDED) != 0 ? 1 : 0);
    auto* forThread = new std::shared_ptr<ThreadState>(state);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ThreadMain, forThread) != 0) {
        delete forThread;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_detach(thread);
    ce_clock::InstrumentClock::NoteActivity(); // one more thread may run
    if (threadId != nullptr) {
        for (std::uint32_t tid = state->tid.load(); tid == 0; tid = state->tid.load()) {
            state->tid.wait(0);
        }
        *threadId = state->tid.load();
    }
    HANDLE handle = AddHandle(std::make_shared<ThreadObject>(state));
    SetLastError(0);
    return handle;
}

DWORD ResumeThread(HANDLE thread) {
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        return 0xFFFFFFFFu;
    }
    std::atomic<std::uint32_t>& count = object->State().suspendCount;
    std::uint32_t previous = count.load();
    while (previous != 0 && !count.compare_exchange_weak(previous, previous - 1)) {
    }
    if (previous == 1) {
        count.notify_all();
    }
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SyncWords& words = object->Words();
    *exitCode = Atomic(words.signalled).load() != 0 ? Atomic(words.value).load() : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto object = LookupHandleAs<ThreadObject>(thread);
    if (!object) {
        return FALSE;
    }
    ThreadState& state = object->State();
    Finish(state, exitCode);
    // One that never ran is let start, to find it has ended and leave at once.
    if (state.suspendCount.exchange(0) != 0) {
        state.suspendCount.notify_all();
    }
    return TRUE;
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(CurrentTid());
}
