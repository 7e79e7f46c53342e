// How a program shows things to the operator: a real window, the terminal, or headless (the
// instrument's operator configuration answers).
#pragma once

namespace ce_internal {

enum class FrontEnd { Window, Terminal, Headless };

// Chosen from INSTRUMENT_FRONTEND, then the configuration; "auto" picks the window when
// DISPLAY is set, else the terminal when standard input and output are terminals, else
// headless. What is then used (window/view.h) falls back when no window can be shown.
FrontEnd ChosenFrontEnd();

} // namespace ce_internal
