// Entry of a plain program of the instrument: the command line arrives without the program's
// own name, exactly as the starting program gave it.
#pragma once

#include "ce/types.h"

int WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);
