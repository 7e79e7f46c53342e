// How a program shows things to the operator: a real window, the terminal, or headless (the
// instrument's operator configuration answers).
#pragma once

namespace ce_internal {

enum class FrontEnd { Window, Terminal, Headless };

// Chosen from INSTRUMENT_FRONTEND, then the configuration; "auto" picks the window when
// DISPLAY is set, else the terminal when standard input and output are terminals, else
// headless. What is then used (window/view.h) falls back when no window can be shown.
FrontEnd ChosenFrontEnd();

// Called by the device layer before each of a program's device requests, any of which may end
// the program (a restart of the instrument): the window layer hooks in there to keep what its
// dialogs show. The hook runs on the requesting thread.
using BeforeDeviceRequestHook = void (*)();
void SetBeforeDeviceRequestHook(BeforeDeviceRequestHook hook);
void BeforeDeviceRequest();

} // namespace ce_internal
