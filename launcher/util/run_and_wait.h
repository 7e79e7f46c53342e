// Starting a program and waiting for its exit code.
#pragma once

#include "ce/types.h"

// Waits up to `waitLimit` ms (INFINITE for no limit) for a program just started with
// CreateProcessW and checks its exit code: -1 accepts any code. The code is stored in *store
// (when given) only on success. Both handles of `process` are closed, and set to null, on
// every path.
BOOL RunAndWait(PROCESS_INFORMATION& process, DWORD waitLimit, LONG expected, DWORD* store);
