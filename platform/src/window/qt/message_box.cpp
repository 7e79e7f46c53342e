// Message boxes of the window front end: the instrument's button sets, icons and default
// buttons on a QMessageBox over the instrument's screen.
#include "window/qt/message_box.h"

#include "ce/window.h"
#include "window/qt/screen_widget.h"

#include <QMessageBox>
#include <QString>

#include <vector>

namespace ce_internal::qt {

int ShowMessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
    // A window of its own with its caption in the desktop's frame, over the instrument's
    // screen.
    QMessageBox box(&Screen());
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
    // The order counts: the default button is picked by its position in this list, and the same
    // pairs later turn the clicked button back into an id.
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
    // Covers MB_OK, whose value is 0, and the types not listed above.
    default:
        choices = {{QMessageBox::Ok, IDOK}};
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const auto& c : choices) {
        buttons |= c.button;
    }
    box.setStandardButtons(buttons);
    // The default-button bits hold an index times 256: 0x100 gives 1, the second choice. An index
    // past the end, such as 2 with Yes and No, falls back to the first choice.
    std::size_t defaultIndex = (type & MB_DEFMASK) >> 8;
    box.setDefaultButton(choices[defaultIndex < choices.size() ? defaultIndex : 0].button);
    box.adjustSize();
    Screen().Showing();
    // exec runs an event loop of its own, so the pump's wake events and timer are still handled
    // while the box is open.
    box.exec();
    auto* clicked = box.clickedButton();
    for (const auto& c : choices) {
        // clickedButton can be null when the box closes without a choice; the loop then matches
        // nothing and the fallbacks below decide.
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
    // Reached for sets without Cancel: Abort, Retry, Ignore with index 1 gives IDRETRY, and a lone
    // OK gives IDOK.
    return choices[defaultIndex < choices.size() ? defaultIndex : 0].id;
}

} // namespace ce_internal::qt
