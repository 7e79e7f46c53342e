#include "update/package_digests.h"

#include "ce/kernel.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"

#include <array>
#include <string_view>

namespace {

constexpr WCHAR kKeyFolder[] = u"\\Windows\\setupkeys";
constexpr WCHAR kKeyPattern[] = u"\\Windows\\setupkeys\\*.pub";
// A key line is about 90 characters; anything much longer is not a key file.
constexpr DWORD kKeyFileLimit = 512;

// Reads a key file through the platform; false when it cannot be read or holds no key line.
bool ReadKeyFile(LPCWSTR path, std::array<unsigned char, kPublicKeySize>& key) {
    const util::OwnedFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        return false;
    }
    char text[kKeyFileLimit];
    DWORD got = 0;
    if (!ReadFile(file.Get(), text, kKeyFileLimit, &got, nullptr) || got == kKeyFileLimit) {
        return false;
    }
    return ParseKeyLine(std::string_view(text, got), kPublicKeyKind, key);
}

} // namespace

InstrumentKeys LoadInstrumentKeys() {
    InstrumentKeys result;
    WIN32_FIND_DATAW found{};
    const util::OwnedFind find(FindFirstFileW(kKeyPattern, &found));
    if (find.Get() == INVALID_HANDLE_VALUE) {
        return result;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        result.demanded = true;
        WCHAR path[MAX_PATH];
        std::array<unsigned char, kPublicKeySize> key{};
        if (JoinText(path, MAX_PATH, kKeyFolder, u"\\", found.cFileName) &&
            ReadKeyFile(path, key)) {
            result.keys.push_back(key);
        }
    } while (FindNextFileW(find.Get(), &found));
    return result;
}
