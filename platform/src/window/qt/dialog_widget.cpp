/*
 * Shows a model dialog as a Qt widget that paints its own frame, caption and OK button and holds
 * child widgets for the controls. Changes flow in through ApplyDialog and ApplyControl, which copy
 * model state to the widgets; edit contents are collected and written later by FlushEdits. Input
 * flows out through the window's queue as tasks or posted messages, so the model handles it in its
 * message loop and not inside a Qt event. Painting, hit testing and Describe share the same
 * geometry helpers, which keeps them in agreement.
 */
#include "window/qt/dialog_widget.h"

#include "ce/window.h"
#include "window/qt/qt_convert.h"
#include "window/qt/screen_widget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace ce_internal::qt {
namespace {

// Presses on the operator's behalf go through the window's queue, like input does.
void PostToModel(const std::shared_ptr<ThreadQueue>& queue, std::function<void()> run) {
    // A delay of 0 makes the task due at once, but it still runs from the loop, behind messages
    // already posted.
    PostTask(queue, 0, std::move(run));
}

} // namespace

DialogWidget::DialogWidget(Window& dialog, std::shared_ptr<ThreadQueue> queue)
    : QWidget(&Screen(), Qt::Widget), hwnd_(dialog.hwnd), queue_(std::move(queue)) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    client_ = new QWidget(this);
    client_->setAutoFillBackground(true);
    frame_ = dialog.frame;
    // Height of the caption in pixels; the member caption without underscore is its text.
    caption_ = dialog.caption;
    captionOk_ = (dialog.exStyle & WS_EX_CAPTIONOKBTN) != 0;
    captionFont_ = DialogFont(dialog, true);
    // About half the caption's height, so 26 gives 14 pixels; the floor of 8 also covers a dialog
    // without a caption, where 0 is no valid pixel size.
    captionFont_.setPixelSize(std::max(8, caption_ * 55 / 100));
    for (HWND child : dialog.children) {
        if (auto control = FindWindowState(child)) {
            AddControl(*control);
        }
    }
    ApplyDialog(dialog, ~0u);
}

void DialogWidget::ApplyDialog(Window& w, unsigned changes) {
    if ((changes & kChangeText) != 0) {
        caption = ToQ(w.text);
        update();
    }
    if ((changes & kChangeIcon) != 0) {
        smallIcon_ = IconPixmap(w.smallIcon != nullptr ? w.smallIcon : w.bigIcon);
        QPixmap big = IconPixmap(w.bigIcon != nullptr ? w.bigIcon : w.smallIcon);
        if (!big.isNull()) {
            Screen().setWindowIcon(QIcon(big));
        }
        update();
    }
    if ((changes & (kChangeGeometry | kChangeVisible)) != 0) {
        QRect r = RectOf(w.rect);
        bool hasSize = r.width() > 0 && r.height() > 0;
        if (hasSize) {
            setGeometry(Screen().Place(r));
            // The client area sits inside frame and caption as in ClientRectOnScreen: for 300 by
            // 200 with frame 3 and caption 26 it is at (3, 29), 294 by 168.
            client_->setGeometry(frame_, frame_ + caption_, r.width() - 2 * frame_,
                                 r.height() - 2 * frame_ - caption_);
        }
        // A dialog without an area stays hidden even when the model calls it visible, until a
        // geometry change gives it a size.
        setVisible(w.visible && hasSize);
        if (w.visible && hasSize) {
            raise();
            Screen().Showing();
        }
    }
}

void DialogWidget::ApplyControl(Window& w, unsigned changes) {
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
    // Edit contents are not written at once: many appends in one handler cost a single flush when
    // Qt next runs its timers. Passing this as context cancels the flush if the widget is gone.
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
    // Loser and gainer of the focus both get this change; the check picks the gainer.
    // OtherFocusReason is one that eventFilter ignores, so this does not come back as input.
    if ((changes & kChangeFocus) != 0 && GetFocus() == w.hwnd) {
        widget->setFocus(Qt::OtherFocusReason);
    }
}

// Forgets the control without deleting its widget. The entries must go before the widget does,
// since ApplyControl and FlushEdits use the stored pointer.
void DialogWidget::RemoveControl(HWND hwnd) {
    controls_.erase(hwnd);
    dirtyEdits_.erase(hwnd);
}

void DialogWidget::FlushEdits() {
    // Flag and set are reset first, so a change that arrives during the flush schedules a new one.
    flushScheduled_ = false;
    std::set<HWND> dirty;
    dirty.swap(dirtyEdits_);
    for (HWND hwnd : dirty) {
        auto w = FindWindowState(hwnd);
        auto it = controls_.find(hwnd);
        if (!w || it == controls_.end()) {
            continue;
        }
        // Handles enter dirtyEdits_ only for edit controls, which makes this cast valid.
        auto* edit = static_cast<EditWidget*>(it->second);
        const std::u16string& text = w->text;
        if (text != edit->shown) {
            // When the new text merely continues the old one, just the tail is inserted: shown
            // "ab" and text "abcd" add "cd". This spares a long log from being replaced as a whole
            // at each added line.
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
        // Anchor first, then caret with KeepAnchor, so a selection made backwards keeps its
        // direction.
        cursor.setPosition(WidgetPosition(text, w->edit.anchor));
        cursor.setPosition(WidgetPosition(text, w->edit.caret), QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
        // Scrolling comes last, as setting the cursor can move the view. The vertical bar of a
        // QPlainTextEdit counts lines, the horizontal one pixels: column 5 with baseX 6 is 30.
        edit->verticalScrollBar()->setValue(w->edit.firstLine);
        edit->horizontalScrollBar()->setValue(w->edit.firstColumn * std::max(1, w->baseX));
    }
}

void DialogWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRect all = rect();
    p.fillRect(all, palette().window());
    if (frame_ > 0) {
        p.setPen(QColor(0x40, 0x40, 0x40));
        // One less on the right and bottom, because drawRect with a one-pixel pen covers width + 1
        // pixels.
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
    if (!smallIcon_.isNull()) {
        int size = std::max(8, caption_ - 8);
        p.drawPixmap(QRect(bar.left() + 4, bar.top() + (caption_ - size) / 2, size, size),
                     smallIcon_);
    }
    QRect ok = CaptionOkRect();
    QRect room = CaptionTextRect();
    p.setPen(Qt::white);
    p.setFont(CaptionFont());
    p.save();
    p.setClipRect(room); // never under the caption's OK button
    p.drawText(room, Qt::AlignVCenter | Qt::AlignLeft, caption);
    p.restore();
    if (captionOk_) {
        p.fillRect(ok, QColor(0xD4, 0xD0, 0xC8));
        // Light edges above and on the left make the button look raised; pressing swaps the two
        // colours.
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

void DialogWidget::mousePressEvent(QMouseEvent* e) {
    if (captionOk_ && CaptionOkRect().contains(e->position().toPoint())) {
        okPressed_ = true;
        update();
    }
}

void DialogWidget::mouseReleaseEvent(QMouseEvent* e) {
    if (okPressed_) {
        okPressed_ = false;
        update();
        // Counts as a click only when released over the button; dragging off first cancels it.
        if (CaptionOkRect().contains(e->position().toPoint())) {
            Command(IDOK, "OK");
        }
    }
}

// The dialog's focus policy takes no focus; keys get here when the focused child leaves them
// unhandled, as Qt passes those on to the parent.
void DialogWidget::keyPressEvent(QKeyEvent* e) {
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

void DialogWidget::closeEvent(QCloseEvent* e) {
    e->ignore(); // the dialog decides: a close request
    // Posted, so the procedure answers it from the message loop; until then the widget stays as it
    // is.
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

bool DialogWidget::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::FocusIn) {
        auto reason = static_cast<QFocusEvent*>(e)->reason();
        // Mouse and Tab reasons are the operator's own moves; passing on others would echo focus
        // changes that the model made.
        if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
            reason == Qt::BacktabFocusReason) {
            for (const auto& [hwnd, widget] : controls_) {
                if (widget == watched) {
                    HWND target = hwnd;
                    PostToModel(queue_, [target] {
                        // Checked when the task runs: by then the control may be destroyed or
                        // focused already.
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

// With width 300, frame 3, caption 26, an icon and an OK button, the text starts at 3 + 4 + 18 + 4
// = 29 and ends at 254 - 4 = 250, which leaves 221 pixels. A very narrow dialog gives 0, not a
// negative width.
QRect DialogWidget::CaptionTextRect() const {
    int left = frame_ + 4;
    if (!smallIcon_.isNull()) {
        left += std::max(8, caption_ - 8) + 4;
    }
    int right = captionOk_ ? CaptionOkRect().left() - 4 : width() - frame_ - 4;
    return QRect(left, frame_, std::max(0, right - left), caption_);
}

QFont DialogWidget::CaptionFont() const {
    // The caption's font, made smaller where the caption would not fit in full beside the
    // icon and the OK button.
    QFont font = captionFont_;
    int room = CaptionTextRect().width();
    // Tries sizes downwards and stops at the first that fits; 7 is the smallest tried, and a
    // caption too long even for that is cut off by paintEvent's clip.
    for (int pixels = font.pixelSize(); pixels > 6; --pixels) {
        font.setPixelSize(pixels);
        if (QFontMetrics(font).horizontalAdvance(caption) <= room) {
            break;
        }
    }
    return font;
}

// Twice as wide as high and 3 pixels off the frame: caption 26 gives 40 by 20, at x = 300 - 3 - 3
// - 40 = 254 in a dialog 300 wide.
QRect DialogWidget::CaptionOkRect() const {
    int height = std::max(8, caption_ - 6);
    int width = height * 2;
    return QRect(this->width() - frame_ - 3 - width, frame_ + (caption_ - height) / 2, width,
                 height);
}

// The task holds copies of handle, id and word and not this, because the widget may be gone when
// it runs.
void DialogWidget::Command(int id, const char* how) {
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

void DialogWidget::AddControl(Window& w) {
    QWidget* widget = nullptr;
    QFont font = DialogFont(w);
    switch (w.kind) {
    case WindowKind::Edit: {
        auto* edit = new EditWidget(client_);
        edit->setReadOnly((w.style & ES_READONLY) != 0);
        // An edit that scrolls sideways must not wrap, or its firstColumn would have nothing to
        // scroll.
        edit->setLineWrapMode((w.style & (WS_HSCROLL | ES_AUTOHSCROLL)) != 0
                                  ? QPlainTextEdit::NoWrap
                                  : QPlainTextEdit::WidgetWidth);
        edit->setVerticalScrollBarPolicy((w.style & WS_VSCROLL) != 0 ? Qt::ScrollBarAlwaysOn
                                                                     : Qt::ScrollBarAlwaysOff);
        edit->setHorizontalScrollBarPolicy((w.style & WS_HSCROLL) != 0 ? Qt::ScrollBarAlwaysOn
                                                                       : Qt::ScrollBarAlwaysOff);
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
        // Captures by value and goes through the queue; PressButton then checks that the button
        // still exists and can be pressed.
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
    // StrongFocus accepts both Tab and click; edits get it even without WS_TABSTOP.
    widget->setFocusPolicy(
        (w.style & WS_TABSTOP) != 0 || w.kind == WindowKind::Edit ? Qt::StrongFocus : Qt::NoFocus);
    widget->installEventFilter(this);
    controls_[w.hwnd] = widget;
    w.view = widget;
    if (w.kind == WindowKind::Edit) {
        dirtyEdits_.insert(w.hwnd);
    }
}

} // namespace ce_internal::qt

namespace ce_internal::qt {
namespace {

instrument::Json RectJson(const QRect& r) {
    return {{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

// Each line of a text with the room it needs in a font.
instrument::Json LinesJson(const QString& text, const QFont& font) {
    QFontMetrics metrics(font);
    instrument::Json lines = instrument::Json::array();
    // An empty text still gives one line of width 0, and a trailing line break gives an extra
    // empty one.
    for (const QString& line : text.split(QChar(u'\n'))) {
        lines.push_back({{"text", line.toStdString()},
                         {"width", metrics.horizontalAdvance(line)},
                         {"height", metrics.height()}});
    }
    return lines;
}

} // namespace

instrument::Json DialogWidget::Describe() const {
    QFont captionFont = CaptionFont();
    instrument::Json out = {
        {"screen",
         {{"width", Screen().width()},
          {"height", Screen().height()},
          {"window", Screen().isWindow()}}},
        {"dialog", RectJson(geometry())},
        {"dialog_is_window", isWindow()}, // a window of its own would get a frame
        {"caption",
         {{"text", caption.toStdString()},
          {"room", RectJson(CaptionTextRect())},
          {"lines", LinesJson(caption, captionFont)},
          {"pixels", captionFont.pixelSize()}}},
    };
    if (captionOk_) {
        out["caption"]["ok"] = RectJson(CaptionOkRect());
    }
    instrument::Json controls = instrument::Json::array();
    for (const auto& [hwnd, widget] : controls_) {
        auto w = FindWindowState(hwnd);
        // isVisible is also false when the dialog itself is hidden, so a hidden dialog reports no
        // controls.
        if (!w || !widget->isVisible()) {
            continue;
        }
        // The rect is moved by the client area's position into dialog coordinates; the room
        // reported below is not moved.
        instrument::Json c = {{"id", w->id},
                              {"rect", RectJson(widget->geometry().translated(client_->pos()))}};
        QRect room;
        QString text;
        if (auto* label = dynamic_cast<QLabel*>(widget)) {
            room = label->contentsRect();
            text = label->text();
        } else if (auto* button = dynamic_cast<QPushButton*>(widget)) {
            int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
            room = button->contentsRect().adjusted(margin, 0, -margin, 0);
            text = button->text();
        } else if (auto* edit = dynamic_cast<EditWidget*>(widget)) {
            int margin = static_cast<int>(edit->document()->documentMargin());
            room = edit->viewport()->rect().adjusted(margin, margin, -margin, -margin);
            text = edit->toPlainText();
            // The lines the edit shows in full.
            c["first_shown_line"] = edit->FirstVisibleLine();
            // Whole lines, rounded down: a room 100 high with a line spacing of 15 gives 6.
            c["shown_lines"] =
                room.height() / std::max(1, QFontMetrics(edit->font()).lineSpacing());
        } else {
            continue;
        }
        c["room"] = RectJson(room);
        c["lines"] = LinesJson(text, widget->font());
        controls.push_back(c);
    }
    out["controls"] = controls;
    return out;
}

} // namespace ce_internal::qt
