// The window front end on Qt 6 Widgets is a module of its own (ceplatform_qt.so), opened only
// when a program shows its windows on a display: a program that runs in a terminal or headless
// never loads Qt. The module resolves the window layer's functions against the program that
// opens it (programs that may open it export their symbols, see use_window_module in
// platform/CMakeLists.txt), so both must come from the same build: the module states the
// layout version of the structures they share, and a module of another version is refused.
#pragma once

#include "ce/types.h"
#include "window/view.h"

#include <string>

namespace ce_internal {

// Raised whenever Window, ThreadQueue or WindowFrontEnd change in a way the module sees.
inline constexpr int kWindowModuleVersion = 2;

struct WindowModule {
    int version;
    std::size_t windowSize; // sizeof(Window) as the module was built
    // The front end; null when no display can be reached.
    WindowFrontEnd* (*open)();
    // Test hooks (ce_testing/window_grab.h).
    bool (*grabWindow)(HWND window, const std::string& pngPath);
    bool (*grabScreen)(const std::string& pngPath);
    std::string (*describeDialog)(HWND dialog);
    // A top-level dialog of the calling thread drawn as it stands into a PNG on Qt's offscreen
    // platform, for a program that runs headless; false when the window front end is in use.
    bool (*drawDialog)(HWND dialog, const std::string& pngPath);
    // A message box drawn so, with its caption; its size in pixels.
    bool (*drawMessageBox)(LPCWSTR text, LPCWSTR caption, UINT type, const std::string& pngPath,
                           int* width, int* height);
};

// The file name of the module, and its one entry point.
inline constexpr const char* kWindowModuleFile = "ceplatform_qt.so";
inline constexpr const char* kWindowModuleEntry = "CeWindowModule";
using WindowModuleEntry = const WindowModule* (*)();

// Factory of the window front end for programs that use the module: opens it on first use.
// Null when it can't be loaded (WindowModuleProblem() says why) or no display is there.
WindowFrontEnd* OpenWindowModule();
// Why the module could not be loaded; empty when it was, or was never tried.
std::string WindowModuleProblem();
// The module, once OpenWindowModule or DrawDialogToFile has loaded it; else null.
const WindowModule* LoadedWindowModule();

// Draws a top-level dialog of the calling thread as it stands into a PNG offscreen, through the
// module (loaded for it, without opening the window front end). False when the module cannot
// be loaded (WindowModuleProblem() says why) or cannot draw.
bool DrawDialogToFile(HWND dialog, const std::string& pngPath);
// A message box so, on the calling thread; its size in pixels.
bool DrawMessageBoxToFile(LPCWSTR text, LPCWSTR caption, UINT type, const std::string& pngPath,
                          int& width, int& height);

} // namespace ce_internal
