// A dialog drawn as it stands into a PNG without a display, for a program that runs headless:
// the window front end's own widgets on Qt's offscreen platform, made for the picture and gone
// after it. No event loop runs, so the program's threads still wait only in the platform's
// waits (instrument time may skip) and the operator's answers still come from the instrument.
#include "window/model.h"
#include "window/qt/dialog_widget.h"
#include "window/qt/message_box.h"
#include "window/qt/qt_window_front_end.h"

#include <QApplication>
#include <QImage>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <cstdio>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace ce_internal::qt {
namespace {

// Qt's own notes (a runtime folder it lacks, fonts it falls back from) would mix into the
// console of a program that only wanted a picture: only its critical and fatal messages stay.
void QuietNotes(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

// Makes the application on the calling thread, on the offscreen platform, when there is none;
// whether the calling thread may use widgets (the application's own).
bool OffscreenApplication() {
    if (QCoreApplication::instance() == nullptr) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
        // The leak check at the process's end stops every thread to look at their stacks,
        // which fails once Qt's graphics libraries run in the process (the check ends the
        // program with a fatal error): the program's own allocations are checked now instead.
        __lsan_do_leak_check();
#endif
#endif
        qInstallMessageHandler(QuietNotes);
        static int argc = 3;
        static char arg0[] = "instrument";
        static char arg1[] = "-platform";
        static char arg2[] = "offscreen";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        new QApplication(argc, argv); // lives until the process ends
        UseInstrumentLook();
    }
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

bool DrawDialog(HWND dialog, const std::string& pngPath) {
    auto w = OwnWindow(dialog);
    if (!w || w->kind != WindowKind::Dialog || !w->IsTopLevel() || QtFrontEndInUse() ||
        !OffscreenApplication()) {
        return false;
    }
    bool saved = false;
    {
        DialogWidget widget(*w, w->queue);
        widget.FlushEdits();
        QImage image(widget.size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        widget.render(&image);
        saved = !image.isNull() && image.save(QString::fromStdString(pngPath), "PNG");
    }
    // The controls' widgets went with the dialog's.
    for (HWND child : w->children) {
        if (auto control = FindWindowState(child)) {
            control->view = nullptr;
        }
    }
    return saved;
}

bool DrawMessageBoxTo(LPCWSTR text, LPCWSTR caption, UINT type, const std::string& pngPath,
                      int* width, int* height) {
    if (QtFrontEndInUse() || !OffscreenApplication()) {
        return false;
    }
    const QImage image = DrawMessageBox(text, caption, type);
    *width = image.width();
    *height = image.height();
    return !image.isNull() && image.save(QString::fromStdString(pngPath), "PNG");
}

} // namespace ce_internal::qt
