// The window model's message queues, one per thread that owns windows: posted messages, timers
// and front-end tasks in the order they fall due, the message loops that handle them, and the
// public timer functions.
#include "window/model.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "core/clock.h"
#include "core/message_sink.h"
#include "core/text_convert.h"
#include "instrument/link/instrument_clock.h"
#include "window/model_state.h"
#include "window/view.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace ce_internal {
namespace {

// How long a message loop's wait sleeps at most while instrument time may skip.
constexpr std::uint64_t kSliceMs = 2;

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
};
thread_local QueueHolder currentQueue;

// Blocks until there may be work: a posted message, a due timer or task, or a wake.
void WaitForWork(ThreadQueue& q) {
    Model& m = SharedModel();
    Clock& clock = CurrentClock();
    std::unique_lock lock(m.lock);
    // With instrument time that skips, the wait counts as one of the instrument's; it looks
    // again every few ms (a jump of the time does not notify the queue).
    ce_clock::BlockedWait blocked;
    auto due = NextDueLocked(q);
    blocked.Look(due ? *due : ce_clock::kNoDeadline, "its message queue");
    std::uint64_t now = clock.NowMs();
    if (HasWorkLocked(q, now)) {
        return;
    }
    q.idle = true;
    m.idleChanged.notify_all();
    blocked.Sleeping();
    if (blocked.Active() && !clock.IsManual()) {
        q.cv.wait_for(lock, std::chrono::milliseconds(due ? ce_clock::RealMsUntil(*due, kSliceMs)
                                                          : kSliceMs));
    } else if (due && !clock.IsManual()) {
        q.cv.wait_for(lock, std::chrono::milliseconds(*due - now));
    } else {
        q.cv.wait(lock);
    }
    q.idle = false;
}

void Deliver(const PostedMessage& message) {
    auto window = FindWindowState(message.hwnd);
    if (window) {
        SendTo(window, message.message, message.wParam, message.lParam);
    }
}

} // namespace

ThreadQueue* ExistingCurrentQueue() {
    return currentQueue.queue.get();
}

bool Pumping(const ThreadQueue& q) {
    return q.loopDepth > 0 && !q.parked;
}

std::optional<std::uint64_t> NextDueLocked(const ThreadQueue& q) {
    std::optional<std::uint64_t> due;
    for (const auto& t : q.timers) {
        if (!due || t.due < *due) {
            due = t.due;
        }
    }
    for (const auto& t : q.tasks) {
        if (!due || t.due < *due) {
            due = t.due;
        }
    }
    return due;
}

bool HasWorkLocked(const ThreadQueue& q, std::uint64_t now) {
    if (!q.posted.empty()) {
        return true;
    }
    auto due = NextDueLocked(q);
    return due && *due <= now;
}

std::vector<std::shared_ptr<ThreadQueue>> LiveQueuesLocked(Model& m) {
    std::vector<std::shared_ptr<ThreadQueue>> live;
    auto out = m.queues.begin();
    for (auto& weak : m.queues) {
        if (auto q = weak.lock()) {
            live.push_back(q);
            *out++ = weak;
        }
    }
    m.queues.erase(out, m.queues.end());
    return live;
}

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!currentQueue.queue) {
        auto q = std::make_shared<ThreadQueue>();
        q->threadId = GetCurrentThreadId();
        Model& m = SharedModel();
        std::lock_guard guard(m.lock);
        m.queues.push_back(q);
        currentQueue.queue = std::move(q);
    }
    return currentQueue.queue;
}

// ---- Queues and loops ----

void PostTask(const std::shared_ptr<ThreadQueue>& queue, std::uint64_t delayMs,
              std::function<void()> run) {
    Model& m = SharedModel();
    {
        std::lock_guard guard(m.lock);
        queue->tasks.push_back({CurrentClock().NowMs() + delayMs, ++m.order, std::move(run)});
        ce_clock::InstrumentClock::NoteActivity();
        queue->cv.notify_all();
    }
    ActiveFrontEnd().Wake(*queue);
}

bool DispatchOne(ThreadQueue& q) {
    Model& m = SharedModel();
    std::unique_lock lock(m.lock);
    if (!q.posted.empty()) {
        PostedMessage message = q.posted.front();
        q.posted.pop_front();
        lock.unlock();
        Deliver(message);
        return true;
    }
    std::uint64_t now = CurrentClock().NowMs();
    // Timers and tasks in the order they fall due; WM_TIMER only when nothing is posted.
    ThreadQueue::Timer* timer = nullptr;
    for (auto& t : q.timers) {
        if (t.due <= now && (timer == nullptr || t.due < timer->due ||
                             (t.due == timer->due && t.order < timer->order))) {
            timer = &t;
        }
    }
    auto task = q.tasks.end();
    for (auto it = q.tasks.begin(); it != q.tasks.end(); ++it) {
        if (it->due <= now && (task == q.tasks.end() || it->due < task->due ||
                               (it->due == task->due && it->order < task->order))) {
            task = it;
        }
    }
    bool taskFirst =
        task != q.tasks.end() && (timer == nullptr || task->due < timer->due ||
                                  (task->due == timer->due && task->order < timer->order));
    if (taskFirst) {
        std::function<void()> run = std::move(task->run);
        q.tasks.erase(task);
        lock.unlock();
        run();
        return true;
    }
    if (timer != nullptr) {
        PostedMessage message{timer->hwnd, WM_TIMER, timer->id, 0};
        timer->due = now + timer->interval;
        timer->order = ++m.order;
        lock.unlock();
        Deliver(message);
        return true;
    }
    return false;
}

std::optional<std::uint64_t> NextDue(ThreadQueue& queue) {
    std::lock_guard guard(SharedModel().lock);
    return NextDueLocked(queue);
}

bool HasWork(ThreadQueue& queue) {
    std::lock_guard guard(SharedModel().lock);
    return HasWorkLocked(queue, CurrentClock().NowMs());
}

void SetIdle(ThreadQueue& queue, bool idle) {
    Model& m = SharedModel();
    std::lock_guard guard(m.lock);
    queue.idle = idle;
    if (idle) {
        m.idleChanged.notify_all();
    }
}

bool IsPumping(ThreadQueue& queue) {
    std::lock_guard guard(SharedModel().lock);
    return Pumping(queue);
}

void Wake(ThreadQueue& queue) {
    {
        std::lock_guard guard(SharedModel().lock);
        ce_clock::InstrumentClock::NoteActivity();
        queue.cv.notify_all();
    }
    ActiveFrontEnd().Wake(queue);
}

INT_PTR RunModalLoop(HWND hwnd) {
    auto dialog = OwnWindow(hwnd);
    if (!dialog) {
        return -1;
    }
    Model& m = SharedModel();
    std::shared_ptr<ThreadQueue> q = dialog->queue;
    dialog->modal = true;
    {
        std::lock_guard guard(m.lock);
        ++q->loopDepth;
    }
    auto done = [&dialog] { return dialog->ended; };
    WindowFrontEnd& frontEnd = ActiveFrontEnd();
    if (frontEnd.DrivesLoop()) {
        frontEnd.RunLoop(*q, done);
    } else {
        while (!done()) {
            if (!DispatchOne(*q)) {
                WaitForWork(*q);
            }
        }
    }
    {
        std::lock_guard guard(m.lock);
        --q->loopDepth;
        m.idleChanged.notify_all();
    }
    dialog->modal = false;
    JournalEntry({{"kind", "dialog_end"},
                  {"caption", ToUtf8(dialog->text)},
                  {"result", static_cast<std::int64_t>(dialog->result)}});
    return dialog->result;
}

// ---- Idle message loops ----

// A hook for tests (ce_testing/window_model.h).
bool WaitForIdleLoop(std::uint32_t threadId, std::chrono::milliseconds timeout) {
    Model& m = SharedModel();
    std::unique_lock lock(m.lock);
    return m.idleChanged.wait_for(lock, timeout, [&] {
        for (const auto& q : LiveQueuesLocked(m)) {
            if (q->threadId == threadId) {
                return Pumping(*q) && q->idle && !HasWorkLocked(*q, CurrentClock().NowMs());
            }
        }
        return false;
    });
}

} // namespace ce_internal

using namespace ce_internal;

// ---- Public timer functions ----

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    if (proc != nullptr || id == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto window = OwnWindow(hwnd);
    if (!window) {
        return 0;
    }
    elapse = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, 0x7FFFFFFFu);
    Model& m = SharedModel();
    {
        std::lock_guard guard(m.lock);
        std::uint64_t due = CurrentClock().NowMs() + elapse;
        ThreadQueue& q = *window->queue;
        auto it = std::find_if(q.timers.begin(), q.timers.end(),
                               [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
        if (it != q.timers.end()) {
            it->interval = elapse;
            it->due = due;
            it->order = ++m.order;
        } else {
            q.timers.push_back({hwnd, id, elapse, due, ++m.order});
        }
    }
    SetLastError(0);
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    Model& m = SharedModel();
    std::lock_guard guard(m.lock);
    ThreadQueue& q = *window->queue;
    auto removed =
        std::erase_if(q.timers, [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
    if (removed == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
