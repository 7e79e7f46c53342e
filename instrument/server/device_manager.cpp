#include "device_manager.h"

#include "instrument/link/cepath.h"
#include "instrument/link/driver_abi.h"
#include "instrument/link/registry_store.h"
#include "instrument/link/requests.h"
#include "instrument/link/text.h"
#include "instrument/link/utf.h"
#include "wire/block_driver.h"
#include "wire/error_codes.h"

#include <cstring>
#include <utility>
#include <vector>

namespace instrument {

DeviceManager::DeviceManager(std::filesystem::path root, std::filesystem::path stateDir,
                             const Config& config, JournalWriter& journal)
    : root_(std::move(root)), stateDir_(std::move(stateDir)), config_(config), journal_(journal),
      storage_(stateDir_, journal_) {}

void DeviceManager::AddBuiltIn(const std::string& name, std::unique_ptr<Driver> driver) {
    std::lock_guard guard(lock_);
    // A driver already registered under this name is replaced, and its destructor then runs with
    // lock_ held.
    drivers_[name] = std::move(driver);
}

std::unique_ptr<DeviceContext> DeviceManager::Open(const std::string& name, std::uint32_t access,
                                                   int pid, std::uint32_t* error,
                                                   bool* opensAlways) {
    std::lock_guard guard(lock_);
    auto it = drivers_.find(name);
    if (it == drivers_.end()) {
        return nullptr;
    }
    if (opensAlways != nullptr) {
        *opensAlways = it->second->OpensAlways();
    }
    return it->second->Open(access, pid, error);
}

void DeviceManager::UnloadActivated() {
    // Mounts go first: each block driver's mount has a handle of its own, which would keep the
    // driver's module loaded past the destruction below.
    storage_.UnmountAll();
    std::vector<std::unique_ptr<Driver>> unloaded;
    {
        std::lock_guard guard(lock_);
        // Built-in drivers have no entry in activations_, so this loop leaves them in drivers_.
        for (auto& [handle, name] : activations_) {
            auto d = drivers_.find(name);
            if (d != drivers_.end()) {
                unloaded.push_back(std::move(d->second));
                drivers_.erase(d);
            }
        }
        // nextActivation_ is not reset, so a handle given out before the reset does not match the
        // next activation.
        activations_.clear();
    }
    unloaded.clear();
}

void DeviceManager::Clear() {
    storage_.UnmountAll();
    std::map<std::string, std::unique_ptr<Driver>> drivers;
    {
        std::lock_guard guard(lock_);
        // The swap empties the table under lock_ but leaves the destruction to the clear() below,
        // after the lock is released.
        drivers.swap(drivers_);
        activations_.clear();
    }
    drivers.clear();
}

std::uint32_t DeviceManager::DriverResolvePath(void* context, const char* cePath, char* out,
                                               std::uint32_t capacity) {
    auto* devices = static_cast<DeviceManager*>(context);
    std::u16string wide;
    std::filesystem::path host;
    std::uint32_t error = 0;
    // Null pointers, a path that is not UTF-8 and a path that does not resolve all give 0, with
    // nothing written to out.
    if (cePath == nullptr || out == nullptr || !Utf8ToUtf16(cePath, wide) ||
        !ResolveCePath(devices->root_, wide, true, host, error)) {
        return 0;
    }
    const std::string text = host.string();
    // The terminator needs room too: a host path of 10 bytes takes a capacity of 11, and the
    // function then returns 10. A path that does not fit is refused, not cut short.
    if (text.size() + 1 > capacity) {
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<std::uint32_t>(text.size());
}

void DeviceManager::DriverJournal(void* context, const char* entryJson) {
    auto* devices = static_cast<DeviceManager*>(context);
    // With exceptions turned off, malformed text gives a discarded value that is not an object, so
    // it is dropped below and no exception passes through the driver's code. A null entry is
    // parsed as empty text and ends the same way.
    Json entry = Json::parse(entryJson == nullptr ? "" : entryJson, nullptr, false);
    if (entry.is_object() && entry.contains("kind")) {
        devices->journal_.Write(std::move(entry));
    }
}

std::uintptr_t DeviceManager::DriverOpenFile(void* context, const char* cePath, std::uint64_t* size,
                                             std::uint32_t* error) {
    auto* devices = static_cast<DeviceManager*>(context);
    std::u16string wide;
    if (cePath == nullptr || !Utf8ToUtf16(cePath, wide)) {
        *error = ERROR_INVALID_NAME;
        return 0;
    }
    return static_cast<std::uintptr_t>(
        devices->storage_.OpenAny(devices->root_, wide, size, error));
}

int DeviceManager::DriverReadFile(void* context, std::uintptr_t file, std::uint64_t offset,
                                  void* buffer, std::uint32_t size, std::uint32_t* done,
                                  std::uint32_t* error) {
    auto* devices = static_cast<DeviceManager*>(context);
    return devices->storage_.Read(file, offset, buffer, size, done, error) ? 1 : 0;
}

void DeviceManager::DriverCloseFile(void* context, std::uintptr_t file) {
    static_cast<DeviceManager*>(context)->storage_.Close(file);
}

Json DeviceManager::Activate(const Json& asked, int pid) {
    using request::ActivateDevice;
    std::string key =
        asked.contains(ActivateDevice::kKey) && asked[ActivateDevice::kKey].is_string()
            ? asked[ActivateDevice::kKey].get<std::string>()
            : std::string();
    std::uint32_t context = asked.value(ActivateDevice::kContext, 0u);
    Json entry = {{"kind", "activate_device"}, {"key", key}, {"context", context}, {"pid", pid}};
    auto fail = [&](std::uint32_t error, const std::string& detail) {
        entry["result"] = false;
        entry["last_error"] = error;
        if (!detail.empty()) {
            entry["detail"] = detail;
        }
        journal_.Write(entry);
        return Json{{request::kOk, false}, {request::kError, error}};
    };
    std::u16string keyWide;
    if (!Utf8ToUtf16(key, keyWide)) {
        entry["key"] = "";
        return fail(ERROR_INVALID_NAME, "key is not text");
    }
    RegistryStore registry(stateDir_);
    std::string path;
    if (key.empty()) {
        return fail(ERROR_INVALID_PARAMETER, "");
    }
    if (std::uint32_t e = RegistryStore::JoinPath("HKEY_LOCAL_MACHINE", key, path); e != 0) {
        return fail(e, "");
    }
    RegistryValue dllValue;
    RegistryValue prefixValue;
    std::string dll;
    std::string prefix;
    if (std::uint32_t e = registry.QueryValue(path, "Dll", dllValue); e != 0) {
        return fail(e == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : e, "no Dll value");
    }
    if (std::uint32_t e = registry.QueryValue(path, "Prefix", prefixValue); e != 0) {
        return fail(e == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : e, "no Prefix value");
    }
    std::u16string dllWide;
    if (!RegistryStore::TextOf(dllValue, dll) || !Utf8ToUtf16(dll, dllWide) ||
        !IsValidCeName(dllWide)) {
        // Only a plain file name in "\Windows\": the value cannot point anywhere else.
        return fail(ERROR_INVALID_NAME, "Dll is not a file name");
    }
    entry["dll"] = dll;
    bool prefixOk = RegistryStore::TextOf(prefixValue, prefix) && prefix.size() == 3;
    for (char c : prefix) {
        prefixOk = prefixOk && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (!prefixOk) {
        return fail(ERROR_INVALID_PARAMETER, "Prefix is not three letters");
    }
    prefix = AsciiUpper(prefix);
    entry["prefix"] = prefix;
    std::filesystem::path host;
    std::uint32_t resolveError = 0;
    if (!ResolveCePath(root_, u"\\Windows\\" + dllWide, false, host, resolveError)) {
        return fail(resolveError, "");
    }
    DriverServices services;
    services.context = this;
    services.resolvePath = &DeviceManager::DriverResolvePath;
    services.journal = &DeviceManager::DriverJournal;
    services.openFile = &DeviceManager::DriverOpenFile;
    services.readFile = &DeviceManager::DriverReadFile;
    services.closeFile = &DeviceManager::DriverCloseFile;
    services.stateDir = stateDir_.string();
    if (auto it = config_.driverSettings.find(AsciiLower(dll));
        it != config_.driverSettings.end()) {
        services.settings = it->second;
    }
    std::uint32_t error = 0;
    std::string detail;
    std::unique_ptr<Driver> driver =
        LoadStreamDriver(host, prefix, key, context, services, &error, &detail);
    if (!driver) {
        return fail(error, detail);
    }
    // A block driver's volume is mounted by the storage manager, through a handle of its own.
    RegistryValue classValue;
    std::string interfaceClass;
    const bool block = registry.QueryValue(path, "IClass", classValue) == 0 &&
                       RegistryStore::TextOf(classValue, interfaceClass) &&
                       AsciiUpper(interfaceClass) == AsciiUpper(kBlockDriverClass);
    std::unique_ptr<DeviceContext> blockHandle;
    std::string name;
    std::uint32_t handle = 0;
    {
        std::lock_guard guard(lock_);
        for (int index = 1; index <= 9 && name.empty(); ++index) {
            std::string candidate = prefix + std::to_string(index) + ":";
            if (drivers_.count(candidate) == 0) {
                name = candidate;
            }
        }
        if (!name.empty()) {
            if (block) {
                std::uint32_t openError = 0;
                blockHandle = driver->Open(kDriverAccessRead, 0, &openError);
            }
            drivers_[name] = std::move(driver);
            handle = nextActivation_++;
            activations_[handle] = name;
        }
    }
    if (name.empty()) {
        return fail(ERROR_DEVICE_IN_USE, "no free index");
    }
    entry["device"] = name;
    entry["handle"] = handle;
    entry["result"] = true;
    entry["last_error"] = 0;
    journal_.Write(entry);
    if (block) {
        storage_.MountDevice(name, std::move(blockHandle));
    }
    return {
        {request::kOk, true}, {ActivateDevice::kHandle, handle}, {ActivateDevice::kDevice, name}};
}

Json DeviceManager::Deactivate(const Json& asked, int pid) {
    std::uint32_t handle = asked.value(request::DeactivateDevice::kHandle, 0u);
    std::unique_ptr<Driver> driver;
    std::string name;
    {
        std::lock_guard guard(lock_);
        auto it = activations_.find(handle);
        if (it != activations_.end()) {
            name = it->second;
            activations_.erase(it);
            auto d = drivers_.find(name);
            if (d != drivers_.end()) {
                driver = std::move(d->second);
                drivers_.erase(d);
            }
        }
    }
    // Open handles keep the device until they are closed; the mount's goes with the mount.
    if (!name.empty()) {
        storage_.UnmountDevice(name);
    }
    driver.reset();
    bool ok = !name.empty();
    Json entry = {{"kind", "deactivate_device"},
                  {"handle", handle},
                  {"pid", pid},
                  {"result", ok},
                  {"last_error", ok ? 0u : ERROR_INVALID_HANDLE}};
    if (ok) {
        entry["device"] = name;
    }
    journal_.Write(std::move(entry));
    return ok ? Json{{request::kOk, true}}
              : Json{{request::kOk, false}, {request::kError, ERROR_INVALID_HANDLE}};
}

} // namespace instrument
