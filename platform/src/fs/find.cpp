// Listing a folder: FindFirstFileW, FindNextFileW, FindClose with the wildcards * and ?.
#include "ce/kernel.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "fs/errors.h"
#include "fs/file_system.h"
#include "fs/mounted.h"
#include "instrument/link/cepath.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace ce_internal;

namespace {

// A find handle holds a listing taken in full by FindFirstFileW, so entries added or removed in
// the folder later do not change what the search returns.
class FindObject final : public HandleObject {
  public:
    explicit FindObject(std::vector<WIN32_FIND_DATAW> entries) : entries_(std::move(entries)) {}
    const char* Kind() const override { return "find"; }

    // Test and advance happen under one lock, so two threads sharing a handle never get the same
    // entry. At the end next_ stays put, and further calls return false again with data untouched.
    bool Next(WIN32_FIND_DATAW& data) {
        std::lock_guard guard(lock_);
        if (next_ >= entries_.size()) {
            return false;
        }
        data = entries_[next_++];
        return true;
    }

  private:
    std::mutex lock_;
    std::vector<WIN32_FIND_DATAW> entries_;
    std::size_t next_ = 0;
};

// * matches any run of characters, ? any one character; letters without regard to case.
bool MatchesMask(std::u16string_view name, std::u16string_view mask) {
    // Greedy matching that backtracks to the latest star only. With mask "a*b" and name "aXbYb",
    // the star first takes "X" and "b" matches, but "Y" is left over. The star is then widened
    // step by step to "XbY", and the final "b" ends both strings.
    std::size_t n = 0;
    std::size_t m = 0;
    std::size_t starMask = std::u16string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == u'*') {
            // Remember where the star stands and let it match nothing at first. A later mismatch
            // returns here.
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == u'?' || instrument::FoldCase(mask[m]) ==
                                                              instrument::FoldCase(name[n]))) {
            ++m;
            ++n;
        } else if (starMask != std::u16string_view::npos) {
            // Give the star one more character and retry the mask just after it. starName only
            // grows, so the loop ends.
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // The name is used up, and stars left in the mask may match nothing. Anything else left means
    // no match.
    while (m < mask.size() && mask[m] == u'*') {
        ++m;
    }
    return m == mask.size();
}

// A mask ending in ".*" also matches names without an extension ("*.*" matches every name).
bool Matches(std::u16string_view name, std::u16string_view mask) {
    if (MatchesMask(name, mask)) {
        return true;
    }
    // For example "readme.*" is tried again as "readme", and "*.*" as "*".
    return mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*" &&
           MatchesMask(name, mask.substr(0, mask.size() - 2));
}

FILETIME FileTimeOf(const struct timespec& t) {
    // 100-nanosecond intervals since 1 January 1601.
    constexpr std::int64_t kEpochDifference = 11644473600;
    // tv_nsec / 100 turns nanoseconds into ticks. The Unix epoch itself gives 11644473600 *
    // 10000000 = 116444736000000000.
    std::int64_t ticks =
        (static_cast<std::int64_t>(t.tv_sec) + kEpochDifference) * 10000000 + t.tv_nsec / 100;
    // Times before 1601 become zero, since a negative count would turn into a huge unsigned one.
    if (ticks < 0) {
        ticks = 0;
    }
    auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

} // namespace

// Splits the pattern into folder and mask, collects all matches from either the mounted volume or
// the host folder, and returns the first one along with a handle for the rest.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
    if (pattern == nullptr || data == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string_view text(pattern, WideLength(pattern));
    if (text.size() > instrument::kMaxCePath) {
        return Fail(ERROR_FILENAME_EXCED_RANGE);
    }
    // Split after the last separator: "\Windows\*.exe" gives split 9, folder "\Windows\" and mask
    // "*.exe". The folder keeps its separator, so it is not empty even for the root.
    std::size_t split = text.size();
    while (split > 0 && !instrument::IsCeSeparator(text[split - 1])) {
        --split;
    }
    if (split == 0) {
        return Fail(text.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    }
    std::u16string_view folder = text.substr(0, split);
    std::u16string_view mask = text.substr(split);
    if (mask.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    // The wildcards are swapped for an ordinary letter in a copy, so that the rest of the mask can
    // be checked as a name. Matching still uses the original mask.
    std::u16string plainMask(mask);
    std::replace_if(
        plainMask.begin(), plainMask.end(), [](char16_t c) { return c == u'*' || c == u'?'; },
        u'x');
    if (!instrument::IsValidCeName(plainMask)) {
        return Fail(ERROR_INVALID_NAME);
    }

    // Mounted folders are listed by the instrument, which gets the whole pattern and does the
    // matching. FindMounted has already set the last error when it returns false.
    if (IsOnMountedVolume(folder)) {
        std::vector<MountedEntry> listed;
        if (!FindMounted(text, listed)) {
            return INVALID_HANDLE_VALUE;
        }
        std::vector<WIN32_FIND_DATAW> entries;
        for (const auto& e : listed) {
            // cFileName needs room for the closing zero, which comes from the zeroed item.
            if (e.name.size() >= MAX_PATH) {
                continue;
            }
            WIN32_FIND_DATAW item{};
            // Files of a read-only volume are read-only.
            item.dwFileAttributes =
                (e.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
                FILE_ATTRIBUTE_READONLY;
            item.nFileSizeLow = e.size;
            std::copy(e.name.begin(), e.name.end(), item.cFileName);
            entries.push_back(item);
        }
        if (entries.empty()) {
            return Fail(ERROR_FILE_NOT_FOUND);
        }
        // The list is not empty here, so this Next succeeds and FindNextFileW goes on from the
        // second entry.
        auto object = std::make_shared<FindObject>(std::move(entries));
        object->Next(*data);
        return AddHandle(std::move(object));
    }
    fs::path host;
    std::uint32_t error = 0;
    const fs::path& root = DeviceRoot();
    // It is the folder that is looked up here, so a missing one is reported as a missing path. A
    // missing file is the answer for a mask without matches.
    if (!instrument::ResolveCePath(root, folder, false, host, error)) {
        return Fail(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
    }
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    const bool atRoot = !ec && fs::equivalent(host, realRoot, ec);
    DIR* dir = ::opendir(host.c_str());
    if (dir == nullptr) {
        return Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                        : ErrorFromErrno(errno));
    }
    std::vector<std::pair<std::u16string, WIN32_FIND_DATAW>> found;
    std::u16string name;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view hostName = entry->d_name;
        // The order matters: Utf8ToUtf16 fills name, which the later conditions read. In the
        // device root the state folder is left out of the listing.
        if (hostName == "." || hostName == ".." || !instrument::Utf8ToUtf16(hostName, name) ||
            !instrument::IsValidCeName(name) || name.size() >= MAX_PATH ||
            (atRoot && instrument::EqualNoCase(name, instrument::kStateFolderName)) ||
            !Matches(name, mask)) {
            continue;
        }
        fs::path path = host / hostName;
        struct stat st;
        // An entry may vanish between readdir and lstat. It is then skipped and the listing goes
        // on.
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Links are listed only when they lead to something inside the root.
            fs::path target = fs::canonical(path, ec);
            // canonical fails for a dangling link. The stat replaces the link's own status, so
            // attributes, times and size below describe the target.
            if (ec || !instrument::IsInsideDeviceRoot(realRoot, target) ||
                ::stat(path.c_str(), &st) != 0) {
                continue;
            }
        }
        WIN32_FIND_DATAW item{};
        item.dwFileAttributes =
            S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (IsReadOnly(st)) {
            item.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        }
        // The status read here has no creation time, so the modification time is used for both.
        item.ftCreationTime = FileTimeOf(st.st_mtim);
        item.ftLastAccessTime = FileTimeOf(st.st_atim);
        item.ftLastWriteTime = FileTimeOf(st.st_mtim);
        // Folders keep the zero size of the cleared item. A file of 4 GiB plus one byte gives high
        // 1 and low 1.
        if (!S_ISDIR(st.st_mode)) {
            auto size = static_cast<std::uint64_t>(st.st_size);
            item.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            item.nFileSizeLow = static_cast<DWORD>(size);
        }
        std::copy(name.begin(), name.end(), item.cFileName);
        // In range, because names of MAX_PATH or more characters were skipped above.
        item.cFileName[name.size()] = 0;
        std::u16string key;
        for (char16_t c : name) {
            key += instrument::FoldCase(c);
        }
        found.emplace_back(std::move(key), item);
    }
    ::closedir(dir);
    if (found.empty()) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    // Sorted by name without regard to case, so that listings do not depend on the host.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WIN32_FIND_DATAW> entries;
    entries.reserve(found.size());
    for (auto& f : found) {
        entries.push_back(f.second);
    }
    auto object = std::make_shared<FindObject>(std::move(entries));
    object->Next(*data);
    return AddHandle(std::move(object));
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = LookupHandleAs<FindObject>(find);
    if (!object) {
        return FALSE;
    }
    // Running out of entries leaves the handle open. The caller still has to pass it to FindClose.
    if (!object->Next(*data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    // The lookup by type comes first, so that a handle of another kind is refused and not removed.
    if (!LookupHandleAs<FindObject>(find) || !RemoveHandle(find)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
