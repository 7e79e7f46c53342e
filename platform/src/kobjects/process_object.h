// Waitable handles to processes of the instrument. The instrument makes a process's object
// when it starts the process (ce_reap::ProcessStarted) and signals it with the exit code
// when it reaps the process (ce_reap::ProcessExited). OpenProcessHandle is in
// ce_testing/process.h.
#pragma once

#include "ce/types.h"
#include "ce_testing/process.h"

namespace ce_internal {

// The process id behind a process handle; 0 with ERROR_INVALID_HANDLE for other handles.
int ProcessIdOfHandle(HANDLE process);

} // namespace ce_internal
