// What the rest of the window front end needs of the front end object itself.
#pragma once

#include "window/model.h"
#include "window/view.h"

#include <string>

namespace ce_internal::qt {

// The front end; null when no display can be reached.
WindowFrontEnd* MakeQtFrontEnd();
// Whether the window front end is the one the program uses.
bool QtFrontEndInUse();
// Brings a dialog's widget up to the model and lets Qt handle what is waiting.
void FlushDialog(Window& dialog);

// The Fusion style and its standard palette, which every widget of the module is drawn in.
void UseInstrumentLook();
// A top-level dialog of the calling thread drawn offscreen into a PNG (window/window_module.h).
bool DrawDialog(HWND dialog, const std::string& pngPath);
bool DrawMessageBoxTo(LPCWSTR text, LPCWSTR caption, UINT type, const std::string& pngPath,
                      int* width, int* height);

// The test hooks of ce_testing/window_grab.h, as the module gives them.
bool GrabWindow(HWND window, const std::string& pngPath);
bool GrabScreen(const std::string& pngPath);
std::string DescribeDialog(HWND dialog);

} // namespace ce_internal::qt
