// The device manager: stream drivers loaded by a program.
#pragma once

#include "ce/types.h"

// Loads the driver named by the registry key registryPath (below HKEY_LOCAL_MACHINE): its
// values "Dll" (a file in "\Windows\") and "Prefix" (three letters). The device takes the next
// free index of its prefix ("GIO2:" when "GIO1:" exists). Returns the device's handle for
// DeactivateDevice, or null with the last error set.
HANDLE ActivateDevice(LPCWSTR registryPath, DWORD clientInfo);
// Unloads a device loaded by ActivateDevice; handles opened on it keep working until closed.
BOOL DeactivateDevice(HANDLE device);
