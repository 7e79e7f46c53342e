// The event pump of the window front end: the model's message loop on the GUI thread runs
// inside the Qt event loop. A wake event posted from any thread, or the timer of the next due
// timer or task, lets the loop handle what is waiting on the GUI thread's queue.
#pragma once

#include "window/model.h"

#include <QEvent>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace ce_internal::qt {

inline const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x1CE);

// Made on the GUI thread, and lives there until the process ends.
class EventPump final : public QObject {
  public:
    // `wake` is called when work is left after a bounded round of handling.
    explicit EventPump(std::function<void(ThreadQueue&)> wake);

    // The queue that wake-ups and the timer handle: the GUI thread's dialogs' queue.
    void SetQueue(std::shared_ptr<ThreadQueue> queue);
    std::shared_ptr<ThreadQueue> Queue();

    // Any thread: posts a wake event unless one is on its way.
    void PostWake();
    // The model's message loop on the GUI thread: handles the queue and Qt's events until done.
    void RunLoop(ThreadQueue& queue, const std::function<bool()>& done);

    bool event(QEvent* e) override;

  private:
    void OnWake();
    // Handles what is waiting (a bounded number, so that Qt's own events keep flowing), then
    // sets the timer for the next due timer or task.
    void Pump(ThreadQueue& queue);

    std::function<void(ThreadQueue&)> wake_;
    QTimer* timer_ = nullptr;
    std::atomic<bool> wakePending_{false};
    bool waiting_ = false; // RunLoop waits for Qt's events
    std::mutex queueLock_;
    std::shared_ptr<ThreadQueue> queue_;
};

} // namespace ce_internal::qt
