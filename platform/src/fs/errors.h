// The one table from host errno values to the instrument's error codes, and the error texts.
#pragma once

#include "ce/types.h"

namespace ce_internal {

// The instrument's error code for a host errno value. ENOENT gives ERROR_FILE_NOT_FOUND and
// EEXIST ERROR_ALREADY_EXISTS; callers for which a missing folder or an existing file means
// something else (ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS) pick that code themselves.
DWORD ErrorFromErrno(int err);

// Sets the calling thread's last error from errno (or from err) and returns it.
DWORD SetLastErrorFromErrno(int err);

// The message text of an error code ("...\r\n"), or null when it has none.
const char16_t* ErrorMessageText(DWORD code);

} // namespace ce_internal
