// The device manager: the devices by name ("GIO1:" built in, others loaded by programs'
// ActivateDevice) and the opening of handles to them.
#pragma once

#include "driver.h"
#include "instrument/link/config.h"
#include "instrument/link/journal.h"
#include "instrument/link/proto.h"
#include "storage_manager.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace instrument {

class DeviceManager {
  public:
    DeviceManager(std::filesystem::path root, std::filesystem::path stateDir, const Config& config,
                  JournalWriter& journal);

    void AddBuiltIn(const std::string& name, std::unique_ptr<Driver> driver);
    // Opens a handle of the device (name in upper case, "GIO1:"); null with *error when there
    // is no such device (error left as it was) or its driver refuses. opensAlways, when given,
    // tells whether the device's opens never fail (Driver::OpensAlways).
    std::unique_ptr<DeviceContext> Open(const std::string& name, std::uint32_t access, int pid,
                                        std::uint32_t* error, bool* opensAlways = nullptr);
    // ActivateDevice and DeactivateDevice of program pid: the reply to its request.
    Json Activate(const Json& request, int pid);
    Json Deactivate(const Json& request, int pid);
    // A reset unloads the drivers that programs loaded; the built-in ones stay.
    void UnloadActivated();
    // Unloads every driver (shutdown, after all connections ended).
    void Clear();
    // The volumes that block drivers serve.
    StorageManager& Storage() { return storage_; }

  private:
    // The services of loaded drivers: context is the device manager.
    static std::uint32_t DriverResolvePath(void* context, const char* cePath, char* out,
                                           std::uint32_t capacity);
    static void DriverJournal(void* context, const char* entryJson);
    // Files for loaded drivers: ordinary files of the device root and files on mounts.
    static std::uintptr_t DriverOpenFile(void* context, const char* cePath, std::uint64_t* size,
                                         std::uint32_t* error);
    static int DriverReadFile(void* context, std::uintptr_t file, std::uint64_t offset,
                              void* buffer, std::uint32_t size, std::uint32_t* done,
                              std::uint32_t* error);
    static void DriverCloseFile(void* context, std::uintptr_t file);

    const std::filesystem::path root_;
    const std::filesystem::path stateDir_;
    const Config& config_;
    JournalWriter& journal_;
    StorageManager storage_;

    // Rules: drivers_, activations_ and nextActivation_ change and are read only under lock_.
    // A handle is opened under lock_, so that a deactivation cannot remove its driver
    // meanwhile; the handle then keeps what it needs of the driver alive by itself. A driver
    // taken out of the table is destroyed after lock_ is released (that stops its device when
    // no handle is left).
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<Driver>> drivers_; // by device name, "GIO1:"
    std::map<std::uint32_t, std::string> activations_;       // loaded drivers by handle
    std::uint32_t nextActivation_ = 1;
};

} // namespace instrument
