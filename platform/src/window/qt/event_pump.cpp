#include "window/qt/event_pump.h"

#include <utility>

namespace ce_internal::qt {

Pumper::Pumper(std::function<void()> onWake) : onWake_(std::move(onWake)) {}

bool Pumper::event(QEvent* e) {
    if (e->type() == kWakeEvent) {
        onWake_();
        return true;
    }
    return QObject::event(e);
}

} // namespace ce_internal::qt
