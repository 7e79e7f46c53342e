// The window front end: each dialog of the model as a DialogWidget, message boxes as Qt
// message boxes. The thread that first uses it becomes the GUI thread; the model's message
// loop on that thread runs inside the Qt event loop (EventPump), and posts from other threads
// wake it.
#include "window/qt/qt_window_front_end.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "window/model.h"
#include "window/qt/dialog_widget.h"
#include "window/qt/display_probe.h"
#include "window/qt/event_pump.h"
#include "window/qt/message_box.h"
#include "window/qt/qt_convert.h"
#include "window/view.h"
#include "window/window_module.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ce_internal::qt {
namespace {

class QtFrontEnd final : public WindowFrontEnd {
  public:
    const char* Name() const override { return "window"; }

    FontUnits MeasureFont(const std::u16string& face, int points, int dpi) override {
        // Qt's font measuring is kept to the GUI thread; other threads get the base class's
        // figures.
        if (!OnGuiThread()) {
            return WindowFrontEnd::MeasureFont(face, points, dpi);
        }
        // A point is 1/72 inch, so 12 points at 96 dpi make 16 pixels.
        int em = std::max(1, MulDivRound(points, dpi, 72));
        QFont font = TemplateFont(face, em);
        int baseX = std::max(1, static_cast<int>(AverageLetterWidth(font) + 0.5));
        int baseY = std::max(1, QFontMetrics(font).height());
        return {em, baseX, baseY};
    }

    void Created(Window& dialog) override {
        // A dialog created on another thread gets no widget here.
        if (!OnGuiThread() || !dialog.IsTopLevel()) {
            return;
        }
        // From here on, wake events and the timer handle this dialog's queue. pump_ is set,
        // because OnGuiThread has completed StartApplication.
        pump_.load()->SetQueue(dialog.queue);
        auto* widget = new DialogWidget(dialog, dialog.queue);
        dialog.view = widget;
    }

    void Changed(Window& w, unsigned changes) override {
        if (!Mine(w)) {
            return;
        }
        if (w.kind == WindowKind::Dialog) {
            if (auto* d = static_cast<DialogWidget*>(w.view)) {
                d->ApplyDialog(w, changes);
            }
        } else if (auto parent = FindWindowState(w.parent); parent && parent->view != nullptr) {
            static_cast<DialogWidget*>(parent->view)->ApplyControl(w, changes);
        }
    }

    void Destroying(Window& w) override {
        // A control needs a view of its own too, or its removal never reaches the parent's widget.
        if (!Mine(w) || w.view == nullptr) {
            return;
        }
        if (w.kind == WindowKind::Dialog) {
            // Never inside one of the widget's own handlers: input only posts to the model.
            delete static_cast<DialogWidget*>(w.view);
        } else if (auto parent = FindWindowState(w.parent); parent && parent->view != nullptr) {
            static_cast<DialogWidget*>(parent->view)->RemoveControl(w.hwnd);
        }
        // Cleared so that later calls for this window find no widget rather than a deleted one.
        w.view = nullptr;
    }

    void WaitingForRestart(Window* dialog) override {
        if (dialog != nullptr && Mine(*dialog) && dialog->view != nullptr) {
            // Flushed first, so that the events processed next can paint the final text.
            static_cast<DialogWidget*>(dialog->view)->FlushEdits();
            QCoreApplication::processEvents(); // the last state stays on the screen
        }
    }

    // Asking may itself make the caller the GUI thread, since OnGuiThread starts the application.
    bool DrivesLoop() const override { return OnGuiThread(); }

    void RunLoop(ThreadQueue& queue, const std::function<bool()>& done) override {
        pump_.load()->RunLoop(queue, done);
    }

    void Wake(ThreadQueue& queue) override {
        EventPump* pump = pump_.load();
        // Before the application has started there is nothing to wake, and queues of other threads
        // are not the pump's to handle.
        if (pump == nullptr || queue.threadId != guiThreadId_.load()) {
            return;
        }
        pump->PostWake();
    }

    // A result of false means that no box was shown and `answer` was left untouched.
    bool AskMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int& answer) override {
        if (OnGuiThread()) {
            answer = ShowMessageBox(text, caption, type);
            return true;
        }
        // From another thread: only while the GUI thread handles events.
        EventPump* pump = pump_.load();
        std::shared_ptr<ThreadQueue> gui = pump != nullptr ? pump->Queue() : nullptr;
        // Without this check the blocking call below could wait forever on a GUI thread that
        // handles no events.
        if (pump == nullptr || !gui || !IsPumping(*gui)) {
            return false;
        }
        std::u16string t = text;
        std::u16string c = caption;
        // The call returns after the GUI thread has run the lambda, so capturing locals and
        // `answer` by reference holds. On the GUI thread itself it would deadlock, which is why
        // that case is answered directly above.
        QMetaObject::invokeMethod(
            pump, [&] { answer = ShowMessageBox(t.c_str(), c.c_str(), type); },
            Qt::BlockingQueuedConnection);
        return true;
    }

    // Makes the application on the calling thread when there is none; whether the calling
    // thread is the GUI thread.
    bool OnGuiThread() const {
        // Threads arriving during the start wait in call_once, so guiThreadId_ is set by the time
        // it is compared.
        std::call_once(started_, [this] { const_cast<QtFrontEnd*>(this)->StartApplication(); });
        return GetCurrentThreadId() == guiThreadId_.load();
    }

    void Flush(Window& dialog) {
        if (Mine(dialog) && dialog.view != nullptr) {
            static_cast<DialogWidget*>(dialog.view)->FlushEdits();
        }
        QCoreApplication::processEvents();
    }

  private:
    // Testing pump_ first matters: it is stored last in StartApplication, so a non-null pump means
    // the thread id is valid.
    bool Mine(const Window& w) const {
        return pump_.load() != nullptr && w.queue->threadId == guiThreadId_.load();
    }

    void StartApplication() {
        static int argc = 3;
        static char arg0[] = "instrument";
        static char arg1[] = "-platform";
        static char arg2[] = "xcb";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        if (std::getenv("QT_QPA_PLATFORM") != nullptr) {
            argc = 1; // the given platform
        }
        app_ = new QApplication(argc, argv);
        ReleaseDisplayProbe();
        UseInstrumentLook();
        QApplication::setQuitOnLastWindowClosed(false);
        auto* pump = new EventPump([this](ThreadQueue& queue) { Wake(queue); });
        guiThreadId_.store(GetCurrentThreadId());
        pump_.store(pump);
    }

    QApplication* app_ = nullptr;
    mutable std::once_flag started_;
    std::atomic<EventPump*> pump_{nullptr};
    std::atomic<DWORD> guiThreadId_{0};
};

QtFrontEnd* theFrontEnd = nullptr;

} // namespace

void UseInstrumentLook() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());
}

WindowFrontEnd* MakeQtFrontEnd() {
    // A platform named in the environment skips the probe, since it may need no X display, as with
    // offscreen. Null reports that no front end was made.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && !DisplayReachable()) {
        return nullptr;
    }
    theFrontEnd = new QtFrontEnd; // lives until the process ends
    return theFrontEnd;
}

bool QtFrontEndInUse() {
    return theFrontEnd != nullptr && &ActiveFrontEnd() == theFrontEnd;
}

// Needs an earlier successful MakeQtFrontEnd, as the pointer is null until then.
void FlushDialog(Window& dialog) {
    theFrontEnd->Flush(dialog);
}

} // namespace ce_internal::qt

// The module's one entry point (window/window_module.h).
extern "C" __attribute__((visibility("default"))) const ce_internal::WindowModule*
CeWindowModule() {
    static const ce_internal::WindowModule module = {
        ce_internal::kWindowModuleVersion, sizeof(ce_internal::Window),
        ce_internal::qt::MakeQtFrontEnd,   ce_internal::qt::GrabWindow,
        ce_internal::qt::GrabScreen,       ce_internal::qt::DescribeDialog,
        ce_internal::qt::DrawDialog,       ce_internal::qt::DrawMessageBoxTo,
    };
    return &module;
}
