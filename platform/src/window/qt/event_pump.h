// The GUI thread's receiver of wake-ups: the model's message loop on that thread runs inside
// the Qt event loop, and a posted wake event lets it handle what other threads queued.
#pragma once

#include <QEvent>
#include <QObject>

#include <functional>

namespace ce_internal::qt {

inline const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x1CE);

// Runs `onWake` on its thread for each kWakeEvent posted to it.
class Pumper final : public QObject {
  public:
    explicit Pumper(std::function<void()> onWake);
    bool event(QEvent* e) override;

  private:
    std::function<void()> onWake_;
};

} // namespace ce_internal::qt
