// Folders and whole files by name: attributes, creating and removing folders, deleting,
// moving and copying files.
#include "ce/kernel.h"
#include "core/connection.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "fs/errors.h"
#include "fs/faults.h"
#include "fs/file_system.h"
#include "fs/power.h"
#include "instrument/link/cepath.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ce_internal;

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL FailErrno(int err) {
    return Fail(ErrorFromErrno(err));
}

// Compares the entries themselves and not the spelling of their paths. A failed comparison counts
// as not the root.
bool IsDeviceRoot(const fs::path& host) {
    std::error_code ec;
    return fs::equivalent(host, DeviceRoot(), ec);
}

// Resolves the CE name of an entry that must exist and reads its status; lstat describes a link
// itself rather than what it points to. False with the last error set when either fails.
bool StatExisting(LPCWSTR name, bool followLink, fs::path& host, struct stat& st) {
    if (!ResolveForCall(name, false, host)) {
        return false;
    }
    if ((followLink ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st)) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// The last component of a CE path as the caller wrote it (for renames that change the case).
std::u16string_view LastComponent(std::u16string_view path) {
    // Trailing separators are dropped first, so "\Temp\New.txt\" gives "New.txt". A path of
    // separators alone gives an empty view. The result points into the caller's string.
    while (!path.empty() && instrument::IsCeSeparator(path.back())) {
        path.remove_suffix(1);
    }
    std::size_t start = path.size();
    while (start > 0 && !instrument::IsCeSeparator(path[start - 1])) {
        --start;
    }
    return path.substr(start);
}

// A file that may be taken away or replaced: not open in this process, not a running program,
// not a configured locked file (that attempt is counted).
DWORD CheckReplaceable(const fs::path& host, const struct stat& st) {
    // Folders pass without checks, and so does a link whose status came from lstat.
    if (!S_ISREG(st.st_mode)) {
        return ERROR_SUCCESS;
    }
    // An open file is reported before the next test, so it does not use up a locked-file attempt.
    if (IsFileOpen(IdOf(st))) {
        return ERROR_SHARING_VIOLATION;
    }
    // TakeLockedFileAttempt has a side effect, so it stands last and is skipped for a running
    // program. Callers should ask only once their other refusals are ruled out.
    if (IsRunningProgram(host, IdOf(st)) || TakeLockedFileAttempt(st)) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

} // namespace

// Follows links, so the attributes are those of the target. On failure StatExisting has set the
// last error.
DWORD GetFileAttributesW(LPCWSTR name) {
    fs::path host;
    struct stat st;
    if (!StatExisting(name, true, host, st)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnly(st)) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
    // Only the read-only attribute is kept; the others are accepted and not recorded.
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY;
    // Any other bit, such as FILE_ATTRIBUTE_DIRECTORY, refuses the call before the file is looked
    // at.
    if ((attributes & ~kSettable) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    fs::path host;
    struct stat st;
    if (!StatExisting(name, true, host, st)) {
        return FALSE;
    }
    mode_t mode = st.st_mode & 07777;
    // Read-only takes away write permission for everyone, and clearing it gives write permission
    // back to the owner alone: 0644 becomes 0444 and then 0644 again.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    // When nothing would change, the call succeeds before the volume is asked, so it works even
    // where writing is refused.
    if (mode == (st.st_mode & 07777)) {
        return TRUE;
    }
    if (DWORD refusal = VolumeWriteRefusal(host); refusal != ERROR_SUCCESS) {
        return Fail(refusal);
    }
    if (::chmod(host.c_str(), mode) != 0) {
        return FailErrno(errno);
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
    (void)security;
    std::lock_guard guard(PathOperationLock());
    fs::path host;
    if (!ResolveForCall(name, true, host)) {
        return FALSE;
    }
    struct stat st;
    if (::lstat(host.c_str(), &st) == 0) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    if (DWORD refusal = VolumeWriteRefusal(host); refusal != ERROR_SUCCESS) {
        return Fail(refusal);
    }
    DurabilityEvent event("create", host);
    if (auto* cache = event.cache()) {
        cache->BeforePlace(host);
    }
    if (::mkdir(host.c_str(), 0777) != 0) {
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
    std::lock_guard guard(PathOperationLock());
    fs::path host;
    struct stat st;
    if (!StatExisting(name, false, host, st)) {
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        return Fail(ERROR_DIRECTORY);
    }
    if (IsDeviceRoot(host)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (DWORD refusal = VolumeWriteRefusal(host); refusal != ERROR_SUCCESS) {
        return Fail(refusal);
    }
    if (IsReadOnly(st)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    DurabilityEvent event("delete", host);
    if (auto* cache = event.cache()) {
        cache->BeforeRemove(host, true);
    }
    if (::rmdir(host.c_str()) != 0) {
        return Fail(errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY
                                                          : ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
    std::lock_guard guard(PathOperationLock());
    fs::path host;
    struct stat st;
    if (!StatExisting(name, true, host, st)) {
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (DWORD refusal = VolumeWriteRefusal(host); refusal != ERROR_SUCCESS) {
        return Fail(refusal);
    }
    if (IsReadOnly(st)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (DWORD error = CheckReplaceable(host, st); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    DurabilityEvent event("delete", host);
    if (auto* cache = event.cache()) {
        cache->BeforeRemove(host, false);
    }
    if (::unlink(host.c_str()) != 0) {
        return FailErrno(errno);
    }
    return TRUE;
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
    std::lock_guard guard(PathOperationLock());
    fs::path source;
    fs::path target;
    if (!ResolveForCall(from, false, source) || !ResolveForCall(to, true, target)) {
        return FALSE;
    }
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) {
        return FailErrno(errno);
    }
    if (IsDeviceRoot(source)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    for (const fs::path* end : {&source, &target}) {
        if (DWORD refusal = VolumeWriteRefusal(*end); refusal != ERROR_SUCCESS) {
            return Fail(refusal);
        }
    }
    if (DWORD error = CheckReplaceable(source, st); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    // A file moved onto another volume takes room there.
    if (S_ISREG(st.st_mode) &&
        VolumeOfCePath(instrument::HostToCePath(DeviceRoot(), source)) !=
            VolumeOfCePath(instrument::HostToCePath(DeviceRoot(), target.parent_path()))) {
        if (DWORD refusal = VolumeRoomRefusal(target, static_cast<std::uint64_t>(st.st_size));
            refusal != ERROR_SUCCESS) {
            return Fail(refusal);
        }
    }
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0) {
        // The same entry under another case of its name: a rename that changes the case.
        std::string given;
        if (IdOf(existing) != IdOf(st) || source != target ||
            !instrument::Utf16ToUtf8(LastComponent(std::u16string_view(to, WideLength(to))),
                                     given)) {
            return Fail(ERROR_ALREADY_EXISTS);
        }
        target = target.parent_path() / given;
        if (target == source) {
            return TRUE;
        }
        DurabilityEvent event("rename", target);
        if (auto* cache = event.cache()) {
            cache->BeforePlace(target, source);
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            return FailErrno(errno);
        }
        return TRUE;
    }
    DurabilityEvent event("rename", target);
    if (auto* cache = event.cache()) {
        cache->BeforePlace(target, source);
    }
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return TRUE;
    }
    int err = errno;
    if (err == EINVAL && !S_ISDIR(st.st_mode) && ::link(source.c_str(), target.c_str()) == 0) {
        ::unlink(source.c_str()); // host file system without exclusive renames
        return TRUE;
    }
    if (err == EXDEV && S_ISREG(st.st_mode)) {
        // Another host file system: copy, then take the original away.
        if (!CopyHostFile(source, target, true)) {
            return FALSE;
        }
        ::unlink(source.c_str());
        return TRUE;
    }
    if (err == EEXIST) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    return Fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err));
}

namespace {

BOOL CopyChecked(LPCWSTR from, LPCWSTR to, BOOL failIfExists,
                 const ce_internal::CopyProgressFn& progress) {
    std::lock_guard guard(PathOperationLock());
    fs::path source;
    fs::path target;
    if (!ResolveForCall(from, false, source) || !ResolveForCall(to, true, target)) {
        return FALSE;
    }
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) {
        return FailErrno(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // The copy counts as a reader that shares reading, so a source opened elsewhere in a way that
    // conflicts with this is refused.
    if (!CanOpen(IdOf(st), GENERIC_READ, FILE_SHARE_READ)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    struct stat existing;
    // existing is filled only when this is true, and it must not be read otherwise.
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && failIfExists) {
        return Fail(ERROR_FILE_EXISTS);
    }
    if (DWORD refusal = VolumeWriteRefusal(target); refusal != ERROR_SUCCESS) {
        return Fail(refusal);
    }
    // The copy is made beside the target before it replaces it: it needs its whole size.
    if (DWORD refusal = VolumeRoomRefusal(target, static_cast<std::uint64_t>(st.st_size));
        refusal != ERROR_SUCCESS) {
        return Fail(refusal);
    }
    if (exists) {
        if (IdOf(existing) == IdOf(st)) {
            return Fail(ERROR_SHARING_VIOLATION); // a file cannot be copied onto itself
        }
        // The target's read-only attribute protects it from being overwritten. That of the source
        // does not matter.
        if (S_ISDIR(existing.st_mode) || IsReadOnly(existing)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        // Last of the checks, because it may count a locked-file attempt.
        if (DWORD error = CheckReplaceable(target, existing); error != ERROR_SUCCESS) {
            return Fail(error);
        }
    }
    return CopyHostFile(source, target, failIfExists != FALSE, progress) ? TRUE : FALSE;
}

// The instrument records every copy with its outcome: a staged update shows in the journal.
BOOL CopyWithProgress(LPCWSTR from, LPCWSTR to, BOOL failIfExists,
                      const ce_internal::CopyProgressFn& progress) {
    const BOOL copied = CopyChecked(from, to, failIfExists, progress);
    // Taken before Journal runs, whose own calls could change the last error, and put back
    // afterwards. A successful copy leaves ERROR_SUCCESS.
    const DWORD error = copied ? ERROR_SUCCESS : GetLastError();
    // Refused copies are recorded too. A null name is written as an empty string, so the record
    // can still be made.
    Journal({{"kind", "file_copy"},
             {"from", from == nullptr ? std::string() : ToUtf8(from)},
             {"to", to == nullptr ? std::string() : ToUtf8(to)},
             {"result", copied != FALSE},
             {"last_error", error}});
    SetLastError(error);
    return copied;
}

} // namespace

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    // The empty function means that no progress is reported.
    return CopyWithProgress(from, to, failIfExists, {});
}

BOOL CopyFileExW(LPCWSTR from, LPCWSTR to, LPPROGRESS_ROUTINE progress, LPVOID data, BOOL* cancel,
                 DWORD flags) {
    // Unsupported flags are refused before the copy starts, so such a call leaves no journal
    // record.
    if ((flags & ~COPY_FILE_FAIL_IF_EXISTS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool quiet = false;
    // Returning false asks for the copy to stop. The lambda refers to locals of this call, so it
    // must not be kept beyond it.
    ce_internal::CopyProgressFn report = [&](std::uint64_t total, std::uint64_t done) {
        // Tested before the quiet case, so the caller can still cancel after asking for no more
        // callbacks.
        if (cancel != nullptr && *cancel) {
            return false;
        }
        if (progress == nullptr || quiet) {
            return true;
        }
        LARGE_INTEGER size;
        size.QuadPart = static_cast<LONGLONG>(total);
        LARGE_INTEGER copied;
        copied.QuadPart = static_cast<LONGLONG>(done);
        // The file is reported as a single stream, number 1, so the stream sizes repeat the file
        // sizes. No file handles are passed.
        DWORD answer = progress(size, copied, size, copied, 1, CALLBACK_CHUNK_FINISHED, nullptr,
                                nullptr, data);
        if (answer == PROGRESS_QUIET) {
            quiet = true;
        }
        // Any answer other than these two ends the copy.
        return answer == PROGRESS_CONTINUE || answer == PROGRESS_QUIET;
    };
    return CopyWithProgress(from, to, (flags & COPY_FILE_FAIL_IF_EXISTS) != 0 ? TRUE : FALSE,
                            report);
}
