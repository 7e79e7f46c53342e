// Serial ports: opened by their device name through the instrument, which hands the program
// its end of the line (a tty descriptor) and keeps the port busy while the handle is open.
#pragma once

#include "ce/types.h"

#include <string_view>

namespace ce_internal {

// True for a name of either form of a serial port's device name ("$device\COM1", "COM1:").
bool IsSerialPortName(std::u16string_view name);
// Opens the port; INVALID_HANDLE_VALUE with the last error on failure (ERROR_FILE_NOT_FOUND
// for a name of the other form than this system's or a port the instrument lacks,
// ERROR_INVALID_ACCESS for a port another handle holds).
HANDLE OpenSerialPort(std::u16string_view name, DWORD access, DWORD shareMode, DWORD creation);

} // namespace ce_internal
