#include "instrument/link/cepath.h"

#include "instrument/link/folder_index.h"
#include "wire/error_codes.h"
#include "wire/names.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace instrument {
namespace fs = std::filesystem;

namespace {

// Longest single name of the host's file systems, in UTF-8 bytes.
constexpr std::size_t kMaxHostName = 255;

// Unicode simple case folding (status C and S of the Unicode Character Database, version 14)
// for the Basic Multilingual Plane, as runs: every stride-th unit from first to last folds to
// itself plus delta. Sorted by first; runs do not overlap.
struct FoldRun {
    char16_t first;
    char16_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

constexpr FoldRun kFoldRuns[] = {
    {0x0041, 0x005A, 32, 1},     {0x00B5, 0x00B5, 775, 1},    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},     {0x0100, 0x012E, 1, 2},      {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x017F, 0x017F, -268, 1},   {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},      {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},      {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},      {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},      {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},   {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},   {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},      {0x0345, 0x0345, 116, 1},    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},     {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},     {0x03C2, 0x03C2, 1, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D0, 0x03D0, -30, 1},    {0x03D1, 0x03D1, -25, 1},
    {0x03D5, 0x03D5, -15, 1},    {0x03D6, 0x03D6, -22, 1},    {0x03D8, 0x03EE, 1, 2},
    {0x03F0, 0x03F0, -54, 1},    {0x03F1, 0x03F1, -48, 1},    {0x03F4, 0x03F4, -60, 1},
    {0x03F5, 0x03F5, -64, 1},    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},   {0x13F8, 0x13FD, -8, 1},     {0x1C80, 0x1C80, -6222, 1},
    {0x1C81, 0x1C81, -6221, 1},  {0x1C82, 0x1C82, -6212, 1},  {0x1C83, 0x1C84, -6210, 1},
    {0x1C85, 0x1C85, -6211, 1},  {0x1C86, 0x1C86, -6204, 1},  {0x1C87, 0x1C87, -6180, 1},
    {0x1C88, 0x1C88, 35267, 1},  {0x1C90, 0x1CBA, -3008, 1},  {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},      {0x1E9B, 0x1E9B, -58, 1},    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FBE, 0x1FBE, -7173, 1},
    {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},     {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},      {0xAB70, 0xABBF, -38864, 1}, {0xFF21, 0xFF3A, 32, 1},
};

} // namespace

char16_t FoldCase(char16_t c) {
    if (c < 0x41) {
        return c;
    }
    if (c <= 0x7F) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    }
    auto it =
        std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                         [](char16_t value, const FoldRun& run) { return value < run.first; });
    if (it == std::begin(kFoldRuns)) {
        return c;
    }
    const FoldRun& run = *(it - 1);
    if (c > run.last || (c - run.first) % run.stride != 0) {
        return c;
    }
    return static_cast<char16_t>(static_cast<std::int32_t>(c) + run.delta);
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::u16string_view> CePathComponents(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsCeSeparator(path[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < path.size() && !IsCeSeparator(path[i])) {
            ++i;
        }
        if (i > start) {
            parts.push_back(path.substr(start, i - start));
        }
    }
    return parts;
}

bool BeginsCePath(const std::vector<std::u16string_view>& path,
                  const std::vector<std::u16string_view>& prefix) {
    return prefix.size() <= path.size() &&
           std::equal(prefix.begin(), prefix.end(), path.begin(), EqualNoCase);
}

bool IsUnpackTemporaryName(std::u16string_view name) {
    constexpr std::u16string_view prefix = names::kUnpackTemporaryPrefix;
    constexpr std::u16string_view suffix = names::kUnpackTemporarySuffix;
    return name.size() >= prefix.size() + suffix.size() &&
           EqualNoCase(name.substr(0, prefix.size()), prefix) &&
           EqualNoCase(name.substr(name.size() - suffix.size()), suffix);
}

bool IsCopyTemporaryName(std::string_view name) {
    constexpr std::string_view prefix = names::kCopyTemporaryPrefix;
    return name.size() == prefix.size() + names::kCopyTemporaryRandomChars &&
           name.substr(0, prefix.size()) == prefix;
}

bool IsOnRamVolume(const fs::path& root, const fs::path& host) {
    if (root.empty()) {
        return false;
    }
    const fs::path relative = host.lexically_relative(root);
    if (relative.empty() || relative.native()[0] == '.') {
        return false; // outside the root, or the root itself
    }
    const std::string first = relative.begin()->string();
    return ::strcasecmp(first.c_str(), std::string(kRamFolderName).c_str()) == 0;
}

bool IsValidCeName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'?' || c == u'*' || IsCeSeparator(c)) {
            return false;
        }
        if (IsHighSurrogate(c)) {
            if (i + 1 >= name.size() || !IsLowSurrogate(name[i + 1])) {
                return false;
            }
            ++i;
        } else if (IsLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

namespace {

bool IsStateFolderName(const fs::path& name) {
    std::u16string wide;
    return Utf8ToUtf16(name.native(), wide) && EqualNoCase(wide, kStateFolderName);
}

// The name of an entry of folder that equals name without regard to case: the exact name when
// it exists, else the first such entry in byte order. False when there is none. exact tells
// whether st already holds the entry's lstat.
bool FindEntry(const fs::path& folder, const std::string& name, std::u16string_view wide,
               bool atRoot, std::string& match, struct stat& st, bool& exact) {
    exact = ::lstat((folder / name).c_str(), &st) == 0;
    if (exact) {
        match = name;
        return true;
    }
    return FindFoldedEntry(folder, FoldName(wide), atRoot, match);
}

// The root with every link resolved. Every path operation resolves below it, so the answer is
// kept, and taken again only when root names another folder than when it was kept (one stat
// instead of reading every link on the way).
bool CanonicalRoot(const fs::path& root, fs::path& real) {
    struct Kept {
        fs::path root;
        dev_t device = 0;
        ino_t inode = 0;
        fs::path real;
    };
    static std::mutex lock;
    static Kept kept;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
        return false;
    }
    {
        std::lock_guard guard(lock);
        if (!kept.real.empty() && kept.root == root && kept.device == st.st_dev &&
            kept.inode == st.st_ino) {
            real = kept.real;
            return true;
        }
    }
    std::error_code ec;
    real = fs::canonical(root, ec);
    if (ec) {
        return false;
    }
    std::lock_guard guard(lock);
    kept = Kept{root, st.st_dev, st.st_ino, real};
    return true;
}

// Follows the symbolic link at link to what it finally names (which need not exist). False when
// the chain cannot be read, loops, or leaves the root.
bool FollowLinkInside(const fs::path& root, const fs::path& link, fs::path& target) {
    fs::path current = link;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path next = fs::read_symlink(current, ec);
        if (ec) {
            return false;
        }
        if (next.is_relative()) {
            next = current.parent_path() / next;
        }
        // Resolves every existing link on the way; a dangling last link stays as it is.
        next = fs::weakly_canonical(next, ec);
        if (ec || !IsInsideDeviceRoot(root, next)) {
            return false;
        }
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = next;
            return true;
        }
        current = next;
    }
    return false;
}

} // namespace

bool IsInsideDeviceRoot(const fs::path& root, const fs::path& host) {
    auto r = root.begin();
    auto h = host.begin();
    for (; r != root.end(); ++r, ++h) {
        if (r->empty()) {
            continue; // trailing separator of root
        }
        if (h == host.end() || *r != *h) {
            return false;
        }
    }
    for (auto rest = h; rest != host.end(); ++rest) {
        if (*rest == "..") {
            return false;
        }
    }
    return h == host.end() || !IsStateFolderName(*h);
}

bool ResolveCePath(const fs::path& root, std::u16string_view cePath, bool lastMayBeMissing,
                   fs::path& host, std::uint32_t& error) {
    bool lastMissing = false;
    return ResolveCePath(root, cePath, lastMayBeMissing, host, error, lastMissing);
}

bool ResolveCePath(const fs::path& root, std::u16string_view cePath, bool lastMayBeMissing,
                   fs::path& host, std::uint32_t& error, bool& lastMissing) {
    host.clear();
    error = 0;
    lastMissing = false;
    auto fail = [&](std::uint32_t code) {
        host.clear();
        error = code;
        return false;
    };
    if (root.empty() || cePath.empty()) {
        return fail(ERROR_PATH_NOT_FOUND);
    }
    if (cePath.size() > kMaxCePath) {
        return fail(ERROR_FILENAME_EXCED_RANGE);
    }
    if (!IsCeSeparator(cePath.front())) {
        return fail(ERROR_INVALID_NAME); // no current folder on the instrument
    }

    std::vector<std::u16string_view> parts;
    for (std::size_t pos = 0; pos < cePath.size();) {
        std::size_t end = pos;
        while (end < cePath.size() && !IsCeSeparator(cePath[end])) {
            ++end;
        }
        if (end > pos) {
            std::u16string_view part = cePath.substr(pos, end - pos);
            if (!IsValidCeName(part)) {
                return fail(ERROR_INVALID_NAME);
            }
            parts.push_back(part);
        }
        pos = end + 1;
    }

    fs::path realRoot;
    if (!CanonicalRoot(root, realRoot)) {
        return fail(ERROR_PATH_NOT_FOUND);
    }
    fs::path current = realRoot;
    std::string name;
    std::string match;
    // The folder of the last component, resolved once: while the folders on its way are kept
    // unchanged, the last component is looked up in it without a look at the disk.
    std::u16string folderPath;
    std::size_t first = 0;
    KeptEntry kept;
    bool useKept = false;
    if (!parts.empty()) {
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            folderPath += u'\\';
            folderPath += parts[i];
        }
        if (Utf16ToUtf8(parts.back(), name) && name.size() <= kMaxHostName &&
            FindInResolvedFolder(realRoot, folderPath, name, FoldName(parts.back()),
                                 parts.size() == 1, current, kept)) {
            first = parts.size() - 1;
            useKept = true;
        } else {
            current = realRoot;
        }
    }
    // The way so far while every component is an exact name of a folder that is no link.
    std::vector<fs::path> chain = {realRoot};
    for (std::size_t i = first; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!Utf16ToUtf8(parts[i], name)) {
            return fail(ERROR_INVALID_NAME);
        }
        if (name.size() > kMaxHostName) {
            return fail(ERROR_FILENAME_EXCED_RANGE);
        }
        if (current == realRoot && EqualNoCase(parts[i], kStateFolderName)) {
            // The instrument's own state: not there for programs, and never to be made.
            if (!last) {
                return fail(ERROR_PATH_NOT_FOUND);
            }
            return fail(lastMayBeMissing ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        }
        if (last && !useKept && chain.size() == parts.size()) {
            KeepResolvedFolder(std::move(folderPath), chain);
        }
        struct stat st;
        bool exact = false;
        bool found = false;
        if (useKept) {
            found = kept.found;
            match = kept.match;
            // The kind of a regular file or a folder is known; anything else is looked at.
            exact = kept.exact && kept.kind != KeptEntry::Kind::Other;
            if (exact) {
                st = {};
                st.st_mode = kept.kind == KeptEntry::Kind::Folder ? S_IFDIR : S_IFREG;
            }
        } else {
            found = FindEntry(current, name, parts[i], current == realRoot, match, st, exact);
        }
        if (!found) {
            if (last && lastMayBeMissing) {
                host = current / name;
                lastMissing = true;
                return true;
            }
            return fail(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        }
        fs::path entry = current / match;
        if (!exact && ::lstat(entry.c_str(), &st) != 0) {
            return fail(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        }
        if (S_ISLNK(st.st_mode)) {
            fs::path target;
            if (!FollowLinkInside(realRoot, entry, target)) {
                return fail(ERROR_ACCESS_DENIED);
            }
            struct stat targetStat;
            bool exists = ::stat(target.c_str(), &targetStat) == 0;
            if (!last) {
                if (!exists || !S_ISDIR(targetStat.st_mode)) {
                    return fail(ERROR_PATH_NOT_FOUND);
                }
                current = target;
                continue;
            }
            if (!exists && !lastMayBeMissing) {
                return fail(ERROR_FILE_NOT_FOUND);
            }
            host = entry;
            return true;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                return fail(ERROR_PATH_NOT_FOUND);
            }
            current = entry;
            if (exact && chain.size() == i + 1) {
                chain.push_back(current);
            }
        } else {
            host = entry;
        }
    }
    if (parts.empty()) {
        host = realRoot;
    }
    return true;
}

std::u16string HostToCePath(const fs::path& root, const fs::path& host) {
    if (root.empty() || host.empty()) {
        return {};
    }
    auto relativeBelow = [](const fs::path& r, const fs::path& h, fs::path& rel) {
        if (!h.is_absolute() || !r.is_absolute()) {
            return false;
        }
        rel = h.lexically_normal().lexically_relative(r.lexically_normal());
        return !rel.empty() && *rel.begin() != "..";
    };
    fs::path rel;
    if (!relativeBelow(root, host, rel)) {
        std::error_code ec1;
        std::error_code ec2;
        fs::path r = fs::weakly_canonical(root, ec1);
        fs::path h = fs::weakly_canonical(host, ec2);
        if (ec1 || ec2 || !relativeBelow(r, h, rel)) {
            return {};
        }
    }
    std::u16string out;
    std::u16string wide;
    bool first = true;
    for (const fs::path& part : rel) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (first && IsStateFolderName(part)) {
            return {};
        }
        first = false;
        if (!Utf8ToUtf16(part.native(), wide)) {
            return {};
        }
        out += u'\\';
        out += wide;
    }
    return out.empty() ? std::u16string(u"\\") : out;
}

} // namespace instrument
