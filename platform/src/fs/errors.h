// The one table from host errno values to the instrument's error codes (ErrorFromErrno is in
// ce_testing/errors.h), and the error texts.
#pragma once

#include "ce/types.h"
#include "ce_testing/errors.h"

namespace ce_internal {

// Sets the calling thread's last error from errno (or from err) and returns it.
DWORD SetLastErrorFromErrno(int err);

// The message text of an error code ("...\r\n"), or null when it has none.
const char16_t* ErrorMessageText(DWORD code);

} // namespace ce_internal
