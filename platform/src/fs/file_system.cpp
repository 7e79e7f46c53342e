#include "fs/file_system.h"

#include "ce/kernel.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "fs/errors.h"
#include "fs/faults.h"
#include "fs/power.h"
#include "instrument/link/cepath.h"
#include "wire/names.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ce_internal {
namespace fs = std::filesystem;

bool ResolveForCall(std::u16string_view name, bool lastMayBeMissing, fs::path& host) {
    bool lastMissing = false;
    return ResolveForCall(name, lastMayBeMissing, host, lastMissing);
}

bool ResolveForCall(std::u16string_view name, bool lastMayBeMissing, fs::path& host,
                    bool& lastMissing) {
    std::uint32_t error = 0;
    if (!instrument::ResolveCePath(DeviceRoot(), name, lastMayBeMissing, host, error,
                                   lastMissing)) {
        SetLastErrorValue(error);
        return false;
    }
    return true;
}

bool ResolveForCall(LPCWSTR name, bool lastMayBeMissing, fs::path& host) {
    if (name == nullptr) {
        SetLastErrorValue(ERROR_INVALID_PARAMETER);
        return false;
    }
    return ResolveForCall(std::u16string_view(name, WideLength(name)), lastMayBeMissing, host);
}

std::mutex& PathOperationLock() {
    static std::mutex* lock = new std::mutex; // used until the process ends
    return *lock;
}

FileId IdOf(const struct stat& st) {
    return FileId{st.st_dev, st.st_ino};
}

bool IsReadOnly(const struct stat& st) {
    return (st.st_mode & S_IWUSR) == 0;
}

// ---- Sharing between the handles of this process ----

namespace {

struct ShareTable {
    std::mutex lock;
    std::multimap<FileId, const ShareClaim*> claims;
};

ShareTable& shareTable() {
    static ShareTable* t = new ShareTable; // handles may be closed during exit
    return *t;
}

// An open for attributes only (no read or write access) neither checks nor restricts sharing.
bool Compatible(const ShareClaim& open, DWORD access, DWORD share) {
    if ((access & (GENERIC_READ | GENERIC_WRITE)) == 0 ||
        (open.access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        return true;
    }
    auto conflicts = [](DWORD wanted, DWORD allowed) {
        return ((wanted & GENERIC_READ) != 0 && (allowed & FILE_SHARE_READ) == 0) ||
               ((wanted & GENERIC_WRITE) != 0 && (allowed & FILE_SHARE_WRITE) == 0);
    };
    return !conflicts(access, open.share) && !conflicts(open.access, share);
}

bool CompatibleLocked(ShareTable& t, FileId id, DWORD access, DWORD share) {
    auto [first, last] = t.claims.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (!Compatible(*it->second, access, share)) {
            return false;
        }
    }
    return true;
}

} // namespace

ShareClaim::ShareClaim(FileId file, DWORD wanted, DWORD allowed)
    : id(file), access(wanted), share(allowed) {}

ShareClaim::~ShareClaim() {
    ShareTable& t = shareTable();
    std::lock_guard guard(t.lock);
    auto [first, last] = t.claims.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (it->second == this) {
            t.claims.erase(it);
            break;
        }
    }
}

std::unique_ptr<ShareClaim> ClaimFile(FileId id, DWORD access, DWORD share) {
    ShareTable& t = shareTable();
    std::lock_guard guard(t.lock);
    if (!CompatibleLocked(t, id, access, share)) {
        SetLastErrorValue(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    auto claim = std::make_unique<ShareClaim>(id, access, share);
    t.claims.emplace(id, claim.get());
    return claim;
}

bool CanOpen(FileId id, DWORD access, DWORD share) {
    ShareTable& t = shareTable();
    std::lock_guard guard(t.lock);
    return CompatibleLocked(t, id, access, share);
}

bool IsFileOpen(FileId id) {
    ShareTable& t = shareTable();
    std::lock_guard guard(t.lock);
    return t.claims.count(id) != 0;
}

// ---- Running programs ----

namespace {

// Every process's executable, one by one.
bool AnyProcessRuns(FileId id) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    bool running = false;
    std::string exe;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') {
            continue;
        }
        exe = "/proc/";
        exe += name;
        exe += "/exe";
        struct stat st;
        // Programs of other users cannot be looked at and do not run on this instrument.
        if (::stat(exe.c_str(), &st) == 0 && IdOf(st) == id) {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

int OpenForWritingOnly(const char* path) {
    return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Whether this host's kernel refuses to open a running program's file for writing (ETXTBSY),
// tried once on this process's own file.
bool KernelRefusesWritingRunningPrograms() {
    static const bool refuses = [] {
        int fd = OpenForWritingOnly("/proc/self/exe");
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        return errno == ETXTBSY;
    }();
    return refuses;
}

} // namespace

bool IsRunningProgram(const fs::path& host, FileId id) {
    // Where the kernel refuses a running program's file to writers, one open tells: ETXTBSY,
    // or an open of the same file that succeeds. Anything else (no write permission, a lease,
    // another file by now) asks every process.
    if (KernelRefusesWritingRunningPrograms()) {
        int fd = OpenForWritingOnly(host.c_str());
        if (fd < 0 && errno == ETXTBSY) {
            return true;
        }
        if (fd >= 0) {
            struct stat st;
            const bool same = ::fstat(fd, &st) == 0 && IdOf(st) == id;
            ::close(fd);
            if (same) {
                return false;
            }
        }
    }
    return AnyProcessRuns(id);
}

// ---- File handles ----

FileObject::FileObject(int fd, DWORD access, std::unique_ptr<ShareClaim> claim, DWORD writeError,
                       std::filesystem::path host)
    : fd_(fd), access_(access), writeError_(writeError), host_(std::move(host)),
      claim_(std::move(claim)) {}

DWORD FileObject::RoomRefusal(std::uint64_t newEnd) const {
    struct stat st;
    if (host_.empty() || ::fstat(fd_, &st) != 0 ||
        newEnd <= static_cast<std::uint64_t>(st.st_size)) {
        return ERROR_SUCCESS;
    }
    return VolumeRoomRefusal(host_, newEnd - static_cast<std::uint64_t>(st.st_size));
}

FileObject::~FileObject() {
    ::close(fd_);
}

bool FileObject::Read(void* buffer, DWORD size, DWORD& done) {
    done = 0;
    if ((access_ & GENERIC_READ) == 0) {
        SetLastErrorValue(ERROR_ACCESS_DENIED);
        return false;
    }
    auto* out = static_cast<char*>(buffer);
    while (done < size) {
        ssize_t n = ::read(fd_, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (n == 0) {
            break; // end of file: success with fewer bytes
        }
        done += static_cast<DWORD>(n);
    }
    return true;
}

bool FileObject::Write(const void* buffer, DWORD size, DWORD& done) {
    done = 0;
    if ((access_ & GENERIC_WRITE) == 0) {
        SetLastErrorValue(ERROR_ACCESS_DENIED);
        return false;
    }
    if (writeError_ != ERROR_SUCCESS) {
        SetLastErrorValue(writeError_);
        return false;
    }
    // A write that grows the file past the room on its volume writes nothing.
    if (const off_t at = ::lseek(fd_, 0, SEEK_CUR); at >= 0) {
        if (DWORD refusal = RoomRefusal(static_cast<std::uint64_t>(at) + size);
            refusal != ERROR_SUCCESS) {
            SetLastErrorValue(refusal);
            return false;
        }
    }
    DurabilityEvent event("write", host_);
    if (auto* cache = event.cache()) {
        cache->BeforeChange(fd_);
        if (const off_t at = ::lseek(fd_, 0, SEEK_CUR); at >= 0) {
            cache->BeforeWrite(fd_, static_cast<std::uint64_t>(at), size);
        }
    }
    const auto* in = static_cast<const char*>(buffer);
    while (done < size) {
        ssize_t n = ::write(fd_, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno(errno);
            return false;
        }
        done += static_cast<DWORD>(n);
    }
    return true;
}

// ---- Host syncs ----

namespace {

std::atomic<std::uint64_t> fileSyncs{0};
std::atomic<std::uint64_t> fileSystemSyncs{0};

// A folder holding more regular files than this is flushed with its whole host file system in
// one step: past a handful of files one host sync beats a sync a file.
constexpr std::size_t kFilesSyncedOneByOne = 8;

bool OnRamVolume(const fs::path& host) {
    return !host.empty() && instrument::IsOnRamVolume(DeviceRoot(), host);
}

// fsync of one file or folder; false with errno.
bool SyncFile(int fd) {
    fileSyncs.fetch_add(1, std::memory_order_relaxed);
    return ::fsync(fd) == 0;
}

// Makes durable what the folder open as fd holds, as a folder flush promises: its names and the
// bytes of its regular files. False with errno.
bool SyncFolderContents(int fd) {
    const int listed = ::dup(fd);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return false;
    }
    std::vector<std::string> files;
    bool many = false;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st;
        const bool regular =
            entry->d_type == DT_REG ||
            (entry->d_type == DT_UNKNOWN &&
             ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
        if (!regular) {
            continue;
        }
        if (files.size() == kFilesSyncedOneByOne) {
            many = true; // the rest is not listed: the file system is synced whole
            break;
        }
        files.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    if (many) {
        fileSystemSyncs.fetch_add(1, std::memory_order_relaxed);
        return ::syncfs(fd) == 0;
    }
    for (const std::string& name : files) {
        const int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (file < 0) {
            if (errno == ENOENT) {
                continue; // gone since it was listed: nothing of it to keep
            }
            return false;
        }
        const bool synced = SyncFile(file);
        const int err = errno;
        ::close(file);
        if (!synced) {
            errno = err;
            return false;
        }
    }
    return SyncFile(fd);
}

} // namespace

HostSyncCounts HostSyncsSoFar() {
    return {fileSyncs.load(std::memory_order_relaxed),
            fileSystemSyncs.load(std::memory_order_relaxed)};
}

bool FileObject::Flush() {
    if ((access_ & GENERIC_WRITE) == 0) {
        SetLastErrorValue(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!host_.empty()) {
        if (DWORD refusal = VolumeSyncRefusal(host_); refusal != ERROR_SUCCESS) {
            SetLastErrorValue(refusal);
            return false;
        }
    }
    if (OnRamVolume(host_)) {
        return true; // nothing on the RAM volume outlasts a power loss
    }
    DurabilityEvent event("flush", host_);
    if (!SyncFile(fd_)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (auto* cache = event.flushedCache()) {
        cache->Flushed(fd_);
    }
    return true;
}

FolderObject::FolderObject(int fd, DWORD access, std::filesystem::path host)
    : fd_(fd), access_(access), host_(std::move(host)) {}

FolderObject::~FolderObject() {
    ::close(fd_);
}

bool FolderObject::Read(void*, DWORD, DWORD& done) {
    done = 0;
    SetLastErrorValue(ERROR_INVALID_FUNCTION);
    return false;
}

bool FolderObject::Write(const void*, DWORD, DWORD& done) {
    done = 0;
    SetLastErrorValue(ERROR_INVALID_FUNCTION);
    return false;
}

bool FolderObject::Flush() {
    if ((access_ & GENERIC_WRITE) == 0) {
        SetLastErrorValue(ERROR_ACCESS_DENIED);
        return false;
    }
    if (DWORD refusal = VolumeSyncRefusal(host_); refusal != ERROR_SUCCESS) {
        SetLastErrorValue(refusal);
        return false;
    }
    if (OnRamVolume(host_)) {
        return true;
    }
    DurabilityEvent event("flush", host_);
    if (!SyncFolderContents(fd_)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (auto* cache = event.flushedCache()) {
        cache->FolderFlushed(host_);
    }
    return true;
}

// ---- Copies ----

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

// Copies in chunks; after each chunk the progress routine, when given, may stop the copy
// (errno ECANCELED). With writeBack, the write-back of each chunk to the disk is started as soon
// as it is copied, so that the flush that ends the copy finds little left to write.
bool CopyData(int in, int out, std::uint64_t total, const CopyProgressFn& progress,
              bool writeBack) {
    bool plain = false; // copy_file_range refused: copy through a buffer
    std::vector<char> buffer;
    std::uint64_t done = 0;
    for (;;) {
        ssize_t n;
        if (!plain) {
            n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                plain = true;
                continue;
            }
        } else {
            if (buffer.empty()) {
                buffer.resize(kCopyChunk);
            }
            n = ::read(in, buffer.data(), buffer.size());
            for (ssize_t written = 0; n > 0 && written < n;) {
                ssize_t w =
                    ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return false;
                }
                written += w;
            }
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (writeBack) {
            // Only a hint: where it is refused, the final flush writes everything.
            ::sync_file_range(out, static_cast<off_t>(done), static_cast<off_t>(n),
                              SYNC_FILE_RANGE_WRITE);
        }
        done += static_cast<std::uint64_t>(n);
        if (progress && !progress(total, done)) {
            errno = ECANCELED;
            return false;
        }
    }
}

// Makes the names in folder (a rename into it) durable.
bool FlushFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = SyncFile(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

} // namespace

namespace {

// n characters of a hidden temporary's name, letters and digits at random.
std::string RandomNameChars(std::size_t n) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string chars(n, ' ');
    for (char& c : chars) {
        c = kChars[pick(random)];
    }
    return chars;
}

// Gives the unnamed file open as fd the name `name` (fails with EEXIST when it is taken).
int LinkAnonymous(int fd, const fs::path& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Opens the file the copy is written to, in the target's folder. Where the host file system
// can, the file has no name until it is whole (temp stays empty): a copy whose program is killed
// or whose power is cut leaves nothing. Elsewhere it is a hidden temporary beside the target,
// which a cold boot removes.
int OpenCopyTarget(const fs::path& to, std::string& temp) {
    int out = ::open(to.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return out;
    }
    temp = (to.parent_path() / names::kCopyTemporaryPrefix).native() +
           std::string(names::kCopyTemporaryRandomChars, 'X');
    return ::mkostemp(temp.data(), O_CLOEXEC);
}

// Puts the whole copy in place under its target's name. An unnamed copy is linked: at the
// target itself when it must not replace a file, else at a hidden temporary renamed over the
// target (the temporary's name lasts only between the two calls).
int NameCopy(int out, std::string& temp, const fs::path& to, bool noReplace) {
    if (temp.empty()) {
        if (noReplace) {
            return LinkAnonymous(out, to);
        }
        for (int attempt = 0;; ++attempt) {
            temp = (to.parent_path() / names::kCopyTemporaryPrefix).native() +
                   RandomNameChars(names::kCopyTemporaryRandomChars);
            if (LinkAnonymous(out, temp) == 0) {
                break;
            }
            if (errno != EEXIST || attempt == 100) {
                temp.clear();
                return -1;
            }
        }
        return ::rename(temp.c_str(), to.c_str());
    }
    int moved = noReplace
                    ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                    : ::rename(temp.c_str(), to.c_str());
    if (moved != 0 && noReplace && errno == EINVAL) {
        // The host file system lacks exclusive renames: a hard link fails the same way.
        moved = ::link(temp.c_str(), to.c_str());
        if (moved == 0) {
            ::unlink(temp.c_str());
        }
    }
    return moved;
}

} // namespace

bool CopyHostFile(const fs::path& from, const fs::path& to, bool noReplace,
                  const CopyProgressFn& progress) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0) {
        SetLastErrorFromErrno(errno);
        ::close(in);
        return false;
    }
    std::string temp;
    int out = OpenCopyTarget(to, temp);
    if (out < 0) {
        SetLastErrorFromErrno(errno);
        ::close(in);
        return false;
    }
    // A copy on the RAM volume is never flushed: no power loss leaves it behind.
    const bool durable = !OnRamVolume(to);
    int err = 0;
    {
        // The copy's bytes go to a file with no name (or a temporary's, which a cold boot
        // removes): nothing of them needs undoing.
        DurabilityEvent event("write", to);
        if (!CopyData(in, out, static_cast<std::uint64_t>(st.st_size), progress, durable)) {
            err = errno;
        }
    }
    DWORD syncRefusal = ERROR_SUCCESS;
    if (err == 0) {
        // The copy keeps the original's permissions (read-only attribute) and write time, and
        // is on the disk before it takes the target's name.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0) {
            err = errno;
        } else if ((syncRefusal = VolumeSyncRefusal(to)) != ERROR_SUCCESS) {
            err = EIO;
        } else if (DurabilityEvent event("flush", to); durable && !SyncFile(out)) {
            err = errno;
        }
    }
    ::close(in);
    if (err == 0) {
        DurabilityEvent event(noReplace ? "create" : "rename", to);
        if (auto* cache = event.cache()) {
            cache->BeforePlace(to);
        }
        if (NameCopy(out, temp, to, noReplace) != 0) {
            err = errno;
        }
    }
    if (::close(out) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && durable) {
        const fs::path folder = to.parent_path();
        DurabilityEvent event("flush", folder);
        if (!FlushFolder(folder)) {
            // The copy is in place, but its name may not outlive a power cut: report it.
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (auto* cache = event.flushedCache()) {
            cache->FolderFlushed(folder);
        }
    }
    if (err != 0) {
        if (!temp.empty()) {
            ::unlink(temp.c_str());
        }
        SetLastErrorValue(syncRefusal != ERROR_SUCCESS ? syncRefusal
                          : err == EEXIST && noReplace ? ERROR_FILE_EXISTS
                          : err == ECANCELED           ? ERROR_REQUEST_ABORTED
                                                       : ErrorFromErrno(err));
        return false;
    }
    return true;
}

} // namespace ce_internal
