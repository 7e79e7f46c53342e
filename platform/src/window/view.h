// Front ends of the window layer: what renders the model and stands for the operator. A real
// window (when the program is built with the window front end and a display is there), the
// terminal, or headless, where the instrument's operator configuration presses buttons.
// The model calls a front end on the thread that owns the window concerned. Tests choose one
// with ce_testing/window_front_ends.h.
#pragma once

#include "ce/types.h"
#include "window/model.h"

#include <functional>
#include <string>

namespace ce_internal {

struct FontUnits {
    int pixels; // character height (em) in pixels
    int baseX;  // average character width
    int baseY;  // character cell height
};

class WindowFrontEnd {
  public:
    virtual ~WindowFrontEnd() = default;
    virtual const char* Name() const = 0;

    // Dialog base units of a font. The default estimates them from the size alone.
    virtual FontUnits MeasureFont(const std::u16string& face, int points, int dpi);

    // A dialog and its controls exist (hidden); before WM_INITDIALOG.
    virtual void Created(Window& dialog) { (void)dialog; }
    virtual void Changed(Window& window, unsigned changes) {
        (void)window;
        (void)changes;
    }
    virtual void LogText(Window& edit, const std::u16string& text, bool replacedAll) {
        (void)edit;
        (void)text;
        (void)replacedAll;
    }
    // The window goes (its controls before it).
    virtual void Destroying(Window& window) { (void)window; }
    // The calling thread stops handling messages for good; dialog may be null.
    virtual void WaitingForRestart(Window* dialog) { (void)dialog; }

    // A front end with an event loop of its own runs the model's loop on the calling thread.
    virtual bool DrivesLoop() const { return false; }
    virtual void RunLoop(ThreadQueue& queue, const std::function<bool()>& done) {
        (void)queue;
        (void)done;
    }
    // Called after something was queued for `queue`, from any thread.
    virtual void Wake(ThreadQueue& queue) { (void)queue; }

    // A message box that the headless operator answered from the configuration, on the
    // asking thread.
    virtual void AnsweredMessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
        (void)text;
        (void)caption;
        (void)type;
    }

    // A message box shown by this front end; false leaves it to the terminal or the headless
    // operator. Any thread.
    virtual bool AskMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int& answer) {
        (void)text;
        (void)caption;
        (void)type;
        (void)answer;
        return false;
    }
};

enum class ActiveKind { Window, Terminal, Headless };

// The kind of the front end in use (ActiveFrontEnd, chosen once per process).
ActiveKind ActiveFrontEndKind();
// The terminal and headless front ends.
WindowFrontEnd* NewTerminalFrontEnd();
WindowFrontEnd* NewHeadlessFrontEnd();

// The front end in use: chosen once per process from ChosenFrontEnd() (core/front_end.h). The
// window front end is used when it is linked in and can reach a display; otherwise the
// terminal when standard input and output are terminals (or "terminal" was chosen), else
// headless.
WindowFrontEnd& ActiveFrontEnd();

// The window front end registers itself at start-up when it is linked into the program. The
// factory returns null when no display can be reached.
using WindowFrontEndFactory = WindowFrontEnd* (*)();
bool RegisterWindowFrontEnd(WindowFrontEndFactory factory);

// A message box through the window front end, when that is the one in use.
bool AskThroughWindowFrontEnd(LPCWSTR text, LPCWSTR caption, UINT type, int& answer);

} // namespace ce_internal
