// The window front end: each dialog of the model as a frameless top-level widget with the
// instrument's own caption bar (caption text, icon, the caption's OK button), its controls as
// child widgets at their pixel positions, and message boxes with their icons. The thread that
// first uses it becomes the GUI thread; the model's message loop on that thread runs inside
// the Qt event loop, and posts from other threads wake it.
#include "window/qt/qt_front_end.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "window/clock.h"
#include "window/model.h"
#include "window/resources.h"
#include "window/view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTextCursor>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#ifdef CEPLATFORM_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace ce_internal {
namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x1CE);

QString ToQ(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Edit text for the widget: line ends "\r\n" become "\n" (every "\r" goes, so that pieces
// convert the same as the whole).
QString EditText(const std::u16string& text, std::size_t from = 0) {
    QString out;
    out.reserve(static_cast<qsizetype>(text.size() - from));
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] != u'\r') {
            out.append(QChar(text[i]));
        }
    }
    return out;
}

int WidgetPosition(const std::u16string& text, std::size_t index) {
    int position = 0;
    for (std::size_t i = 0; i < index && i < text.size(); ++i) {
        position += text[i] != u'\r' ? 1 : 0;
    }
    return position;
}

// A template's font at a pixel size; where the face itself is missing, a condensed
// sans-serif stands in (the instrument's dialog font is narrower than the usual faces).
QFont TemplateFont(const std::u16string& face, int pixels) {
    QFont font;
    font.setFamilies({ToQ(face), QStringLiteral("DejaVu Sans Condensed"),
                      QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Liberation Sans")});
    font.setPixelSize(std::max(1, pixels));
    return font;
}

QFont DialogFont(const Window& w, bool bold = false) {
    QFont font = TemplateFont(w.fontFace, w.fontPixels);
    font.setBold(bold);
    return font;
}

QRect RectOf(const RECT& r) {
    return QRect(r.left, r.top, std::max<LONG>(0, r.right - r.left),
                 std::max<LONG>(0, r.bottom - r.top));
}

QPixmap IconPixmap(HICON icon) {
    const IconResource* resource = IconOf(icon);
    if (resource == nullptr) {
        return {};
    }
    QImage image(resource->width, resource->height, QImage::Format_ARGB32);
    for (int y = 0; y < resource->height; ++y) {
        for (int x = 0; x < resource->width; ++x) {
            image.setPixel(x, y, resource->pixels[y * resource->width + x]);
        }
    }
    return QPixmap::fromImage(image);
}

// Presses on the operator's behalf go through the window's queue, like input does.
void PostToModel(const std::shared_ptr<ThreadQueue>& queue, std::function<void()> run) {
    PostTask(queue, 0, std::move(run));
}

class QtFrontEnd;

class EditWidget final : public QPlainTextEdit {
  public:
    explicit EditWidget(QWidget* parent) : QPlainTextEdit(parent) {}
    std::u16string shown; // the model text the widget shows
};

// A dialog: frame, caption bar and client area with the controls.
class DialogWidget final : public QWidget {
  public:
    DialogWidget(Window& dialog, std::shared_ptr<ThreadQueue> queue)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), hwnd_(dialog.hwnd),
          queue_(std::move(queue)) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        setFocusPolicy(Qt::NoFocus);
        client_ = new QWidget(this);
        client_->setAutoFillBackground(true);
        frame_ = dialog.frame;
        caption_ = dialog.caption;
        captionOk_ = (dialog.exStyle & WS_EX_CAPTIONOKBTN) != 0;
        captionFont_ = DialogFont(dialog, true);
        captionFont_.setPixelSize(std::max(8, caption_ * 55 / 100));
        for (HWND child : dialog.children) {
            if (auto control = FindWindowState(child)) {
                AddControl(*control);
            }
        }
        ApplyDialog(dialog, ~0u);
    }

    void ApplyDialog(Window& w, unsigned changes) {
        if ((changes & kChangeText) != 0) {
            caption = ToQ(w.text);
            setWindowTitle(caption);
            update();
        }
        if ((changes & kChangeIcon) != 0) {
            smallIcon_ = IconPixmap(w.smallIcon != nullptr ? w.smallIcon : w.bigIcon);
            QPixmap big = IconPixmap(w.bigIcon != nullptr ? w.bigIcon : w.smallIcon);
            setWindowIcon(big.isNull() ? QIcon() : QIcon(big));
            update();
        }
        if ((changes & (kChangeGeometry | kChangeVisible)) != 0) {
            QRect r = RectOf(w.rect);
            bool hasSize = r.width() > 0 && r.height() > 0;
            if (hasSize) {
                setGeometry(r);
                client_->setGeometry(frame_, frame_ + caption_, r.width() - 2 * frame_,
                                     r.height() - 2 * frame_ - caption_);
            }
            setVisible(w.visible && hasSize);
        }
    }

    void ApplyControl(Window& w, unsigned changes) {
        auto it = controls_.find(w.hwnd);
        if (it == controls_.end()) {
            return;
        }
        QWidget* widget = it->second;
        if ((changes & kChangeGeometry) != 0) {
            widget->setGeometry(RectOf(w.rect));
        }
        if ((changes & kChangeEnabled) != 0) {
            widget->setEnabled(w.enabled);
        }
        if ((changes & kChangeText) != 0) {
            if (auto* label = dynamic_cast<QLabel*>(widget)) {
                label->setText(ToQ(w.text));
            } else if (auto* button = dynamic_cast<QPushButton*>(widget)) {
                button->setText(ToQ(w.text));
            }
        }
        if ((changes & (kChangeContent | kChangeText)) != 0 && dynamic_cast<EditWidget*>(widget)) {
            dirtyEdits_.insert(w.hwnd);
            if (!flushScheduled_) {
                flushScheduled_ = true;
                QTimer::singleShot(0, this, [this] { FlushEdits(); });
            }
        }
        if ((changes & kChangeProgress) != 0) {
            if (auto* bar = dynamic_cast<QProgressBar*>(widget)) {
                bar->setRange(std::min(w.progress.low, w.progress.high),
                              std::max(w.progress.low, w.progress.high));
                bar->setValue(w.progress.pos);
            }
        }
        if ((changes & kChangeVisible) != 0) {
            widget->setVisible(w.visible);
        }
        if ((changes & kChangeFocus) != 0 && GetFocus() == w.hwnd) {
            widget->setFocus(Qt::OtherFocusReason);
        }
    }

    void RemoveControl(HWND hwnd) {
        controls_.erase(hwnd);
        dirtyEdits_.erase(hwnd);
    }

    // Brings the edits up to the model's text, selection and scrolling.
    void FlushEdits() {
        flushScheduled_ = false;
        std::set<HWND> dirty;
        dirty.swap(dirtyEdits_);
        for (HWND hwnd : dirty) {
            auto w = FindWindowState(hwnd);
            auto it = controls_.find(hwnd);
            if (!w || it == controls_.end()) {
                continue;
            }
            auto* edit = static_cast<EditWidget*>(it->second);
            const std::u16string& text = w->text;
            if (text != edit->shown) {
                if (text.size() > edit->shown.size() &&
                    text.compare(0, edit->shown.size(), edit->shown) == 0) {
                    QTextCursor end(edit->document());
                    end.movePosition(QTextCursor::End);
                    end.insertText(EditText(text, edit->shown.size()));
                } else {
                    edit->setPlainText(EditText(text));
                }
                edit->shown = text;
            }
            QTextCursor cursor(edit->document());
            cursor.setPosition(WidgetPosition(text, w->edit.anchor));
            cursor.setPosition(WidgetPosition(text, w->edit.caret), QTextCursor::KeepAnchor);
            edit->setTextCursor(cursor);
            edit->verticalScrollBar()->setValue(w->edit.firstLine);
            edit->horizontalScrollBar()->setValue(w->edit.firstColumn * std::max(1, w->baseX));
        }
    }

    QString caption;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QRect all = rect();
        p.fillRect(all, palette().window());
        if (frame_ > 0) {
            p.setPen(QColor(0x40, 0x40, 0x40));
            p.drawRect(all.adjusted(0, 0, -1, -1));
            if (frame_ > 1) {
                p.setPen(QColor(0xD4, 0xD0, 0xC8));
                p.drawRect(all.adjusted(1, 1, -2, -2));
            }
        }
        if (caption_ <= 0) {
            return;
        }
        QRect bar(frame_, frame_, width() - 2 * frame_, caption_);
        QLinearGradient shade(bar.topLeft(), bar.topRight());
        shade.setColorAt(0, QColor(0x0A, 0x24, 0x6A));
        shade.setColorAt(1, QColor(0x3A, 0x6E, 0xA5));
        p.fillRect(bar, shade);
        int x = bar.left() + 4;
        if (!smallIcon_.isNull()) {
            int size = std::max(8, caption_ - 8);
            p.drawPixmap(QRect(x, bar.top() + (caption_ - size) / 2, size, size), smallIcon_);
            x += size + 4;
        }
        QRect ok = CaptionOkRect();
        p.setPen(Qt::white);
        p.setFont(captionFont_);
        int right = captionOk_ ? ok.left() - 4 : bar.right() - 4;
        p.drawText(QRect(x, bar.top(), right - x, caption_), Qt::AlignVCenter | Qt::AlignLeft,
                   caption);
        if (captionOk_) {
            p.fillRect(ok, QColor(0xD4, 0xD0, 0xC8));
            p.setPen(okPressed_ ? QColor(0x40, 0x40, 0x40) : Qt::white);
            p.drawLine(ok.topLeft(), ok.topRight());
            p.drawLine(ok.topLeft(), ok.bottomLeft());
            p.setPen(okPressed_ ? Qt::white : QColor(0x40, 0x40, 0x40));
            p.drawLine(ok.bottomLeft(), ok.bottomRight());
            p.drawLine(ok.topRight(), ok.bottomRight());
            p.setPen(Qt::black);
            p.drawText(ok, Qt::AlignCenter, QStringLiteral("OK"));
        }
    }

    void mousePressEvent(QMouseEvent* e) override {
        if (captionOk_ && CaptionOkRect().contains(e->position().toPoint())) {
            okPressed_ = true;
            update();
        }
    }

    void mouseReleaseEvent(QMouseEvent* e) override {
        if (okPressed_) {
            okPressed_ = false;
            update();
            if (CaptionOkRect().contains(e->position().toPoint())) {
                Command(IDOK, "OK");
            }
        }
    }

    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) {
            Command(IDCANCEL, "Esc");
        } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            if (auto* button = dynamic_cast<QPushButton*>(QApplication::focusWidget())) {
                button->click();
            } else {
                Command(IDOK, "Enter");
            }
        } else {
            QWidget::keyPressEvent(e);
        }
    }

    void closeEvent(QCloseEvent* e) override {
        e->ignore(); // the dialog decides: a close request
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }

    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::FocusIn) {
            auto reason = static_cast<QFocusEvent*>(e)->reason();
            if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
                reason == Qt::BacktabFocusReason) {
                for (const auto& [hwnd, widget] : controls_) {
                    if (widget == watched) {
                        HWND target = hwnd;
                        PostToModel(queue_, [target] {
                            if (GetFocus() != target && IsWindow(target)) {
                                SetFocus(target);
                            }
                        });
                    }
                }
            }
        }
        return QWidget::eventFilter(watched, e);
    }

  private:
    QRect CaptionOkRect() const {
        int height = std::max(8, caption_ - 6);
        int width = height * 2;
        return QRect(this->width() - frame_ - 3 - width, frame_ + (caption_ - height) / 2, width,
                     height);
    }

    void Command(int id, const char* how) {
        HWND hwnd = hwnd_;
        std::string word = how;
        PostToModel(queue_, [hwnd, id, word] {
            if (!IsWindow(hwnd)) {
                return;
            }
            JournalEntry({{"kind", "press"}, {"text", word}, {"control", id}});
            SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
        });
    }

    void AddControl(Window& w) {
        QWidget* widget = nullptr;
        QFont font = DialogFont(w);
        switch (w.kind) {
        case WindowKind::Edit: {
            auto* edit = new EditWidget(client_);
            edit->setReadOnly((w.style & ES_READONLY) != 0);
            edit->setLineWrapMode((w.style & (WS_HSCROLL | ES_AUTOHSCROLL)) != 0
                                      ? QPlainTextEdit::NoWrap
                                      : QPlainTextEdit::WidgetWidth);
            edit->setVerticalScrollBarPolicy((w.style & WS_VSCROLL) != 0 ? Qt::ScrollBarAlwaysOn
                                                                         : Qt::ScrollBarAlwaysOff);
            edit->setHorizontalScrollBarPolicy(
                (w.style & WS_HSCROLL) != 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
            edit->setFrameStyle((w.style & WS_BORDER) != 0 ? (QFrame::Box | QFrame::Plain)
                                                           : QFrame::NoFrame);
            edit->setLineWidth(1);
            edit->document()->setDocumentMargin(2);
            widget = edit;
            break;
        }
        case WindowKind::Progress: {
            auto* bar = new QProgressBar(client_);
            bar->setTextVisible(false);
            bar->setStyleSheet((w.style & PBS_SMOOTH) != 0
                                   ? QStringLiteral("QProgressBar{border:1px solid #808080;"
                                                    "background:white;}"
                                                    "QProgressBar::chunk{background:#0A246A;}")
                                   : QStringLiteral("QProgressBar{border:1px solid #808080;"
                                                    "background:white;}"
                                                    "QProgressBar::chunk{background:#0A246A;"
                                                    "width:8px;margin:1px;}"));
            bar->setRange(w.progress.low, w.progress.high);
            bar->setValue(w.progress.pos);
            widget = bar;
            break;
        }
        case WindowKind::Static: {
            auto* label = new QLabel(ToQ(w.text), client_);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            widget = label;
            break;
        }
        case WindowKind::Button: {
            auto* button = new QPushButton(ToQ(w.text), client_);
            HWND hwnd = w.hwnd;
            std::shared_ptr<ThreadQueue> queue = queue_;
            QObject::connect(button, &QPushButton::clicked, button,
                             [queue, hwnd] { PostToModel(queue, [hwnd] { PressButton(hwnd); }); });
            widget = button;
            break;
        }
        case WindowKind::Dialog:
            return;
        }
        widget->setFont(font);
        widget->setGeometry(RectOf(w.rect));
        widget->setVisible(w.visible);
        widget->setEnabled(w.enabled);
        widget->setFocusPolicy((w.style & WS_TABSTOP) != 0 || w.kind == WindowKind::Edit
                                   ? Qt::StrongFocus
                                   : Qt::NoFocus);
        widget->installEventFilter(this);
        controls_[w.hwnd] = widget;
        w.view = widget;
        if (w.kind == WindowKind::Edit) {
            dirtyEdits_.insert(w.hwnd);
        }
    }

    HWND hwnd_;
    std::shared_ptr<ThreadQueue> queue_;
    QWidget* client_ = nullptr;
    int frame_ = 0;
    int caption_ = 0;
    bool captionOk_ = false;
    bool okPressed_ = false;
    QFont captionFont_;
    QPixmap smallIcon_;
    std::unordered_map<HWND, QWidget*> controls_;
    std::set<HWND> dirtyEdits_;
    bool flushScheduled_ = false;
};

class Pumper final : public QObject {
  public:
    explicit Pumper(std::function<void()> onWake) : onWake_(std::move(onWake)) {}
    bool event(QEvent* e) override {
        if (e->type() == kWakeEvent) {
            onWake_();
            return true;
        }
        return QObject::event(e);
    }

  private:
    std::function<void()> onWake_;
};

class QtFrontEnd final : public WindowFrontEnd {
  public:
    const char* Name() const override { return "window"; }

    FontUnits MeasureFont(const std::u16string& face, int points, int dpi) override {
        if (!OnGuiThread()) {
            return WindowFrontEnd::MeasureFont(face, points, dpi);
        }
        int em = std::max(1, MulDivRound(points, dpi, 72));
        QFont font = TemplateFont(face, em);
        QFontMetricsF precise(font);
        static const QString letters =
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        int baseX = std::max(1, static_cast<int>(precise.horizontalAdvance(letters) / 52 + 0.5));
        int baseY = std::max(1, QFontMetrics(font).height());
        return {em, baseX, baseY};
    }

    void Created(Window& dialog) override {
        if (!OnGuiThread() || !dialog.IsTopLevel()) {
            return;
        }
        {
            std::lock_guard guard(guiQueueLock_);
            guiQueue_ = dialog.queue;
        }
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
        if (!Mine(w) || w.view == nullptr) {
            return;
        }
        if (w.kind == WindowKind::Dialog) {
            // Never inside one of the widget's own handlers: input only posts to the model.
            delete static_cast<DialogWidget*>(w.view);
        } else if (auto parent = FindWindowState(w.parent); parent && parent->view != nullptr) {
            static_cast<DialogWidget*>(parent->view)->RemoveControl(w.hwnd);
        }
        w.view = nullptr;
    }

    void WaitingForRestart(Window* dialog) override {
        if (dialog != nullptr && Mine(*dialog) && dialog->view != nullptr) {
            static_cast<DialogWidget*>(dialog->view)->FlushEdits();
            QCoreApplication::processEvents(); // the last state stays on the screen
        }
    }

    bool DrivesLoop() const override { return OnGuiThread(); }

    void RunLoop(ThreadQueue& queue, const std::function<bool()>& done) override {
        while (!done()) {
            Pump(queue);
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

    void Wake(ThreadQueue& queue) override {
        Pumper* pumper = pumper_.load();
        if (pumper == nullptr || queue.threadId != guiThreadId_.load()) {
            return;
        }
        if (!wakePending_.exchange(true)) {
            QCoreApplication::postEvent(pumper, new QEvent(kWakeEvent));
        }
    }

    bool AskMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int& answer) override {
        if (OnGuiThread()) {
            answer = ShowBox(text, caption, type);
            return true;
        }
        // From another thread: only while the GUI thread handles events.
        std::shared_ptr<ThreadQueue> gui = GuiQueue();
        Pumper* pumper = pumper_.load();
        if (pumper == nullptr || !gui || !IsPumping(*gui)) {
            return false;
        }
        std::u16string t = text;
        std::u16string c = caption;
        QMetaObject::invokeMethod(
            pumper, [&] { answer = ShowBox(t.c_str(), c.c_str(), type); },
            Qt::BlockingQueuedConnection);
        return true;
    }

    // Makes the application on the calling thread when there is none; whether the calling
    // thread is the GUI thread.
    bool OnGuiThread() const {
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
    bool Mine(const Window& w) const {
        return pumper_.load() != nullptr && w.queue->threadId == guiThreadId_.load();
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
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QApplication::style()->standardPalette());
        QApplication::setQuitOnLastWindowClosed(false);
        auto* pumper = new Pumper([this] { OnWake(); });
        timer_ = new QTimer(pumper);
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, pumper, [this] { OnWake(); });
        guiThreadId_.store(GetCurrentThreadId());
        pumper_.store(pumper);
    }

    std::shared_ptr<ThreadQueue> GuiQueue() {
        std::lock_guard guard(guiQueueLock_);
        return guiQueue_;
    }

    void OnWake() {
        wakePending_.store(false);
        std::shared_ptr<ThreadQueue> queue = GuiQueue();
        if (!queue) {
            return;
        }
        SetIdle(*queue, false);
        Pump(*queue);
        if (waiting_) {
            SetIdle(*queue, true);
        }
    }

    // Handles what is waiting (a bounded number, so that Qt's own events keep flowing), then
    // sets the timer for the next due timer or task.
    void Pump(ThreadQueue& queue) {
        for (int n = 0; n < 500 && DispatchOne(queue); ++n) {
        }
        if (HasWork(queue)) {
            Wake(queue);
        }
        std::optional<std::uint64_t> due = NextDue(queue);
        Clock& clock = CurrentClock();
        if (!due || clock.IsManual()) {
            timer_->stop(); // a manual clock wakes the loop itself
            return;
        }
        std::uint64_t now = clock.NowMs();
        timer_->start(
            static_cast<int>(std::min<std::uint64_t>(*due > now ? *due - now : 0, 0x7FFFFFFF)));
    }

    int ShowBox(LPCWSTR text, LPCWSTR caption, UINT type) {
        QMessageBox box;
        box.setWindowTitle(QString::fromUtf16(caption));
        QString body = QString::fromUtf16(text);
        body.remove(QChar(u'\r'));
        box.setText(body);
        switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONEXCLAMATION:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONASTERISK:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
        }
        struct Choice {
            QMessageBox::StandardButton button;
            int id;
        };
        std::vector<Choice> choices;
        switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_ABORTRETRYIGNORE:
            choices = {{QMessageBox::Abort, IDABORT},
                       {QMessageBox::Retry, IDRETRY},
                       {QMessageBox::Ignore, IDIGNORE}};
            break;
        case MB_YESNOCANCEL:
            choices = {{QMessageBox::Yes, IDYES},
                       {QMessageBox::No, IDNO},
                       {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_YESNO:
            choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
            break;
        case MB_RETRYCANCEL:
            choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        default:
            choices = {{QMessageBox::Ok, IDOK}};
            break;
        }
        QMessageBox::StandardButtons buttons;
        for (const auto& c : choices) {
            buttons |= c.button;
        }
        box.setStandardButtons(buttons);
        std::size_t defaultIndex = (type & MB_DEFMASK) >> 8;
        box.setDefaultButton(choices[defaultIndex < choices.size() ? defaultIndex : 0].button);
        box.adjustSize();
        box.move((GetSystemMetrics(SM_CXSCREEN) - box.width()) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - box.height()) / 2);
        box.exec();
        auto* clicked = box.clickedButton();
        for (const auto& c : choices) {
            if (clicked != nullptr && box.standardButton(clicked) == c.button) {
                return c.id;
            }
        }
        // Closed without a button: what Esc gives, else the default.
        for (const auto& c : choices) {
            if (c.id == IDCANCEL) {
                return IDCANCEL;
            }
        }
        return choices[defaultIndex < choices.size() ? defaultIndex : 0].id;
    }

    QApplication* app_ = nullptr;
    mutable std::once_flag started_;
    std::atomic<Pumper*> pumper_{nullptr};
    std::atomic<DWORD> guiThreadId_{0};
    std::mutex guiQueueLock_;
    std::shared_ptr<ThreadQueue> guiQueue_;
    QTimer* timer_ = nullptr;
    std::atomic<bool> wakePending_{false};
    bool waiting_ = false;
};

QtFrontEnd* theFrontEnd = nullptr;

// A display the program can reach: DISPLAY names one and it accepts a connection.
bool DisplayReachable() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) {
        return false;
    }
#ifdef CEPLATFORM_HAVE_XCB
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) {
        xcb_disconnect(connection);
    }
    return ok;
#else
    return true;
#endif
}

WindowFrontEnd* MakeQtFrontEnd() {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && !DisplayReachable()) {
        return nullptr;
    }
    theFrontEnd = new QtFrontEnd; // lives until the process ends
    return theFrontEnd;
}

[[maybe_unused]] const bool registered = RegisterWindowFrontEnd(MakeQtFrontEnd);

} // namespace

bool GrabWindowToFile(HWND window, const std::string& pngPath) {
    auto w = OwnWindow(window);
    if (!w || theFrontEnd == nullptr || &ActiveFrontEnd() != theFrontEnd || w->view == nullptr ||
        w->kind != WindowKind::Dialog) {
        return false;
    }
    theFrontEnd->Flush(*w);
    auto* widget = static_cast<DialogWidget*>(w->view);
    return widget->grab().save(QString::fromStdString(pngPath), "PNG");
}

bool GrabScreenToFile(const std::string& pngPath) {
    if (theFrontEnd == nullptr || &ActiveFrontEnd() != theFrontEnd) {
        return false;
    }
    QCoreApplication::processEvents();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr && screen->grabWindow(0).save(QString::fromStdString(pngPath), "PNG");
}

} // namespace ce_internal
