// Linked into a program that shows its dialogs in a window when a display is there: the window
// front end module is then opened the first time the program needs a front end.
#include "window/window_module.h"

namespace {

[[maybe_unused]] const bool registered =
    ce_internal::RegisterWindowFrontEnd(ce_internal::OpenWindowModule);

} // namespace
