// Front ends of the window layer: what renders the model and stands for the operator. A real
// window (when the program is built with the window front end and a display is there), the
// terminal, or headless, where the instrument's operator configuration presses buttons.
// The model calls a front end on the thread that owns the window concerned. The front end
// interface and the tests' choice of one are in ce_testing/window_front_ends.h.
#pragma once

#include "ce_testing/window_front_ends.h"
#include "window/model.h"

#include <functional>
#include <string>

namespace ce_internal {

// The front end in use: chosen once per process from ChosenFrontEnd() (front_end.h). The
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
