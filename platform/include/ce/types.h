// Basic types, records and numeric constants of the instrument's operating system, as the
// launcher uses them. Text is UTF-16 (char16_t); handles are opaque pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/error_codes.h"

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using ULONGLONG = std::uint64_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
// A kernel object's handle (file, event, thread, process...): any of them.
using HANDLE = void*;
// Handles of the other kinds point to distinct incomplete types, so that one kind (or any
// other pointer) is not taken for another.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE; // a module is named by its instance handle
using LANGID = WORD;
using LPDWORD = DWORD*;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// This cast yields a pointer, which rules out constexpr, so it is an inline const. It is all bits
// set, not null: a failed CreateFileW must be tested against this value, since a null test would
// miss the failure.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Both views share the same eight bytes, which relies on a little-endian machine. LowPart 0 with
// HighPart 1 reads as QuadPart 4294967296.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

using LONGLONG = std::int64_t;
// The signed counterpart: the sign sits in HighPart, so QuadPart -1 reads as HighPart -1 and
// LowPart 0xFFFFFFFF.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Error codes (thread's last error) ----
// The numbers themselves are in wire/error_codes.h.
constexpr DWORD WAIT_TIMEOUT = 258;

// ---- Files ----
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
// With OPEN_EXISTING, CreateFileW opens a folder: its handle serves FlushFileBuffers only.
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
// All bits are set, so compare with this before testing single attributes; otherwise a failed
// query would also pass the test for FILE_ATTRIBUTE_DIRECTORY.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// This can also be the true low half of a large file's size, so the last error decides whether the
// call failed.
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first here, unlike in ULARGE_INTEGER, so combine the halves by value and
    // do not overlay the union.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};

// ---- Processes ----
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// With at most 64 handles, signalled results are 0 to 63 and abandoned ones 0x80 to 0xBF, so the
// two ranges never meet each other or WAIT_TIMEOUT (258). Subtracting the range's base gives the
// handle's index.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD CREATE_SUSPENDED = 0x4;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
struct STARTUPINFOW {
    DWORD cb;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

// ---- Version and device identity ----
constexpr DWORD VER_PLATFORM_WIN32_CE = 3;
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
// Five DWORDs (20 bytes) and 128 two-byte characters (256 bytes) make 276.
static_assert(sizeof(OSVERSIONINFOW) == 276);

constexpr DWORD IOCTL_HAL_GET_DEVICEID = 0x01010054;
struct DEVICE_ID {
    DWORD dwSize;
    DWORD dwPresetIDOffset;
    DWORD dwPresetIDBytes;
    DWORD dwPlatformIDOffset;
    DWORD dwPlatformIDBytes;
};

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    // The MS and LS halves each pack two 16-bit numbers, the more significant in the upper word:
    // MS 0x00010002 means version 1.2.
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;

// ---- Stores ----
struct STORAGEDEVICEINFO {
    DWORD cbSize;
    WCHAR szProfile[32];
    DWORD dwDeviceClass;
    DWORD dwDeviceType;
    DWORD dwDeviceFlags;
};
struct STOREINFO {
    DWORD cbSize;
    WCHAR szDeviceName[8];
    WCHAR szStoreName[32];
    DWORD dwDeviceClass;
    DWORD dwDeviceType;
    STORAGEDEVICEINFO sdi;
    DWORD dwDeviceFlags;
    ULONGLONG snNumSectors;
    // Sector counts become bytes through this factor: 2048 sectors of 512 bytes are 1 MiB.
    DWORD dwBytesPerSector;
    ULONGLONG snFreeSectors;
    ULONGLONG snBiggestPartCreatable;
    FILETIME ftCreated;
    FILETIME ftLastModified;
    DWORD dwAttributes;
    DWORD dwPartitionCount;
    DWORD dwMountCount;
};
// The members take 232 bytes. Eight-byte alignment of the ULONGLONG fields adds 4 bytes after
// dwBytesPerSector and 4 at the end, so an ABI that aligns them to four bytes fails here.
static_assert(sizeof(STOREINFO) == 240);

// ---- Text conversion and messages ----
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
// Without this flag, placeholders such as %1 in a system message would be filled from the
// arguments parameter.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr WORD LANG_NEUTRAL = 0;
constexpr WORD SUBLANG_DEFAULT = 1;
// The primary language takes the low 10 bits and the sublanguage those above: LANG_NEUTRAL with
// SUBLANG_DEFAULT gives 0x400. A primary above 0x3FF would spill into the sublanguage.
constexpr DWORD MakeLangId(WORD primary, WORD sub) {
    return (static_cast<DWORD>(sub) << 10) | primary;
}

// ---- Message boxes ----
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
// The button sets are numbers, not flags: MB_YESNOCANCEL (3) contains the bits of 1 and 2. Mask
// first, then compare for equality.
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_ICONINFORMATION = 0x40;
// Icons need the same treatment, as MB_ICONWARNING (0x30) includes the bits of MB_ICONERROR and
// MB_ICONQUESTION.
constexpr UINT MB_ICONMASK = 0xF0;
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
// Masked and shifted right by 8, this gives the default button counted from zero: MB_DEFBUTTON3
// gives 2.
constexpr UINT MB_DEFMASK = 0xF00;
// Button results start at 1, which leaves 0 free for a message box that could not be shown.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
