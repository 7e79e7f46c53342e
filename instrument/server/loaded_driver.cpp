// Stream drivers loaded at run time from a shared object (see instrument/driver_abi.h).
#include "driver.h"
#include "instrument/link/driver_abi.h"
#include "instrument/link/instrument_clock.h"
#include "instrument/link/proto.h"
#include "instrument/link/utf.h"
#include "wire/error_codes.h"

#include "instrument/link/host_objects.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <vector>

namespace instrument {
namespace {

// The loaded library and its started device. Handles keep it alive: the device is stopped
// and the library unloaded after deactivation and the last handle's close, whichever is last.
struct DriverModule {
    // The fields are filled in the order of loading, and the destructor tests them, so a module
    // abandoned halfway releases just what it had obtained.
    void* library = nullptr;
    DriverInitFn init = nullptr;
    DriverDeinitFn deinit = nullptr;
    DriverOpenFn open = nullptr;
    DriverCloseFn close = nullptr;
    DriverIoControlFn ioControl = nullptr;
    DriverAttachFn attach = nullptr; // optional
    // The value from the driver's Init; 0 means not started, and Deinit is then not called.
    std::uintptr_t device = 0;
    // The services handed to Attach, kept for the device's whole life.
    DriverServices services;
    // Holds this module's address and pointers into the strings of services, so the module must
    // stay where it is and services must not change after Attach.
    DriverHost host{};
    // The kernel objects the driver opened; what it left open goes after Deinit.
    std::unique_ptr<ce_kobj::HostObjects> objects;

    // The order is fixed: Deinit is code in the library and may still use the host's objects, so
    // the objects go after it and the library last.
    ~DriverModule() {
        if (device != 0) {
            deinit(device);
        }
        objects.reset();
        if (library != nullptr) {
            dlclose(library);
        }
    }
};

// The host services: context is the module.
DriverModule& ModuleOf(void* context) {
    // The pointer holds no share of the module, so a driver may use its host only until its Deinit
    // returns.
    return *static_cast<DriverModule*>(context);
}

std::uint32_t HostResolvePath(void* context, const char* cePath, char* out,
                              std::uint32_t capacity) {
    // Two contexts meet here: the driver passes its module, and the service behind it gets the
    // context stored in services. resolvePath and journal are called without a null check, so
    // whoever fills DriverServices must set both.
    DriverServices& s = ModuleOf(context).services;
    return s.resolvePath(s.context, cePath, out, capacity);
}

void HostJournal(void* context, const char* entryJson) {
    DriverServices& s = ModuleOf(context).services;
    s.journal(s.context, entryJson);
}

// A UTF-8 object name as the table keeps it; empty when it is not text.
std::u16string ObjectName(const char* name) {
    // A null name and malformed text both reach the object table as an empty name, and the table
    // decides the outcome.
    std::u16string wide;
    if (name == nullptr || !Utf8ToUtf16(name, wide)) {
        return {};
    }
    return wide;
}

std::uint32_t HostOpenEvent(void* context, const char* name, std::uint32_t* error) {
    return ModuleOf(context).objects->OpenEvent(ObjectName(name), error);
}

std::uint32_t HostOpenMutex(void* context, const char* name, std::uint32_t* error) {
    return ModuleOf(context).objects->OpenMutex(ObjectName(name), error);
}

std::uint32_t HostOpenMapping(void* context, const char* name, void** base, std::uint64_t* size,
                              std::uint32_t* error) {
    return ModuleOf(context).objects->OpenMapping(ObjectName(name), base, size, error);
}

int HostSetEvent(void* context, std::uint32_t handle) {
    return ModuleOf(context).objects->SetEvent(handle) ? 1 : 0;
}

int HostResetEvent(void* context, std::uint32_t handle) {
    return ModuleOf(context).objects->ResetEvent(handle) ? 1 : 0;
}

int HostReleaseMutex(void* context, std::uint32_t handle) {
    return ModuleOf(context).objects->ReleaseMutex(handle) ? 1 : 0;
}

std::uint32_t HostWait(void* context, const std::uint32_t* handles, std::uint32_t count,
                       std::uint32_t ms) {
    return ModuleOf(context).objects->Wait(handles, count, ms);
}

void HostCloseObject(void* context, std::uint32_t handle) {
    ModuleOf(context).objects->Close(handle);
}

std::uintptr_t HostOpenFile(void* context, const char* cePath, std::uint64_t* size,
                            std::uint32_t* error) {
    DriverServices& s = ModuleOf(context).services;
    // The file services are optional: a null pointer becomes an ordinary error for the driver
    // instead of a call through null.
    if (s.openFile == nullptr) {
        *error = ERROR_NOT_SUPPORTED;
        return 0;
    }
    return s.openFile(s.context, cePath, size, error);
}

int HostReadFile(void* context, std::uintptr_t file, std::uint64_t offset, void* buffer,
                 std::uint32_t size, std::uint32_t* done, std::uint32_t* error) {
    DriverServices& s = ModuleOf(context).services;
    if (s.readFile == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return 0;
    }
    return s.readFile(s.context, file, offset, buffer, size, done, error);
}

std::uint64_t HostNowMs(void*) {
    return ce_clock::InstrumentClock::NowMs();
}

void HostSleepMs(void*, std::uint32_t ms) {
    ce_clock::InstrumentSleep(ms, "a driver's timed phase");
}

void HostCloseFile(void* context, std::uintptr_t file) {
    DriverServices& s = ModuleOf(context).services;
    if (s.closeFile != nullptr) {
        s.closeFile(s.context, file);
    }
}

// One open handle of a loaded driver. Its share of the module keeps the device running and the
// library loaded after a deactivation, until this handle is closed as well.
class LoadedContext : public DeviceContext {
  public:
    LoadedContext(std::shared_ptr<DriverModule> module, std::uintptr_t open)
        : module_(std::move(module)), open_(open) {}
    // The body runs before module_ is released, so the driver's close comes before any Deinit and
    // unloading that this release sets off.
    ~LoadedContext() override { module_->close(open_); }

    // The driver works on the caller's output buffer in place: it sees what the buffer held
    // and whatever it leaves there goes back, also when the request fails.
    IoResult IoControl(std::uint32_t code, const std::string& in, std::uint32_t outSize,
                       bool hasOut, const std::string& outContent) override {
        IoResult r;
        // Checked before the buffer is allocated, because outSize comes from the request.
        if (outSize > kMaxMessage) {
            r.error = ERROR_INVALID_PARAMETER;
            return r;
        }
        // The buffer starts as zeros. With an outSize of 8 and 3 bytes of content, the driver sees
        // those 3 bytes and then 5 zeros; content longer than outSize is cut.
        std::vector<std::uint8_t> out(hasOut ? outSize : 0);
        if (!out.empty()) {
            std::memcpy(out.data(), outContent.data(),
                        std::min<std::size_t>(outContent.size(), out.size()));
        }
        std::uint32_t returned = 0;
        std::uint32_t error = 0;
        int ok =
            module_->ioControl(open_, code, reinterpret_cast<const std::uint8_t*>(in.data()),
                               static_cast<std::uint32_t>(in.size()), hasOut ? out.data() : nullptr,
                               hasOut ? outSize : 0, &returned, &error);
        r.ok = ok != 0;
        // A driver that fails without giving a code is reported as ERROR_GEN_FAILURE, and a code
        // left behind by a successful call is dropped.
        r.error = r.ok ? 0 : (error != 0 ? error : ERROR_GEN_FAILURE);
        if (hasOut) {
            // The whole buffer goes back whatever count the driver gives. The count itself is
            // capped, so 100 reported for a buffer of 16 becomes 16, and after a failure it is 0.
            r.out.assign(reinterpret_cast<const char*>(out.data()), out.size());
            r.returned = r.ok ? std::min<std::uint32_t>(returned, outSize) : 0;
        }
        return r;
    }

  private:
    std::shared_ptr<DriverModule> module_;
    std::uintptr_t open_;
};

// The device table's share of the module. Destroying it stops the device at once only if no handle
// is open.
class LoadedDriver : public Driver {
  public:
    explicit LoadedDriver(std::shared_ptr<DriverModule> module) : module_(std::move(module)) {}
    std::unique_ptr<DeviceContext> Open(std::uint32_t access, int, std::uint32_t* error) override {
        std::uint32_t refusal = 0;
        std::uintptr_t open = module_->open(module_->device, access, &refusal);
        // The driver's handle value 0 means refusal, so LoadedContext never holds 0 and its close
        // always gets a value that open returned.
        if (open == 0) {
            *error = refusal != 0 ? refusal : ERROR_GEN_FAILURE;
            return nullptr;
        }
        return std::make_unique<LoadedContext>(module_, open);
    }

  private:
    std::shared_ptr<DriverModule> module_;
};

// The function type comes from the field passed in, and dlsym cannot check it: a driver whose
// entry point has another signature is found all the same. A missing symbol leaves fn null.
template <class F> bool Lookup(void* library, const std::string& name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(library, name.c_str()));
    return fn != nullptr;
}

} // namespace

std::unique_ptr<Driver> LoadStreamDriver(const std::filesystem::path& file,
                                         const std::string& prefix, const std::string& activeKey,
                                         std::uint32_t context, const DriverServices& services,
                                         std::uint32_t* error, std::string* detail) {
    auto module = std::make_shared<DriverModule>();
    module->library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library == nullptr) {
        *detail = "not a loadable driver";
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    if (!Lookup(module->library, prefix + "_Init", module->init) ||
        !Lookup(module->library, prefix + "_Deinit", module->deinit) ||
        !Lookup(module->library, prefix + "_Open", module->open) ||
        !Lookup(module->library, prefix + "_Close", module->close) ||
        !Lookup(module->library, prefix + "_IOControl", module->ioControl)) {
        *detail = "missing entry point for prefix " + prefix;
        *error = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    module->device = module->init(activeKey.c_str(), context);
    if (module->device == 0) {
        *detail = prefix + "_Init refused";
        *error = ERROR_GEN_FAILURE;
        return nullptr;
    }
    if (Lookup(module->library, prefix + "_Attach", module->attach)) {
        module->services = services;
        module->objects = std::make_unique<ce_kobj::HostObjects>(module->services.stateDir);
        DriverHost& h = module->host;
        h.context = module.get();
        h.resolvePath = &HostResolvePath;
        h.journal = &HostJournal;
        h.stateDir = module->services.stateDir.c_str();
        h.settings = module->services.settings.c_str();
        h.size = sizeof(DriverHost);
        h.openEvent = &HostOpenEvent;
        h.openMutex = &HostOpenMutex;
        h.openMapping = &HostOpenMapping;
        h.setEvent = &HostSetEvent;
        h.resetEvent = &HostResetEvent;
        h.releaseMutex = &HostReleaseMutex;
        h.wait = &HostWait;
        h.closeObject = &HostCloseObject;
        h.openFile = &HostOpenFile;
        h.readFile = &HostReadFile;
        h.closeFile = &HostCloseFile;
        h.nowMs = &HostNowMs;
        h.sleepMs = &HostSleepMs;
        if (module->attach(module->device, &module->host) == 0) {
            *detail = prefix + "_Attach refused";
            *error = ERROR_GEN_FAILURE;
            return nullptr;
        }
    }
    return std::make_unique<LoadedDriver>(std::move(module));
}

} // namespace instrument
