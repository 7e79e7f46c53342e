// The stream drivers of the device manager: what a driver and its open handles answer, the
// built-in firmware driver "GIO1:" and drivers loaded from shared objects.
#pragma once

#include "instrument/link/config.h"
#include "instrument/link/journal.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace instrument {

// What a driver answers to one I/O control request.
struct IoResult {
    bool ok = false;
    std::uint32_t error = 0;
    std::string out;                         // bytes for the output buffer
    std::optional<std::uint32_t> returned;   // bytes reported as returned, when not out's size
    std::optional<std::uint32_t> resultWord; // written through the output pointer itself
};

// One open handle of a driver.
class DeviceContext {
  public:
    virtual ~DeviceContext() = default;
    // outContent: what the caller's output buffer held, for drivers that read their request
    // from it.
    virtual IoResult IoControl(std::uint32_t code, const std::string& in, std::uint32_t outSize,
                               bool hasOut, const std::string& outContent) = 0;
    // True when IoControl never blocks (the built-in drivers): the connection's own thread
    // answers it. Other handles get a thread of their own for their requests.
    virtual bool AnswersAtOnce() const { return false; }
};

// A stream driver of the device manager.
class Driver {
  public:
    virtual ~Driver() = default;
    // Opens a handle; null with *error set when the driver refuses.
    virtual std::unique_ptr<DeviceContext> Open(std::uint32_t access, int pid,
                                                std::uint32_t* error) = 0;
    // True when Open never refuses, whatever the access and the caller, and the driver stays
    // for the instrument's life (a built-in one): a program may then post its opens.
    virtual bool OpensAlways() const { return false; }
};

struct RelaunchRegistration {
    std::string path;        // CE path, UTF-8
    std::string commandLine; // UTF-8
};

// What the firmware driver asks of the instrument: a restart, and the program that the next
// restart starts.
class FirmwareControl {
  public:
    virtual ~FirmwareControl() = default;
    virtual void RequestRestart(std::uint32_t value) = 0;
    virtual void RegisterRelaunch(RelaunchRegistration registration) = 0;
};

// The built-in "GIO1:": its status words come from the configuration.
std::unique_ptr<Driver> MakeGio1Driver(const Config& config, JournalWriter& journal,
                                       FirmwareControl& control);

// What the instrument gives a loaded driver (see DriverHost in instrument/driver_abi.h).
struct DriverServices {
    void* context = nullptr;
    std::uint32_t (*resolvePath)(void*, const char*, char*, std::uint32_t) = nullptr;
    void (*journal)(void*, const char*) = nullptr;
    std::string stateDir;
    std::string settings;
    // Reading files, also on mounted volumes (see DriverHost).
    std::uintptr_t (*openFile)(void*, const char*, std::uint64_t*, std::uint32_t*) = nullptr;
    int (*readFile)(void*, std::uintptr_t, std::uint64_t, void*, std::uint32_t, std::uint32_t*,
                    std::uint32_t*) = nullptr;
    void (*closeFile)(void*, std::uintptr_t) = nullptr;
};

// Loads a stream driver from a shared object and starts its device with the prefix's
// entry points; null with *error (and a reason in *detail) on failure. The driver's kernel
// objects are opened in the object table of stateDir (services.stateDir).
std::unique_ptr<Driver> LoadStreamDriver(const std::filesystem::path& file,
                                         const std::string& prefix, const std::string& activeKey,
                                         std::uint32_t context, const DriverServices& services,
                                         std::uint32_t* error, std::string* detail);

} // namespace instrument
