// Opening a file by its CE path: on the device root or on a mounted volume. CreateFileW
// (system/create_file.cpp) comes here for every name that is not a port's or a device's.
#pragma once

#include "ce/types.h"

#include <string_view>

namespace ce_internal {

// Opens or creates the file or folder named ceName as CreateFileW does; INVALID_HANDLE_VALUE
// with the last error on failure.
HANDLE OpenFileByPath(std::u16string_view ceName, DWORD access, DWORD shareMode, DWORD creation,
                      DWORD flagsAndAttributes);

} // namespace ce_internal
