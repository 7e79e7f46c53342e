// Pictures of what the window front end on Qt 6 Widgets shows, for programs linked with it
// (target ceplatform_qt).
#pragma once

#include "ce/window.h"

#include <string>

namespace ce_internal {

// Renders a top-level window as it is now into a PNG file; on the window's thread, with the
// window front end in use. False when that is not so or the file can't be written.
bool GrabWindowToFile(HWND window, const std::string& pngPath);
// The whole screen (of the display) into a PNG file.
bool GrabScreenToFile(const std::string& pngPath);

} // namespace ce_internal
