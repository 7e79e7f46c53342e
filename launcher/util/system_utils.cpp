#include "util/system_utils.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/types.h"
#include "util/owned_handle.h"
#include "wire/byte_order.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr DWORD kOsVersionInfoSize = 276;
constexpr DWORD kStoreInfoSize = 240;
constexpr std::size_t kStoreProfileChars = 32;
constexpr std::size_t kFixedInfoBytes = 52;
constexpr std::size_t kNumberTextBytes = 128;

// Length of a text that must be terminated within `capacity` characters; `capacity` when it
// is not.
std::size_t BoundedLength(LPCWSTR text, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && text[n] != 0) {
        ++n;
    }
    return n;
}

bool AppendTexts(LPWSTR destination, std::size_t capacity, std::size_t length,
                 const LPCWSTR (&texts)[4]) {
    for (LPCWSTR text : texts) {
        if (text == nullptr) {
            break;
        }
        std::size_t add = static_cast<std::size_t>(lstrlenW(text));
        if (length + add >= capacity) {
            return false;
        }
        std::memcpy(destination + length, text, (add + 1) * sizeof(WCHAR));
        length += add;
    }
    return true;
}

bool IsAsciiLetter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

WCHAR OtherCase(WCHAR c) {
    return static_cast<WCHAR>(c ^ 0x20);
}

DWORD ReadWord(const BYTE* block, std::size_t offset) {
    return wire::LoadLe32(block + offset);
}

void WriteWord(BYTE* block, std::size_t offset, DWORD value) {
    wire::StoreLe32(block + offset, value);
}

} // namespace

bool GetLauncherFolder(LPWSTR buffer, DWORD capacity) {
    if (buffer == nullptr || capacity == 0) {
        return false;
    }
    DWORD length = GetModuleFileNameW(nullptr, buffer, capacity);
    // A path cut to the capacity would give a wrong folder.
    if (length == 0 || length >= capacity) {
        return false;
    }
    for (DWORD i = length; i > 0; --i) {
        if (buffer[i - 1] == u'\\') {
            buffer[i - 1] = 0;
            return true;
        }
    }
    return false;
}

bool GetLauncherVersion(VS_FIXEDFILEINFO* out) {
    if (out == nullptr) {
        return false;
    }
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        return false;
    }
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]());
    if (!block) {
        return false;
    }
    LPVOID fixed = nullptr;
    UINT fixedLength = 0;
    if (!GetFileVersionInfoW(path, handle, size, block.get()) ||
        !VerQueryValueW(block.get(), u"\\", &fixed, &fixedLength) || fixed == nullptr ||
        fixedLength < kFixedInfoBytes) {
        return false;
    }
    std::memcpy(out, fixed, kFixedInfoBytes);
    return true;
}

bool IsCeVersionAtLeast(DWORD major) {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = kOsVersionInfoSize;
    return GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_CE &&
           info.dwMajorVersion >= major;
}

bool PlatformIdStartsWith(const char* expected, DWORD count) {
    constexpr std::size_t kHeaderBytes = sizeof(DEVICE_ID);
    constexpr std::size_t kSizeAt = offsetof(DEVICE_ID, dwSize);
    constexpr std::size_t kPlatformOffsetAt = offsetof(DEVICE_ID, dwPlatformIDOffset);
    constexpr std::size_t kPlatformBytesAt = offsetof(DEVICE_ID, dwPlatformIDBytes);
    if (expected == nullptr && count > 0) {
        return false;
    }

    // The first request only learns the size of the whole answer.
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[kHeaderBytes]());
    if (!block) {
        return false;
    }
    WriteWord(block.get(), kSizeAt, 0);
    DWORD returned = 0;
    KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, block.get(), kHeaderBytes, &returned);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    DWORD needed = ReadWord(block.get(), kSizeAt);
    block.reset();
    if (needed < kHeaderBytes) {
        return false;
    }
    block.reset(new (std::nothrow) BYTE[needed]());
    if (!block) {
        return false;
    }
    WriteWord(block.get(), kSizeAt, needed);
    if (!KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, block.get(), needed, &returned)) {
        return false;
    }

    DWORD idOffset = ReadWord(block.get(), kPlatformOffsetAt);
    DWORD idBytes = ReadWord(block.get(), kPlatformBytesAt);
    if (idBytes < count) {
        return false;
    }
    // The identifier has to lie inside the answer.
    if (static_cast<std::uint64_t>(idOffset) + count > needed) {
        return false;
    }
    return count == 0 || std::memcmp(block.get() + idOffset, expected, count) == 0;
}

bool StartProgram(LPCWSTR path, LPCWSTR commandLine) {
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(path, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                        &info)) {
        return false;
    }
    // Not waited for: both handles go here, the thread's first.
    const util::OwnedHandle process(info.hProcess);
    const util::OwnedHandle thread(info.hThread);
    return true;
}

bool FindStoreProfile(LPCWSTR storeName, LPWSTR profile) {
    if (storeName == nullptr || profile == nullptr) {
        return false;
    }
    STOREINFO info = {};
    info.cbSize = kStoreInfoSize;
    const util::OwnedStoreSearch search(FindFirstStore(&info));
    if (!search) {
        return false;
    }
    do {
        if (lstrcmpW(info.szStoreName, storeName) == 0) {
            std::size_t length = BoundedLength(info.sdi.szProfile, kStoreProfileChars - 1);
            std::memcpy(profile, info.sdi.szProfile, length * sizeof(WCHAR));
            profile[length] = 0;
            return true;
        }
        info.cbSize = kStoreInfoSize;
    } while (FindNextStore(search.Get(), &info));
    return false;
}

bool WaitMilliseconds(DWORD milliseconds) {
    // An event that nobody sets: the wait can only end by its time-out.
    const util::OwnedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return event && WaitForSingleObject(event.Get(), milliseconds) == WAIT_TIMEOUT;
}

bool JoinText(LPWSTR destination, std::size_t capacity, LPCWSTR s1, LPCWSTR s2, LPCWSTR s3,
              LPCWSTR s4) {
    if (destination == nullptr || capacity == 0) {
        return false;
    }
    destination[0] = 0;
    return AppendTexts(destination, capacity, 0, {s1, s2, s3, s4});
}

bool AppendText(LPWSTR destination, std::size_t capacity, LPCWSTR s1, LPCWSTR s2, LPCWSTR s3,
                LPCWSTR s4) {
    if (destination == nullptr || capacity == 0) {
        return false;
    }
    std::size_t length = BoundedLength(destination, capacity);
    if (length == capacity) {
        return false; // not a terminated text of this capacity
    }
    return AppendTexts(destination, capacity, length, {s1, s2, s3, s4});
}

bool MatchPrefix(LPCWSTR text, LPCWSTR prefix, std::size_t count) {
    return _wcsnicmp(text, prefix, count) == 0;
}

bool ContainsNoCase(LPCWSTR text, LPCWSTR word) {
    if (text == nullptr || word == nullptr || text[0] == 0) {
        return false;
    }
    for (std::size_t start = 0; text[start] != 0; ++start) {
        std::size_t i = 0;
        while (word[i] != 0 && text[start + i] != 0) {
            WCHAR t = text[start + i];
            WCHAR w = word[i];
            if (t != w && !(IsAsciiLetter(t) && OtherCase(t) == w)) {
                break;
            }
            ++i;
        }
        if (word[i] == 0) {
            return true;
        }
    }
    return false;
}

bool IsNumericText(LPCWSTR text) {
    if (text == nullptr) {
        return false;
    }
    for (; *text != 0; ++text) {
        WCHAR c = *text;
        if (!((c >= u'0' && c <= u'9') || c == u' ' || c == u'+' || c == u'-' || c == u'.')) {
            return false;
        }
    }
    return true;
}

bool ParseByteValue(LPCWSTR text, BYTE* out) {
    if (out == nullptr || !IsNumericText(text)) {
        return false;
    }
    char narrow[kNumberTextBytes];
    std::size_t length = static_cast<std::size_t>(lstrlenW(text));
    if (length > kNumberTextBytes - 1) {
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        narrow[i] = static_cast<char>(text[i] & 0xFF);
    }
    DWORD value = 0;
    bool negative = false;
    if (!ParseUnsigned32(narrow, &value, &negative) || negative || value > 255) {
        return false;
    }
    *out = static_cast<BYTE>(value);
    return true;
}

bool ParseUnsigned32(const char* text, DWORD* value, bool* negative) {
    if (value == nullptr) {
        return false;
    }
    *value = 0;
    if (negative != nullptr) {
        *negative = false;
    }
    if (text == nullptr || std::strlen(text) > kNumberTextBytes) {
        return false;
    }
    // Sign, at most 128 digits or point, terminator.
    char normal[kNumberTextBytes + 2];
    if (!NormalizeNumber(text, normal, sizeof normal)) {
        return false;
    }
    const char* digits = normal + 1;
    std::size_t count = std::strlen(digits);
    if (std::strchr(digits, '.') != nullptr || count > 10) {
        return false;
    }
    if (count == 10 && std::strcmp(digits, "4294967295") > 0) {
        return false;
    }
    DWORD result = 0;
    for (std::size_t i = 0; i < count; ++i) {
        result = result * 10 + static_cast<DWORD>(digits[i] - '0');
    }
    *value = result;
    if (negative != nullptr) {
        *negative = normal[0] == '-';
    }
    return true;
}

bool NormalizeNumber(const char* text, char* result, std::size_t capacity) {
    if (text == nullptr || result == nullptr || capacity < 2) {
        return false;
    }
    std::size_t length = 1; // result[0] is the sign
    result[0] = ' ';
    bool signSeen = false;
    bool bodySeen = false; // a digit or the point
    bool pointSeen = false;
    bool digitSeen = false;
    for (const char* p = text; *p != 0; ++p) {
        char c = *p;
        if (c == ' ') {
            if (!bodySeen) {
                continue;
            }
            if (!digitSeen) {
                return false; // the point alone
            }
            break;
        }
        if (c == '+' || c == '-') {
            if (signSeen || bodySeen) {
                return false;
            }
            signSeen = true;
            result[0] = c == '-' ? '-' : ' ';
            continue;
        }
        if (c == '.') {
            if (pointSeen) {
                return false;
            }
            pointSeen = true;
        } else if (c >= '0' && c <= '9') {
            digitSeen = true;
        } else {
            return false;
        }
        if (length + 1 >= capacity) {
            return false;
        }
        result[length++] = c;
        bodySeen = true;
    }
    if (!bodySeen) {
        return false; // empty, only blanks, or only a sign
    }
    result[length] = 0;
    return true;
}

bool ToNarrowText(LPCWSTR text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return false;
    }
    buffer[0] = 0;
    if (text == nullptr) {
        return false;
    }
    int length = lstrlenW(text);
    if (length == 0) {
        return true;
    }
    // With no room at all the conversion would only report the size it needs.
    if (capacity < 2) {
        return false;
    }
    int room = capacity - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity - 1);
    int written = WideCharToMultiByte(CP_ACP, 0, text, length, buffer, room, nullptr, nullptr);
    if (written <= 0 || written > room) {
        buffer[0] = 0;
        return false;
    }
    buffer[written] = 0;
    return true;
}
