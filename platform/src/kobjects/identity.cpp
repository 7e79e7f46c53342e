#include "kobjects/identity.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace ce_internal {
namespace {

std::atomic<int> cachedPid{0};
thread_local int cachedTid = 0;

void AfterFork() {
    // Runs in the child's only thread, which is the one that forked.
    cachedPid.store(0, std::memory_order_relaxed);
    cachedTid = 0;
}

void RegisterForkHandler() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, AfterFork); });
}

} // namespace

int CurrentPid() {
    int pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        RegisterForkHandler();
        pid = static_cast<int>(getpid());
        // Threads that race here store the same value, so relaxed order is enough.
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int CurrentTid() {
    if (cachedTid == 0) {
        RegisterForkHandler();
        cachedTid = static_cast<int>(gettid());
    }
    return cachedTid;
}

} // namespace ce_internal
