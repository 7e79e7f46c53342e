// How a program shows things to the operator: a real window, the terminal, or headless (the
// instrument's operator configuration answers).
#pragma once

namespace ce_internal {

enum class FrontEnd { Window, Terminal, Headless };

// Chosen from INSTRUMENT_FRONTEND, then the configuration; "auto" picks the terminal when
// standard input and output are terminals, else headless.
FrontEnd ChosenFrontEnd();

} // namespace ce_internal
