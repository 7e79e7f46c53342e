// The instrument's screen: one top-level window of the screen's size in pixels, which carries
// the desktop's window frame. The instrument's dialogs and message boxes are widgets inside
// it, placed where the instrument would place them and never outside it.
#pragma once

#include <QRect>
#include <QWidget>

namespace ce_internal::qt {

class ScreenWidget final : public QWidget {
  public:
    ScreenWidget();

    // A window's rectangle in screen coordinates as the screen shows it: moved inside the
    // screen where it would reach past an edge (its top left corner first).
    QRect Place(const QRect& r) const;
    // Shows the screen window once something is shown on it.
    void Showing();

  protected:
    // Closing the screen window is a close request to the dialogs on it.
    void closeEvent(QCloseEvent* e) override;
};

// The screen of the GUI thread, made on first use.
ScreenWidget& Screen();

} // namespace ce_internal::qt
