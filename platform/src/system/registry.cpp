#include "ce/registry.h"

#include "ce/kernel.h"
#include "core/handles.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "fs/power.h"
#include "instrument/link/registry_store.h"

#include <cstring>
#include <string>

namespace ce_internal {
namespace {

// An open key: the full path of the key it names.
class RegistryKeyObject : public HandleObject {
  public:
    explicit RegistryKeyObject(std::string keyPath) : path(std::move(keyPath)) {}
    const char* Kind() const override { return "registry key"; }
    const std::string path;
};

const char* RootName(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) {
        return "HKEY_CLASSES_ROOT";
    }
    if (key == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    if (key == HKEY_LOCAL_MACHINE) {
        return "HKEY_LOCAL_MACHINE";
    }
    if (key == HKEY_USERS) {
        return "HKEY_USERS";
    }
    return nullptr;
}

// The path of an open or root key; false for a handle that is neither.
bool KeyPath(HKEY key, std::string& path) {
    if (const char* root = RootName(key)) {
        path = root;
        return true;
    }
    DWORD saved = GetLastError();
    auto object = LookupHandleAs<RegistryKeyObject>(reinterpret_cast<HANDLE>(key));
    SetLastErrorValue(saved);
    if (!object) {
        return false;
    }
    path = object->path;
    return true;
}

LONG SubKeyPath(HKEY key, LPCWSTR subKey, std::string& path) {
    std::string base;
    if (!KeyPath(key, base)) {
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    std::u16string_view sub = subKey == nullptr ? std::u16string_view() : subKey;
    return static_cast<LONG>(instrument::RegistryStore::JoinPath(base, ToUtf8(sub), path));
}

instrument::RegistryStore Store(host::ReplaceSteps* steps = nullptr) {
    return instrument::RegistryStore(StateDir(), steps);
}

HKEY NewKey(std::string path) {
    return reinterpret_cast<HKEY>(AddHandle(std::make_shared<RegistryKeyObject>(std::move(path))));
}

std::string ValueName(LPCWSTR name) {
    return name == nullptr ? std::string() : ToUtf8(name);
}

} // namespace
} // namespace ce_internal

using namespace ce_internal;

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD, REGSAM,
                     LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (result == nullptr || reserved != 0) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    std::string path;
    if (LONG error = SubKeyPath(key, subKey, path); error != 0) {
        return error;
    }
    bool created = false;
    RegistryReplace replace(path);
    if (std::uint32_t error = Store(&replace).CreateKey(path, &created); error != 0) {
        return static_cast<LONG>(error);
    }
    *result = NewKey(std::move(path));
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM, PHKEY result) {
    if (result == nullptr || options != 0) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    std::string path;
    if (LONG error = SubKeyPath(key, subKey, path); error != 0) {
        return error;
    }
    std::uint32_t error = 0;
    if (!Store().KeyExists(path, &error)) {
        return static_cast<LONG>(error != 0 ? error : ERROR_FILE_NOT_FOUND);
    }
    *result = NewKey(std::move(path));
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
    std::string path;
    if (!KeyPath(key, path)) {
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    bool typeKnown = type == REG_SZ || type == REG_MULTI_SZ || type == REG_BINARY ||
                     (type == REG_DWORD && size == sizeof(DWORD));
    if (reserved != 0 || !typeKnown || (data == nullptr && size != 0)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    instrument::RegistryValue value;
    value.type = type;
    if (size != 0) {
        value.data.assign(reinterpret_cast<const char*>(data), size);
    }
    RegistryReplace replace(path);
    return static_cast<LONG>(Store(&replace).SetValue(path, ValueName(valueName), value));
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
    std::string path;
    if (!KeyPath(key, path)) {
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    if (reserved != nullptr || (data != nullptr && size == nullptr)) {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    instrument::RegistryValue value;
    if (std::uint32_t error = Store().QueryValue(path, ValueName(valueName), value); error != 0) {
        return static_cast<LONG>(error);
    }
    if (type != nullptr) {
        *type = value.type;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD needed = static_cast<DWORD>(value.data.size());
    DWORD room = *size;
    *size = needed;
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (room < needed) {
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (needed != 0) {
        std::memcpy(data, value.data.data(), needed);
    }
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (subKey == nullptr || *subKey == u'\0') {
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    std::string path;
    if (LONG error = SubKeyPath(key, subKey, path); error != 0) {
        return error;
    }
    RegistryReplace replace(path);
    return static_cast<LONG>(Store(&replace).DeleteKey(path));
}

LONG RegCloseKey(HKEY key) {
    if (RootName(key) != nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD saved = GetLastError();
    auto object = LookupHandleAs<RegistryKeyObject>(reinterpret_cast<HANDLE>(key));
    bool removed = object && RemoveHandle(reinterpret_cast<HANDLE>(key));
    SetLastErrorValue(saved);
    return removed ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_HANDLE);
}
