// The registry entries that load the virtual file disk driver ("\Windows\vfdisk.dll") and name
// its mounted folder, for the instrument programs that load it themselves.
#pragma once

#include "ce/registry.h"

#include <string>

namespace vfdisk_registry {

inline const char16_t* kKey = u"Software\\Apps\\VFDisk";
inline const char16_t* kProfileKey = u"System\\StorageManager\\Profiles\\VFDisk";

inline bool SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() * 2)) == static_cast<LONG>(ERROR_SUCCESS);
}

// Writes the driver's key and the storage profile; false when either cannot be written.
inline bool Register() {
    HKEY key = nullptr;
    bool ok =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) == 0 &&
        SetText(key, u"Dll", u"vfdisk.dll") && SetText(key, u"Prefix", u"DSK") &&
        SetText(key, u"IClass", u"{A4E7EDDA-E575-4252-9D6B-4195D48BB865}");
    RegCloseKey(key);
    ok = ok &&
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProfileKey, 0, nullptr, 0, 0, nullptr, &key,
                         nullptr) == 0 &&
         SetText(key, u"Folder", u"Virtual File Disk");
    RegCloseKey(key);
    return ok;
}

} // namespace vfdisk_registry
