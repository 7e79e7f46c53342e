// Pictures of what the window front end shows, as PNG files.
#include "ce_testing/window_grab.h"

#include "window/model.h"
#include "window/qt/dialog_widget.h"
#include "window/qt/qt_window_front_end.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>

namespace ce_internal {

bool GrabWindowToFile(HWND window, const std::string& pngPath) {
    auto w = OwnWindow(window);
    if (!w || !qt::QtFrontEndInUse() || w->view == nullptr || w->kind != WindowKind::Dialog) {
        return false;
    }
    qt::FlushDialog(*w);
    auto* widget = static_cast<qt::DialogWidget*>(w->view);
    return widget->grab().save(QString::fromStdString(pngPath), "PNG");
}

bool GrabScreenToFile(const std::string& pngPath) {
    if (!qt::QtFrontEndInUse()) {
        return false;
    }
    QCoreApplication::processEvents();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr && screen->grabWindow(0).save(QString::fromStdString(pngPath), "PNG");
}

} // namespace ce_internal
