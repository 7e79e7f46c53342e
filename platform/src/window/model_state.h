// The window model's shared state, for the files that make up the model: the table of windows
// and the list of thread queues under one lock, with the helpers that read the queues while
// that lock is held.
#pragma once

#include "window/model.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ce_internal {

struct Model {
    std::mutex lock;
    std::condition_variable idleChanged; // a queue became idle or stopped for good
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    std::vector<std::weak_ptr<ThreadQueue>> queues;
    std::uint64_t order = 0; // of timers and tasks that fall due at the same time
};

// The process's one model, shared by all its threads.
Model& SharedModel();

// Gives a new window its handle (a message receiver posting to the window's queue) and enters
// it in the table of windows.
HWND RegisterWindow(const std::shared_ptr<Window>& window);

// The calling thread's queue when it has one (no queue is made).
ThreadQueue* ExistingCurrentQueue();

// With the model's lock held:
// Whether the queue's thread runs a message loop and has not stopped for good.
bool Pumping(const ThreadQueue& q);
// The clock time of the queue's next timer or task.
std::optional<std::uint64_t> NextDueLocked(const ThreadQueue& q);
// Whether the queue has a posted message or something due at `now`.
bool HasWorkLocked(const ThreadQueue& q, std::uint64_t now);
// The queues whose threads still exist; forgets the others.
std::vector<std::shared_ptr<ThreadQueue>> LiveQueuesLocked(Model& m);

} // namespace ce_internal
