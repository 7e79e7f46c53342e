// CreateFileW: the name says what is opened. A serial port's name goes to the serial ports, a
// stream-driver device's to the instrument's device manager, and any other name is a file.
#include "ce/kernel.h"
#include "core/text_convert.h"
#include "fs/files.h"
#include "serial/port.h"
#include "system/device.h"

using namespace ce_internal;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile) {
    (void)security;     // no security on the instrument's file systems
    (void)templateFile; // not supported by the instrument; ignored as there
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view ceName(name, WideLength(name));
    if (IsSerialPortName(ceName)) {
        return OpenSerialPort(ceName, access, shareMode, creation);
    }
    if (IsDeviceName(ceName)) {
        return OpenDevice(ceName, access);
    }
    return OpenFileByPath(ceName, access, shareMode, creation, flagsAndAttributes);
}
