// Front ends of the window layer, as tests choose them: the interface through which the model
// shows itself, the terminal and headless front ends, and the one to use.
#pragma once

#include "ce/types.h"

#include <functional>
#include <string>

namespace ce_internal {

struct Window;
struct ThreadQueue;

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
// For tests: the front end to use (null: choose again).
void SetFrontEndForTesting(WindowFrontEnd* frontEnd);

WindowFrontEnd* NewTerminalFrontEnd();
WindowFrontEnd* NewHeadlessFrontEnd();

} // namespace ce_internal
