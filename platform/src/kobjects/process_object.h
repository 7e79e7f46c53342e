// Waitable handles to processes of the instrument. The instrument makes a process's object
// when it starts the process (ce_reap::ProcessStarted) and signals it with the exit code
// when it reaps the process (ce_reap::ProcessExited).
#pragma once

#include "ce/types.h"

namespace ce_internal {

// A handle to process pid: signalled when it has ended; GetExitCodeProcess gives its exit code
// (STILL_ACTIVE before). The first handle that the starting process opens takes over the
// reference the instrument keeps for it. Null with ERROR_INVALID_PARAMETER when the instrument
// knows no such process.
HANDLE OpenProcessHandle(int pid);

// The process id behind a process handle; 0 with ERROR_INVALID_HANDLE for other handles.
int ProcessIdOfHandle(HANDLE process);

} // namespace ce_internal
