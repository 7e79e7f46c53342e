// System information of the instrument: the operating-system version, the device identifier,
// language and code page, text conversion between UTF-16 and the code pages, the stores, and
// the tick count. The answers come from the instrument's configuration.
#include "ce/kernel.h"
#include "core/clock.h"
#include "core/handles.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "instrument/link/instrument_clock.h"
#include "instrument/link/utf.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ce_internal;

namespace {

constexpr DWORD kOsVersionInfoSize = sizeof(OSVERSIONINFOW);
constexpr DWORD kStoreInfoSize = sizeof(STOREINFO);
constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr char16_t kReplacement = 0xFFFD;

static_assert(std::endian::native == std::endian::little, "UTF-16LE is the host's char16_t");

// ---- Code pages ----

// An iconv conversion, opened for one call (descriptors are not shared between threads).
class Converter {
  public:
    Converter(const std::string& to, const std::string& from)
        : cd_(::iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) {
            ::iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // One step of the conversion; the result of iconv(3).
    std::size_t Step(char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) {
        return ::iconv(cd_, in, inLeft, out, outLeft);
    }

  private:
    iconv_t cd_;
};

// A conversion between UTF-16 and a Windows code page, whose host name is "CP1252" or else
// "WINDOWS-1252"; null when the host does not know the page.
std::unique_ptr<Converter> OpenCodePage(UINT page, bool toPage) {
    for (const char* prefix : {"CP", "WINDOWS-"}) {
        std::string name = prefix + std::to_string(page);
        auto converter = toPage ? std::make_unique<Converter>(name, "UTF-16LE")
                                : std::make_unique<Converter>("UTF-16LE", name);
        if (converter->ok()) {
            return converter;
        }
    }
    return nullptr;
}

enum class Page { Utf8, Ansi, Unknown };

// CP_UTF8, or CP_ACP and the instrument's own ANSI code page; others are not supported.
Page ClassifyPage(UINT codePage, UINT& page) {
    UINT ansi = GetACP();
    page = codePage == CP_ACP ? ansi : codePage;
    if (page == CP_UTF8) {
        return Page::Utf8;
    }
    return page == ansi ? Page::Ansi : Page::Unknown;
}

int FailWith(DWORD error) {
    SetLastError(error);
    return 0;
}

// Hands a converted text to the caller: its size when outSize is 0, else the text when it fits.
template <class Char>
int Deliver(const std::basic_string<Char>& converted, Char* out, int outSize) {
    if (converted.size() > static_cast<std::size_t>(INT_MAX)) {
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    if (outSize == 0) {
        return static_cast<int>(converted.size());
    }
    if (converted.size() > static_cast<std::size_t>(outSize)) {
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(out, converted.data(), converted.size() * sizeof(Char));
    return static_cast<int>(converted.size());
}

// Converts to an ANSI code page one character at a time, so that each character that the page
// lacks becomes the default character.
bool EncodeAnsi(UINT page, const char16_t* text, std::size_t n, const std::string& fallback,
                std::string& out, bool& usedDefault) {
    auto converter = OpenCodePage(page, true);
    if (!converter) {
        return false;
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t units = 1;
        bool lone = false;
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
            if (i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                units = 2;
            } else {
                lone = true;
            }
        } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            lone = true;
        }
        char16_t unit[2] = {text[i], units == 2 ? text[i + 1] : u'\0'};
        char bytes[16];
        char* in = reinterpret_cast<char*>(unit);
        std::size_t inLeft = units * sizeof(char16_t);
        char* o = bytes;
        std::size_t outLeft = sizeof bytes;
        if (!lone && converter->Step(&in, &inLeft, &o, &outLeft) != static_cast<std::size_t>(-1) &&
            inLeft == 0) {
            out.append(bytes, static_cast<std::size_t>(o - bytes));
        } else {
            converter->Step(nullptr, nullptr, nullptr, nullptr); // back to the initial state
            out += fallback;
            usedDefault = true;
        }
        i += units;
    }
    return true;
}

// Converts from an ANSI code page; each byte sequence the page does not define becomes one
// U+FFFD (or fails when strict).
bool DecodeAnsi(UINT page, const char* text, std::size_t n, bool strict, std::u16string& out,
                DWORD& error) {
    auto converter = OpenCodePage(page, false);
    if (!converter) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // A byte never yields more than one UTF-16 unit, a four-byte sequence at most two.
    std::vector<char16_t> buffer(n + 4);
    char* in = const_cast<char*>(text);
    std::size_t inLeft = n;
    while (inLeft > 0) {
        char* o = reinterpret_cast<char*>(buffer.data());
        std::size_t outLeft = buffer.size() * sizeof(char16_t);
        std::size_t result = converter->Step(&in, &inLeft, &o, &outLeft);
        int err = errno;
        out.append(buffer.data(),
                   static_cast<std::size_t>(o - reinterpret_cast<char*>(buffer.data())) /
                       sizeof(char16_t));
        if (result == static_cast<std::size_t>(-1)) {
            if (err == E2BIG) {
                continue;
            }
            if (strict) {
                error = ERROR_NO_UNICODE_TRANSLATION;
                return false;
            }
            out += kReplacement;
            ++in;
            --inLeft;
            converter->Step(nullptr, nullptr, nullptr, nullptr);
        }
    }
    return true;
}

// ---- Stores ----

class StoreSearch final : public HandleObject {
  public:
    explicit StoreSearch(std::vector<instrument::Store> stores) : stores_(std::move(stores)) {}
    const char* Kind() const override { return "store search"; }

    // Fills info with the next store; false at the end.
    bool Next(STOREINFO& info) {
        std::lock_guard guard(lock_);
        if (next_ >= stores_.size()) {
            return false;
        }
        Fill(info, stores_[next_], next_);
        ++next_;
        return true;
    }

  private:
    template <std::size_t N> static void CopyName(WCHAR (&to)[N], const std::u16string& from) {
        std::size_t n = from.size() < N - 1 ? from.size() : N - 1;
        std::memcpy(to, from.data(), n * sizeof(WCHAR));
        to[n] = 0;
    }

    static void Fill(STOREINFO& info, const instrument::Store& store, std::size_t index) {
        info = STOREINFO{};
        info.cbSize = kStoreInfoSize;
        CopyName(info.szDeviceName, FromUtf8("DSK" + std::to_string(index + 1) + ":"));
        CopyName(info.szStoreName, FromUtf8(store.name));
        info.sdi.cbSize = sizeof(STORAGEDEVICEINFO);
        CopyName(info.sdi.szProfile, FromUtf8(store.profile));
        info.dwBytesPerSector = 512;
    }

    std::mutex lock_;
    std::vector<instrument::Store> stores_;
    std::size_t next_ = 0;
};

} // namespace

// ---- Version and device identity ----

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != kOsVersionInfoSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const instrument::Config& config = InstrumentConfig();
    info->dwMajorVersion = config.osMajor;
    info->dwMinorVersion = config.osMinor;
    info->dwBuildNumber = config.osBuild;
    info->dwPlatformId = config.osPlatform;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned) {
    (void)in;
    (void)inSize;
    if (returned != nullptr) {
        *returned = 0;
    }
    if (code != IOCTL_HAL_GET_DEVICEID) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The record, then the preset identifier, then the platform identifier.
    const instrument::Config& config = InstrumentConfig();
    const std::string& preset = config.presetId;
    const std::string& platform = config.platformId;
    std::uint64_t needed64 = sizeof(DEVICE_ID) + preset.size() + platform.size();
    if (needed64 > 0xFFFFFFFFu) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    DWORD needed = static_cast<DWORD>(needed64);
    if (out == nullptr || outSize < needed) {
        if (out != nullptr && outSize >= sizeof(DWORD)) {
            std::memcpy(out, &needed, sizeof needed);
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DEVICE_ID id = {};
    id.dwSize = needed;
    id.dwPresetIDOffset = sizeof(DEVICE_ID);
    id.dwPresetIDBytes = static_cast<DWORD>(preset.size());
    id.dwPlatformIDOffset = static_cast<DWORD>(sizeof(DEVICE_ID) + preset.size());
    id.dwPlatformIDBytes = static_cast<DWORD>(platform.size());
    auto* bytes = static_cast<unsigned char*>(out);
    std::memcpy(bytes, &id, sizeof id);
    std::memcpy(bytes + id.dwPresetIDOffset, preset.data(), preset.size());
    std::memcpy(bytes + id.dwPlatformIDOffset, platform.data(), platform.size());
    if (returned != nullptr) {
        *returned = needed;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

LANGID GetSystemDefaultLangID() {
    return static_cast<LANGID>(InstrumentConfig().language);
}
LANGID GetUserDefaultLangID() {
    return static_cast<LANGID>(InstrumentConfig().language);
}
UINT GetACP() {
    return InstrumentConfig().ansiCodePage;
}

// ---- Text conversion ----

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out,
                        int outSize, LPCSTR defaultChar, BOOL* usedDefault) {
    if (text == nullptr || length == 0 || length < -1 || outSize < 0 ||
        (out == nullptr && outSize > 0)) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (flags != 0) {
        return FailWith(ERROR_INVALID_FLAGS);
    }
    UINT page = 0;
    Page kind = ClassifyPage(codePage, page);
    if (kind == Page::Unknown) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    // With -1 the terminator is converted and counted too.
    std::size_t n = length == -1 ? static_cast<std::size_t>(lstrlenW(text)) + 1
                                 : static_cast<std::size_t>(length);
    std::string converted;
    if (kind == Page::Utf8) {
        if (defaultChar != nullptr || usedDefault != nullptr) {
            return FailWith(ERROR_INVALID_PARAMETER);
        }
        converted = ToUtf8(std::u16string_view(text, n));
    } else {
        std::string fallback =
            defaultChar != nullptr && defaultChar[0] != 0 ? std::string(1, defaultChar[0]) : "?";
        bool defaulted = false;
        if (!EncodeAnsi(page, text, n, fallback, converted, defaulted)) {
            return FailWith(ERROR_INVALID_PARAMETER);
        }
        if (usedDefault != nullptr) {
            *usedDefault = defaulted ? TRUE : FALSE;
        }
    }
    return Deliver(converted, out, outSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize) {
    if (text == nullptr || length == 0 || length < -1 || outSize < 0 ||
        (out == nullptr && outSize > 0)) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    UINT page = 0;
    Page kind = ClassifyPage(codePage, page);
    if (kind == Page::Unknown) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    DWORD allowed =
        kind == Page::Utf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
    if ((flags & ~allowed) != 0) {
        return FailWith(ERROR_INVALID_FLAGS);
    }
    bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    std::size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
    std::u16string converted;
    if (kind == Page::Utf8) {
        if (!instrument::Utf8ToUtf16(std::string_view(text, n), converted, strict)) {
            return FailWith(ERROR_NO_UNICODE_TRANSLATION);
        }
    } else {
        DWORD error = 0;
        if (!DecodeAnsi(page, text, n, strict, converted, error)) {
            return FailWith(error);
        }
    }
    return Deliver(converted, out, outSize);
}

// ---- Stores ----

HANDLE FindFirstStore(STOREINFO* info) {
    if (info == nullptr || info->cbSize != kStoreInfoSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<StoreSearch>(InstrumentConfig().stores);
    if (!search->Next(*info)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    return AddHandle(std::move(search));
}

BOOL FindNextStore(HANDLE find, STOREINFO* info) {
    auto search = LookupHandleAs<StoreSearch>(find);
    if (!search) {
        return FALSE;
    }
    if (info == nullptr || info->cbSize != kStoreInfoSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!search->Next(*info)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindCloseStore(HANDLE find) {
    if (!LookupHandleAs<StoreSearch>(find) || !RemoveHandle(find)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// ---- Time ----

DWORD GetTickCount() {
    // The window layer's clock, so that timers and tick counts agree (tests move it).
    return static_cast<DWORD>(ce_internal::CurrentClock().NowMs()); // wraps like the instrument's
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    // With instrument time that skips, a sleep is one of the instrument's waits: it sleeps on
    // the clock's epoch word, which a jump of the time changes.
    ce_clock::BlockedWait blocked;
    if (blocked.Active()) {
        using ce_clock::InstrumentClock;
        const std::uint64_t deadline = milliseconds == INFINITE
                                           ? ce_clock::kNoDeadline
                                           : InstrumentClock::NowMs() + milliseconds;
        std::uint32_t* epoch = InstrumentClock::EpochWord();
        for (;;) {
            const std::uint32_t seen = std::atomic_ref<std::uint32_t>(*epoch).load();
            blocked.Look(deadline, "Sleep");
            if (InstrumentClock::NowMs() >= deadline) {
                return;
            }
            blocked.Sleeping();
            const std::uint64_t left = ce_clock::RealMsUntil(deadline, 3600 * 1000);
            const timespec wait{static_cast<time_t>(left / 1000),
                                static_cast<long>(left % 1000) * 1000000};
            syscall(SYS_futex, epoch, FUTEX_WAIT, seen, &wait, nullptr, 0);
        }
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
