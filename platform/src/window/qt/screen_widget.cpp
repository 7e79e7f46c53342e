/*
 * Stands in for the instrument's display: one fixed-size top-level window with a plain background,
 * made once by Screen() and kept until the process ends.
 */
#include "window/qt/screen_widget.h"

#include "ce/window.h"

#include <QCloseEvent>
#include <QPalette>
#include <QString>

#include <algorithm>

namespace ce_internal::qt {

ScreenWidget::ScreenWidget() : QWidget(nullptr, Qt::Window) {
    // At least 1 in each direction, even when the metric is 0.
    int width = std::max(1, GetSystemMetrics(SM_CXSCREEN));
    int height = std::max(1, GetSystemMetrics(SM_CYSCREEN));
    setFixedSize(width, height);
    setWindowTitle(QStringLiteral("Instrument screen %1 x %2").arg(width).arg(height));
    QPalette desktop = palette();
    desktop.setColor(QPalette::Window, QColor(0x3A, 0x6E, 0xA5));
    setPalette(desktop);
    setAutoFillBackground(true);
    setAttribute(Qt::WA_DeleteOnClose, false);
}

QRect ScreenWidget::Place(const QRect& r) const {
    QRect placed = r;
    // The clamp to 0 comes last, so an oversized window keeps its left edge: on a screen 800 wide,
    // left 700 with width 200 becomes 600, while width 900 gives 0.
    placed.moveLeft(std::max(0, std::min(r.left(), width() - r.width())));
    placed.moveTop(std::max(0, std::min(r.top(), height() - r.height())));
    return placed;
}

void ScreenWidget::Showing() {
    if (!isVisible()) {
        show();
    }
}

void ScreenWidget::closeEvent(QCloseEvent* e) {
    // Ignoring the event keeps the screen open.
    e->ignore();
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible()) {
            child->close();
        }
    }
}

ScreenWidget& Screen() {
    static ScreenWidget* screen = new ScreenWidget; // lives until the process ends
    return *screen;
}

} // namespace ce_internal::qt
