// What the rest of the window front end needs of the front end object itself.
#pragma once

#include "window/model.h"

namespace ce_internal::qt {

// Whether the window front end is the one the program uses.
bool QtFrontEndInUse();
// Brings a dialog's widget up to the model and lets Qt handle what is waiting.
void FlushDialog(Window& dialog);

} // namespace ce_internal::qt
