// Window messages. Posting to a window works from any thread; the window layer delivers the
// message on the window's own thread.
#pragma once

#include "ce/types.h"

constexpr UINT WM_USER = 0x0400;

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
