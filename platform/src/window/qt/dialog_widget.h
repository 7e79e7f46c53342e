// A dialog of the window front end: a frameless top-level widget with the instrument's own
// caption bar (caption text, icon, the caption's OK button) and the dialog's controls as child
// widgets at their pixel positions. Input only posts to the model; the model's changes come
// back through ApplyDialog and ApplyControl.
#pragma once

#include "window/model.h"

#include <QFont>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QWidget>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace ce_internal::qt {

class EditWidget final : public QPlainTextEdit {
  public:
    explicit EditWidget(QWidget* parent) : QPlainTextEdit(parent) {}
    int FirstVisibleLine() const { return firstVisibleBlock().blockNumber(); }
    std::u16string shown; // the model text the widget shows
};

// A dialog: frame, caption bar and client area with the controls.
class DialogWidget final : public QWidget {
  public:
    DialogWidget(Window& dialog, std::shared_ptr<ThreadQueue> queue);

    void ApplyDialog(Window& w, unsigned changes);
    void ApplyControl(Window& w, unsigned changes);
    void RemoveControl(HWND hwnd);
    // Brings the edits up to the model's text, selection and scrolling.
    void FlushEdits();

    QString caption;

    // What the dialog shows, for tests (ce_testing/window_grab.h).
    instrument::Json Describe() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    QRect CaptionOkRect() const;
    QRect CaptionTextRect() const;
    QFont CaptionFont() const;
    void Command(int id, const char* how);
    void AddControl(Window& w);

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

} // namespace ce_internal::qt
