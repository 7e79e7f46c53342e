// The firmware writer driver that the sample package carries ("gioupbin.dll", loaded with the
// prefix "GIO" as "GIO2:"). It answers the status request with the word of its writer (0:
// idle) and refuses every other request.
#include "instrument/driver_abi.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kStatusRequest = 0xFFFFFE08u;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;

struct Device {
    std::uint32_t context = 0;
    std::atomic<std::uint32_t> status{0};
    std::atomic<int> openHandles{0};
};

struct OpenHandle {
    Device* device;
    std::uint32_t access;
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::uintptr_t GIO_Init(const char*, std::uint32_t context) {
    auto* device = new (std::nothrow) Device;
    if (device != nullptr) {
        device->context = context;
    }
    return reinterpret_cast<std::uintptr_t>(device);
}

__attribute__((visibility("default"))) int GIO_Deinit(std::uintptr_t device) {
    delete reinterpret_cast<Device*>(device);
    return 1;
}

__attribute__((visibility("default"))) std::uintptr_t
GIO_Open(std::uintptr_t device, std::uint32_t access, std::uint32_t* error) {
    auto* handle = new (std::nothrow) OpenHandle{reinterpret_cast<Device*>(device), access};
    if (handle == nullptr) {
        *error = 8;
        return 0;
    }
    ++handle->device->openHandles;
    return reinterpret_cast<std::uintptr_t>(handle);
}

__attribute__((visibility("default"))) int GIO_Close(std::uintptr_t open) {
    auto* handle = reinterpret_cast<OpenHandle*>(open);
    --handle->device->openHandles;
    delete handle;
    return 1;
}

__attribute__((visibility("default"))) int GIO_IOControl(std::uintptr_t open, std::uint32_t code,
                                                         const std::uint8_t*, std::uint32_t,
                                                         std::uint8_t* out, std::uint32_t outSize,
                                                         std::uint32_t* returned,
                                                         std::uint32_t* error) {
    auto* handle = reinterpret_cast<OpenHandle*>(open);
    *returned = 0;
    if (code != kStatusRequest) {
        *error = kErrorNotSupported;
        return 0;
    }
    if ((handle->access & kGenericRead) == 0) {
        *error = kErrorAccessDenied;
        return 0;
    }
    if (out == nullptr || outSize < 4) {
        *error = kErrorInsufficientBuffer;
        return 0;
    }
    std::uint32_t word = handle->device->status.load();
    std::memcpy(out, &word, 4);
    *returned = 4;
    return 1;
}

} // extern "C"
