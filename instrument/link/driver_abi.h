// The entry points of a loadable stream driver of the simulated instrument: a shared object
// built for the host, placed in "\Windows\" and loaded by ActivateDevice. For the prefix "GIO"
// the device manager looks up GIO_Init, GIO_Deinit, GIO_Open, GIO_Close and GIO_IOControl, and
// the optional GIO_Attach, through which the driver reaches the instrument's services.
// Requests of different handles may arrive on different threads at the same time.
#pragma once

#include <cstdint>

// Access bits of an open (DriverOpenFn's access, as the program gave them).
inline constexpr std::uint32_t kDriverAccessRead = 0x80000000u;
inline constexpr std::uint32_t kDriverAccessWrite = 0x40000000u;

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

// What the instrument offers a driver; valid from Attach until Deinit has returned.
struct DriverHost {
    void* context;
    // The host path of an instrument file, given by its CE path (UTF-8), with the rules of a
    // program's open: the length written to out, 0 when the path is invalid, leaves the
    // device root or does not fit.
    std::uint32_t (*resolvePath)(void* context, const char* cePath, char* out,
                                 std::uint32_t capacity);
    // Adds one entry, a JSON object given as text, to the instrument's journal.
    void (*journal)(void* context, const char* entryJson);
    // The instrument's own state folder (host path): the driver keeps its flash below it.
    const char* stateDir;
    // The driver's settings, the table [driver."FILE"] of instrument.toml as "key=value" lines.
    const char* settings;

    // The size of this structure as the instrument fills it: the services below are there when
    // it reaches them.
    std::uint32_t size;

    // Named kernel objects of the instrument's programs (names UTF-8). Each open takes an
    // existing object and gives a handle above 0, or 0 with *error set. Handles are the
    // driver's own; those still open at Deinit are closed by the instrument.
    std::uint32_t (*openEvent)(void* context, const char* name, std::uint32_t* error);
    std::uint32_t (*openMutex)(void* context, const char* name, std::uint32_t* error);
    // A mapping, mapped whole for reading and writing until its handle is closed.
    std::uint32_t (*openMapping)(void* context, const char* name, void** base, std::uint64_t* size,
                                 std::uint32_t* error);
    int (*setEvent)(void* context, std::uint32_t handle);
    int (*resetEvent)(void* context, std::uint32_t handle);
    int (*releaseMutex)(void* context, std::uint32_t handle);
    // Waits up to ms milliseconds (always bounded) for any one of count objects: the index of
    // the one that ended it, 258 on time-out, 0xFFFFFFFF on failure. An event taken by the
    // wait is cleared when it resets by itself; a mutex taken belongs to the calling thread.
    std::uint32_t (*wait)(void* context, const std::uint32_t* handles, std::uint32_t count,
                          std::uint32_t ms);
    void (*closeObject)(void* context, std::uint32_t handle);

    // Files of the instrument, by CE path (UTF-8), also those on mounted volumes; read only.
    // open: a file handle above 0 and its size, or 0 with *error set.
    std::uintptr_t (*openFile)(void* context, const char* cePath, std::uint64_t* size,
                               std::uint32_t* error);
    // Reads up to size bytes at offset; *done receives the bytes read (fewer at the end of the
    // file). Nonzero on success, else *error is set.
    int (*readFile)(void* context, std::uintptr_t file, std::uint64_t offset, void* buffer,
                    std::uint32_t size, std::uint32_t* done, std::uint32_t* error);
    void (*closeFile)(void* context, std::uintptr_t file);

    // Instrument time in ms, and a pause of the calling thread in it. With a clock that skips
    // idle waits the time may jump to a pause's end while every program waits for the driver;
    // work the driver does between pauses takes the time it really takes.
    std::uint64_t (*nowMs)(void* context);
    void (*sleepMs)(void* context, std::uint32_t ms);
};

// Called once after Init with the instrument's services; zero refuses the start.
// A block driver (its key's "IClass" names the block-driver interface class, wire/
// block_driver.h) is then opened by the storage manager, which mounts the volume it serves.
using DriverAttachFn = int (*)(std::uintptr_t device, const DriverHost* host);

} // extern "C"
