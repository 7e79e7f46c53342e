// CE paths ("\\ROMDisk\\Temp\\x.bin") and the host folder that stands for the instrument's "\".
// Shared by the instrument program and the platform layer, so it depends on neither.
#pragma once

#include "instrument/link/utf.h" // host names are UTF-8: Utf16ToUtf8, Utf8ToUtf16

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace instrument {

// Longest CE path accepted, in characters (MAX_PATH without the terminator).
inline constexpr std::size_t kMaxCePath = 259;
// Name of the instrument's own state folder below the root; programs never see it.
inline constexpr std::u16string_view kStateFolderName = u".instrument";

// Maps a CE path ("\\ROMDisk\\Temp\\x.bin", "\\", also "/" accepted as separator) to a host path
// below root. Components are matched case-insensitively against what exists (exact match
// preferred); components that do not exist keep the case given. lastMayBeMissing: the last
// component need not exist (create); every earlier one must exist as a folder (else error 3
// ERROR_PATH_NOT_FOUND). Refused with an error code and never followed: "." or ".." components,
// empty or relative paths (error 123 ERROR_INVALID_NAME or 3), characters invalid in CE names (< >
// : " | ? * and control chars -> 123), paths longer than 259 characters (206), anything inside
// ".instrument" (treated as not existing: 2/3), and symbolic links whose target leads out of the
// root (5 ERROR_ACCESS_DENIED). Symlinks staying inside the root may be followed. error receives
// the CE error code.
bool ResolveCePath(const std::filesystem::path& root, std::u16string_view cePath,
                   bool lastMayBeMissing, std::filesystem::path& host, std::uint32_t& error);
// As above; lastMissing tells whether the last component was found missing (host is then the
// path it would be made at).
bool ResolveCePath(const std::filesystem::path& root, std::u16string_view cePath,
                   bool lastMayBeMissing, std::filesystem::path& host, std::uint32_t& error,
                   bool& lastMissing);
// The CE path ("\\Storage Card\\Setup.exe") of a host path below root; empty when it is not below
// root.
std::u16string HostToCePath(const std::filesystem::path& root, const std::filesystem::path& host);

// Unicode simple case folding of one UTF-16 unit (the Basic Multilingual Plane; surrogates and
// characters without a folding come back unchanged).
char16_t FoldCase(char16_t c);
// True when both names are equal after case folding.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// True when c is a separator of CE paths ('\\' or '/').
constexpr bool IsCeSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}
// The non-empty components of a CE path.
std::vector<std::u16string_view> CePathComponents(std::u16string_view path);
// True when the components `prefix` begin the components `path`, compared after case folding
// (an empty prefix begins every path).
bool BeginsCePath(const std::vector<std::u16string_view>& path,
                  const std::vector<std::u16string_view>& prefix);
// True when name is usable as one component of a CE path: not empty, not "." or "..", no
// control character and none of < > : " | ? * / \, no lone surrogate. Wildcards excluded.
bool IsValidCeName(std::u16string_view name);

// The folder below the root that stands for the instrument's RAM volume ("\\Temp"): any power
// loss empties it, so nothing written there ever needs to reach the disk.
inline constexpr std::string_view kRamFolderName = "Temp";
// True when host is root's RAM folder or lies below it (the folder's name compared without
// regard to case).
bool IsOnRamVolume(const std::filesystem::path& root, const std::filesystem::path& host);

// True when name is one the folder unpacker gives a file while it writes it: "~pf", anything,
// ".tmp", case-insensitively.
bool IsUnpackTemporaryName(std::u16string_view name);
// True when name (a host name) is the file copy's hidden temporary: ".~copy." and six characters.
bool IsCopyTemporaryName(std::string_view name);

// True when host (canonical) lies at or below root (canonical) and not inside its state folder.
bool IsInsideDeviceRoot(const std::filesystem::path& root, const std::filesystem::path& host);

} // namespace instrument
