// Message boxes of the window front end: the instrument's button sets, icons and default
// buttons on a QMessageBox over the instrument's screen.
#include "window/qt/message_box.h"

#include "ce/window.h"
#include "window/qt/screen_widget.h"

#include <QFontMetrics>
#include <QMessageBox>
#include <QPainter>
#include <QString>

#include <vector>

namespace ce_internal::qt {

namespace {

struct Choice {
    QMessageBox::StandardButton button;
    int id;
};

// The box's caption, text, icon and buttons as the type asks; its choices, the default at
// defaultIndex (already bounded).
std::vector<Choice> Prepare(QMessageBox& box, LPCWSTR text, LPCWSTR caption, UINT type,
                            std::size_t& defaultIndex) {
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
        choices = {
            {QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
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
    defaultIndex = (type & MB_DEFMASK) >> 8;
    defaultIndex = defaultIndex < choices.size() ? defaultIndex : 0;
    box.setDefaultButton(choices[defaultIndex].button);
    box.adjustSize();
    return choices;
}

} // namespace

int ShowMessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
    // A window of its own with its caption in the desktop's frame, over the instrument's
    // screen.
    QMessageBox box(&Screen());
    std::size_t defaultIndex = 0;
    const std::vector<Choice> choices = Prepare(box, text, caption, type, defaultIndex);
    Screen().Showing();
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
    return choices[defaultIndex].id;
}

QImage DrawMessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
    QMessageBox box(&Screen());
    std::size_t defaultIndex = 0;
    Prepare(box, text, caption, type, defaultIndex);
    QFont font = box.font();
    font.setBold(true);
    const int bar = QFontMetrics(font).height() + 6;
    QImage image(box.width(), box.height() + bar, QImage::Format_RGB32);
    image.fill(QColor(0x80, 0x80, 0x80));
    QPainter painter(&image);
    painter.fillRect(1, 1, image.width() - 2, bar - 1, QColor(0x0A, 0x24, 0x6A));
    painter.setPen(Qt::white);
    painter.setFont(font);
    painter.drawText(QRect(6, 1, image.width() - 12, bar - 1), Qt::AlignVCenter | Qt::AlignLeft,
                     box.windowTitle());
    painter.end();
    box.render(&image, QPoint(0, bar));
    return image;
}

} // namespace ce_internal::qt
