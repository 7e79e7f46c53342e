// The state that the program supervisor, the restart logic and the connections that wait for
// the instrument to become idle share.
#pragma once

#include <condition_variable>
#include <mutex>

namespace instrument {

// Rules:
// - `lock` guards `stopping`, the supervisor's program table (ProgramSupervisor's *Locked
//   members) and the restart requests and relaunch registration of ResetControl; none of them
//   is read or written without it.
// - Every change that may end a wait (a program started or reaped, a restart answered or
//   done, stopping set) is followed by `changed.notify_all()`.
// - `stopping` is set once, when the instrument shuts down, and never cleared.
// - Whoever holds `lock` calls no driver and takes no other lock but the journal's and the
//   kernel-object table's (ce_reap); the device manager's lock is never taken under it.
struct RunState {
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;

    void Stop() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        changed.notify_all();
    }
};

} // namespace instrument
