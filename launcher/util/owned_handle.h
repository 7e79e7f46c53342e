// Owned system handles of the launcher's layers: an owner closes its handle once, the way its
// kind is closed, when it goes or is given another one. Owners move and never copy; none of
// their operations throws.
//
// A kind is a traits type with
//   using Handle = ...;                    the handle as the system hands it out
//   static Handle Empty();                 what an owner holds when it holds nothing
//   static bool IsValid(Handle);           false for every value the kind reports failure with
//   static void Close(Handle);             releases a valid handle
// An owner keeps whatever it is given, also a failure value (so that Get() tells the caller
// what the system returned), and closes only valid handles.
#pragma once

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/sync.h"
#include "ce/types.h"

#include <utility>

namespace util {

template <class Traits> class Owned {
  public:
    using Handle = typename Traits::Handle;

    Owned() noexcept : handle_(Traits::Empty()) {}
    explicit Owned(Handle handle) noexcept : handle_(handle) {}
    ~Owned() { Reset(); }

    Owned(Owned&& other) noexcept : handle_(other.Release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Handle Get() const noexcept { return handle_; }
    bool IsValid() const noexcept { return Traits::IsValid(handle_); }
    explicit operator bool() const noexcept { return IsValid(); }

    // Hands the handle to the caller, who closes it from now on (or lets it go on purpose).
    Handle Release() noexcept { return std::exchange(handle_, Traits::Empty()); }

    // Closes the handle held (when valid) and holds `handle` instead.
    void Reset(Handle handle = Traits::Empty()) noexcept {
        Handle old = std::exchange(handle_, handle);
        if (Traits::IsValid(old)) {
            Traits::Close(old);
        }
    }

  private:
    Handle handle_;
};

// How a kind reports failure: with null only, or with null and INVALID_HANDLE_VALUE.
enum class FailureValues { Null, NullOrInvalid };

// A kind whose handles of type H are closed by calling `close` on them.
template <class H, auto close, FailureValues failure> struct CloseTraits {
    using Handle = H;
    static Handle Empty() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept {
        if constexpr (failure == FailureValues::NullOrInvalid) {
            return handle != nullptr && handle != INVALID_HANDLE_VALUE;
        } else {
            return handle != nullptr;
        }
    }
    static void Close(Handle handle) noexcept { close(handle); }
};

// Kernel objects: events, mutexes, threads, processes, file mappings.
using KernelHandleTraits = CloseTraits<HANDLE, CloseHandle, FailureValues::Null>;
// Files and devices opened by CreateFileW (null is what an owner holds before it has a file).
using FileHandleTraits = CloseTraits<HANDLE, CloseHandle, FailureValues::NullOrInvalid>;
// A file search of FindFirstFileW.
using FindHandleTraits = CloseTraits<HANDLE, FindClose, FailureValues::NullOrInvalid>;
// A store search of FindFirstStore.
using StoreSearchTraits = CloseTraits<HANDLE, FindCloseStore, FailureValues::NullOrInvalid>;
// An opened or created registry key (never one of the predefined root keys).
using RegistryKeyTraits = CloseTraits<HKEY, RegCloseKey, FailureValues::Null>;
// A driver loaded by ActivateDevice; releasing it unloads the driver.
using DeviceActivationTraits = CloseTraits<HANDLE, DeactivateDevice, FailureValues::NullOrInvalid>;
// A view of a file mapping, as the bytes it shows.
using MappedViewTraits = CloseTraits<BYTE*, UnmapViewOfFile, FailureValues::Null>;

using OwnedHandle = Owned<KernelHandleTraits>;
using OwnedFile = Owned<FileHandleTraits>;
using OwnedFind = Owned<FindHandleTraits>;
using OwnedStoreSearch = Owned<StoreSearchTraits>;
using OwnedKey = Owned<RegistryKeyTraits>;
using OwnedDevice = Owned<DeviceActivationTraits>;
using OwnedView = Owned<MappedViewTraits>;

} // namespace util
