// Front ends of the window layer, as tests choose them. The front end interface, the terminal
// and headless front ends and the kind in use are the layer's own (window/view.h).
#pragma once

#include "window/view.h"

namespace ce_internal {

// For tests: the front end to use (null: choose again).
void SetFrontEndForTesting(WindowFrontEnd* frontEnd);

} // namespace ce_internal
