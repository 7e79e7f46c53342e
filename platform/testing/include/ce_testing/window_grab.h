// What the window front end shows, for tests of programs that use its module
// (use_window_module): pictures as PNG files and the geometry of a shown dialog.
#pragma once

#include "ce/window.h"

#include <string>

namespace ce_internal {

// Renders a top-level window as it is now into a PNG file; on the window's thread, with the
// window front end in use. False when that is not so or the file can't be written.
bool GrabWindowToFile(HWND window, const std::string& pngPath);
// The instrument's screen (the window that stands for it) into a PNG file.
bool GrabScreenToFile(const std::string& pngPath);
// The shown dialog as one JSON object: the screen's size; the dialog's rectangle on it and
// whether the dialog is a window of its own (it is a part of the screen's window); its
// caption's text with the width it needs and the room it has; and each visible control with
// its rectangle, the room for its text, and the width and height each of its lines needs in
// the control's font. Pixels. Empty when the window front end does not show the dialog.
std::string DescribeShownDialog(HWND dialog);

} // namespace ce_internal
