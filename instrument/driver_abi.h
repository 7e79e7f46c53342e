// The entry points of a loadable stream driver of the simulated instrument: a shared object
// built for the host, placed in "\Windows\" and loaded by ActivateDevice. For the prefix "GIO"
// the device manager looks up GIO_Init, GIO_Deinit, GIO_Open, GIO_Close and GIO_IOControl.
// Requests of different handles may arrive on different threads at the same time.
#pragma once

#include <cstdint>

extern "C" {

// Starts the device. activeKey: the registry key given to ActivateDevice (UTF-8, below
// HKEY_LOCAL_MACHINE); context: the caller's client information. Returns the device context,
// 0 when the device cannot start.
using DriverInitFn = std::uintptr_t (*)(const char* activeKey, std::uint32_t context);
// Stops the device; called once, after the last open handle was closed.
using DriverDeinitFn = int (*)(std::uintptr_t device);
// Opens a handle; returns the open context, 0 with *error set when refused.
using DriverOpenFn = std::uintptr_t (*)(std::uintptr_t device, std::uint32_t access,
                                        std::uint32_t* error);
using DriverCloseFn = int (*)(std::uintptr_t open);
// One I/O control request. out is null when the caller gave no output buffer (outSize is then
// 0). *returned receives the bytes written to out. Nonzero means success; on failure *error
// holds the error code the caller's thread gets.
using DriverIoControlFn = int (*)(std::uintptr_t open, std::uint32_t code, const std::uint8_t* in,
                                  std::uint32_t inSize, std::uint8_t* out, std::uint32_t outSize,
                                  std::uint32_t* returned, std::uint32_t* error);

} // extern "C"
