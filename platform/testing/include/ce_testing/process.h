// Handles to processes of the instrument by their process id.
#pragma once

#include "ce/types.h"

namespace ce_internal {

// A handle to process pid: signalled when it has ended; GetExitCodeProcess gives its exit code
// (STILL_ACTIVE before). The first handle that the starting process opens takes over the
// reference the instrument keeps for it. Null with ERROR_INVALID_PARAMETER when the instrument
// knows no such process.
HANDLE OpenProcessHandle(int pid);

} // namespace ce_internal
