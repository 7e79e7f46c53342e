#include "window/qt/event_pump.h"

#include "core/clock.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace ce_internal::qt {

EventPump::EventPump(std::function<void(ThreadQueue&)> wake) : wake_(std::move(wake)) {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { OnWake(); });
}

void EventPump::SetQueue(std::shared_ptr<ThreadQueue> queue) {
    std::lock_guard guard(queueLock_);
    queue_ = std::move(queue);
}

std::shared_ptr<ThreadQueue> EventPump::Queue() {
    std::lock_guard guard(queueLock_);
    return queue_;
}

void EventPump::PostWake() {
    if (!wakePending_.exchange(true)) {
        QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
    }
}

void EventPump::RunLoop(ThreadQueue& queue, const std::function<bool()>& done) {
    while (!done()) {
        Pump(queue);
        // Handling a message may have met the condition; waiting now could block with nothing left
        // to end the wait.
        if (done()) {
            break;
        }
        waiting_ = true;
        SetIdle(queue, true);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        SetIdle(queue, false);
        waiting_ = false;
    }
}

bool EventPump::event(QEvent* e) {
    if (e->type() == kWakeEvent) {
        OnWake();
        return true;
    }
    return QObject::event(e);
}

void EventPump::OnWake() {
    // Cleared before the queue is handled, so that a post arriving during Pump sends a new event
    // instead of being lost.
    wakePending_.store(false);
    std::shared_ptr<ThreadQueue> queue = Queue();
    if (!queue) {
        return;
    }
    SetIdle(*queue, false);
    Pump(*queue);
    // True when this runs inside RunLoop's processEvents: the queue counts as idle again until
    // that call returns.
    if (waiting_) {
        SetIdle(*queue, true);
    }
}

void EventPump::Pump(ThreadQueue& queue) {
    for (int n = 0; n < 500 && DispatchOne(queue); ++n) {
    }
    if (HasWork(queue)) {
        wake_(queue);
    }
    std::optional<std::uint64_t> due = NextDue(queue);
    Clock& clock = CurrentClock();
    if (!due || clock.IsManual()) {
        timer_->stop(); // a manual clock wakes the loop itself
        return;
    }
    std::uint64_t now = clock.NowMs();
    // Due at 1500 with the clock at 1200 gives 300 ms. An overdue time gives 0, since the unsigned
    // difference would wrap, and the cap keeps the value within int.
    timer_->start(
        static_cast<int>(std::min<std::uint64_t>(*due > now ? *due - now : 0, 0x7FFFFFFF)));
}

} // namespace ce_internal::qt
