// Stream-driver devices ("GIO1:") are served by the instrument's device manager.
#pragma once

#include "ce/types.h"

#include <string_view>

namespace ce_internal {

// True for a device name: three letters, one digit and a colon ("GIO1:").
bool IsDeviceName(std::u16string_view name);
// Opens a device through the instrument; INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenDevice(std::u16string_view name, DWORD access);

} // namespace ce_internal
