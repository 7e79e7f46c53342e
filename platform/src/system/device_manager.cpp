#include "ce/devices.h"

#include "ce/kernel.h"
#include "core/connection.h"
#include "core/text_convert.h"

#include <cstdint>

namespace {

// Device handles are the instrument's, not the process's: they live in a range of their own
// that the process's handle table never gives out.
constexpr std::uintptr_t kDeviceHandleBase = 0x5E000000u;
constexpr std::uintptr_t kDeviceHandleLimit = 0x5F000000u;

} // namespace

HANDLE ActivateDevice(LPCWSTR registryPath, DWORD clientInfo) {
    if (registryPath == nullptr || *registryPath == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    instrument::Json reply;
    using instrument::request::ActivateDevice;
    if (!ce_internal::CallInstrument({{instrument::request::kOp, ActivateDevice::kName},
                                      {ActivateDevice::kKey, ce_internal::ToUtf8(registryPath)},
                                      {ActivateDevice::kContext, clientInfo}},
                                     reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return nullptr;
    }
    std::uintptr_t handle = reply.value(ActivateDevice::kHandle, 0u);
    if (!reply.value(instrument::request::kOk, false) || handle == 0 ||
        handle >= kDeviceHandleLimit - kDeviceHandleBase) {
        SetLastError(reply.value(instrument::request::kError, ERROR_GEN_FAILURE));
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(kDeviceHandleBase + handle);
}

BOOL DeactivateDevice(HANDLE device) {
    auto value = reinterpret_cast<std::uintptr_t>(device);
    if (value <= kDeviceHandleBase || value >= kDeviceHandleLimit) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    instrument::Json reply;
    using instrument::request::DeactivateDevice;
    if (!ce_internal::CallInstrument({{instrument::request::kOp, DeactivateDevice::kName},
                                      {DeactivateDevice::kHandle, value - kDeviceHandleBase}},
                                     reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    if (!reply.value(instrument::request::kOk, false)) {
        SetLastError(reply.value(instrument::request::kError, ERROR_INVALID_HANDLE));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
