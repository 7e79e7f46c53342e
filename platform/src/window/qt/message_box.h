// Message boxes of the window front end.
#pragma once

#include "ce/types.h"

#include <QImage>

namespace ce_internal::qt {

// Shows a message box on the GUI thread and returns the id of the chosen button; a box closed
// without a button gives IDCANCEL when it has that button, else the default button's id.
int ShowMessageBox(LPCWSTR text, LPCWSTR caption, UINT type);

// The same box drawn into an image on the calling (GUI) thread, under a caption bar of its
// own (offscreen there is no desktop frame to carry the caption).
QImage DrawMessageBox(LPCWSTR text, LPCWSTR caption, UINT type);

} // namespace ce_internal::qt
