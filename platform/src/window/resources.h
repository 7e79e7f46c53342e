// The program's resources as the window layer finds them.
#pragma once

#include "ce/window.h"

namespace ce_internal {

// The dialog template with this id, or null.
const DialogTemplate* FindDialogResource(UINT id);
// The icon behind a handle from LoadIconW, or null.
const IconResource* IconOf(HICON icon);

} // namespace ce_internal
