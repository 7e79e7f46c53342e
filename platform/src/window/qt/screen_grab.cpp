// Pictures of what the window front end shows, as PNG files, and the geometry of a dialog.
#include "window/model.h"
#include "window/qt/dialog_widget.h"
#include "window/qt/qt_window_front_end.h"
#include "window/qt/screen_widget.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QString>

namespace ce_internal::qt {
namespace {

// Finds the widget for a dialog handle, or null when OwnWindow finds nothing, the window has no
// view or is no dialog, or another front end is in use. These checks are what make the static_cast
// valid. FlushDialog comes first, so that callers grab or describe the model's present state.
DialogWidget* ShownDialog(HWND window) {
    auto w = OwnWindow(window);
    if (!w || !QtFrontEndInUse() || w->view == nullptr || w->kind != WindowKind::Dialog) {
        return nullptr;
    }
    FlushDialog(*w);
    return static_cast<DialogWidget*>(w->view);
}

} // namespace

bool GrabWindow(HWND window, const std::string& pngPath) {
    DialogWidget* widget = ShownDialog(window);
    return widget != nullptr && widget->grab().save(QString::fromStdString(pngPath), "PNG");
}

bool GrabScreen(const std::string& pngPath) {
    if (!QtFrontEndInUse()) {
        return false;
    }
    // Works off pending Qt events, so that changes already posted show in the picture.
    QCoreApplication::processEvents();
    return Screen().grab().save(QString::fromStdString(pngPath), "PNG");
}

std::string DescribeDialog(HWND dialog) {
    DialogWidget* widget = ShownDialog(dialog);
    return widget != nullptr ? widget->Describe().dump() : std::string();
}

} // namespace ce_internal::qt
