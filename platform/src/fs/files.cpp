// Files: opening and creating, reading and writing, the file pointer and the file's size.
#include "fs/files.h"

#include "ce/kernel.h"
#include "fs/errors.h"
#include "fs/faults.h"
#include "fs/file_system.h"
#include "fs/mounted.h"
#include "fs/power.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ce_internal;

namespace {

// CreateFileW rejects any access or sharing bit outside these masks.
constexpr DWORD kAccessBits = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The instrument's file systems know no execute permission: every file may be started.
constexpr mode_t kNewFileMode = 0777;

// Access 0 (attributes only) gives O_RDONLY, as there is no open mode without access here.
int OpenFlags(DWORD access) {
    if ((access & kAccessBits) == kAccessBits) {
        return O_RDWR;
    }
    return (access & GENERIC_WRITE) != 0 ? O_WRONLY : O_RDONLY;
}

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// notFound lets a caller choose what ENOENT means: when a file is being created, it is the folder
// that is missing, not the file.
HANDLE FailErrno(int err, DWORD notFound = ERROR_FILE_NOT_FOUND) {
    return Fail(err == ENOENT ? notFound : ErrorFromErrno(err));
}

// Opens an existing file; access 0 (attributes only) also works on a file that cannot be read.
int OpenExisting(const fs::path& host, DWORD access) {
    int fd = ::open(host.c_str(), OpenFlags(access) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && access == 0 && errno == EACCES) {
        // An O_PATH descriptor needs no read permission on the file and still answers fstat, which
        // is what GetFileSize uses.
        fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
    }
    return fd;
}

// Clears the write bits of owner, group and others, so 0755 becomes 0555 and IsReadOnly is then
// true. A descriptor that is already open keeps its write access, so the handle that creates a
// read-only file can still fill it.
void MakeReadOnly(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        ::fchmod(fd, st.st_mode & 07555);
    }
}

// ReadFile and WriteFile: moves size bytes through a stream handle with move; count (optional)
// receives the bytes moved, also when it fails part way.
template <class Buffer>
BOOL Transfer(HANDLE file, Buffer buffer, DWORD size, LPDWORD count, void* overlapped,
              bool (StreamObject::*move)(Buffer, DWORD, DWORD&)) {
    // Cleared before any check, so that a call which fails early reports 0 bytes.
    if (count != nullptr) {
        *count = 0;
    }
    // Overlapped transfers are not supported. A null buffer is accepted only for a transfer of 0
    // bytes.
    if (overlapped != nullptr || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto stream = LookupHandleAs<StreamObject>(file);
    if (!stream) {
        return FALSE;
    }
    DWORD done = 0;
    // move points to a virtual member, so the call reaches the Read or Write of the object's own
    // class, be it a file or another stream.
    bool ok = (stream.get()->*move)(buffer, size, done);
    if (count != nullptr) {
        *count = done;
    }
    return ok ? TRUE : FALSE;
}

} // namespace

HANDLE ce_internal::OpenFileByPath(std::u16string_view ceName, DWORD access, DWORD shareMode,
                                   DWORD creation, DWORD flagsAndAttributes) {
    if (IsOnMountedVolume(ceName)) {
        return OpenMountedFile(ceName, access, creation);
    }
    if ((access & ~kAccessBits) != 0 || (shareMode & ~kShareBits) != 0 || creation < CREATE_NEW ||
        creation > TRUNCATE_EXISTING ||
        (creation == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const bool mayCreate =
        creation == CREATE_NEW || creation == CREATE_ALWAYS || creation == OPEN_ALWAYS;
    const bool truncate = creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING;
    const bool readOnlyNew = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0;

    std::lock_guard guard(PathOperationLock());
    fs::path host;
    bool missing = false;
    if (!ResolveForCall(ceName, mayCreate, host, missing)) {
        return INVALID_HANDLE_VALUE;
    }
    // A name the resolution found missing and that must be new needs no look: the exclusive
    // create below fails when it was made meanwhile.
    const bool surelyNew = missing && creation == CREATE_NEW;
    struct stat st;
    if (surelyNew || ::stat(host.c_str(), &st) != 0) {
        if (!surelyNew && errno != ENOENT) {
            return FailErrno(errno);
        }
        if (!mayCreate) {
            return Fail(ERROR_FILE_NOT_FOUND);
        }
        if (DWORD refusal = VolumeWriteRefusal(host); refusal != ERROR_SUCCESS) {
            return Fail(refusal);
        }
        int flags = OpenFlags(access) | O_CREAT | O_CLOEXEC | O_NOCTTY;
        if (creation == CREATE_NEW) {
            flags |= O_EXCL;
        }
        DurabilityEvent event("create", host);
        if (auto* cache = event.cache()) {
            cache->BeforePlace(host);
        }
        int fd = ::open(host.c_str(), flags, kNewFileMode);
        if (fd < 0) {
            if (errno == EEXIST) {
                return Fail(ERROR_FILE_EXISTS);
            }
            return FailErrno(errno, ERROR_PATH_NOT_FOUND);
        }
        struct stat created;
        std::unique_ptr<ShareClaim> claim;
        if (::fstat(fd, &created) != 0 || !(claim = ClaimFile(IdOf(created), access, shareMode))) {
            ::close(fd);
            return Fail(ERROR_SHARING_VIOLATION);
        }
        if (readOnlyNew) {
            MakeReadOnly(fd);
        }
        HANDLE handle = AddHandle(
            std::make_shared<FileObject>(fd, access, std::move(claim), ERROR_SUCCESS, host));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }

    if (S_ISDIR(st.st_mode)) {
        if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || creation != OPEN_EXISTING) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return FailErrno(errno, ERROR_PATH_NOT_FOUND);
        }
        HANDLE handle = AddHandle(std::make_shared<FolderObject>(fd, access, host));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    if (creation == CREATE_NEW) {
        return Fail(ERROR_FILE_EXISTS);
    }
    const bool writes = (access & GENERIC_WRITE) != 0 || truncate;
    // On a volume whose writes fail the file opens for writing, but nothing can be written.
    const DWORD refusal = writes ? VolumeWriteRefusal(host) : ERROR_SUCCESS;
    if (refusal == ERROR_WRITE_PROTECT || (refusal != ERROR_SUCCESS && truncate)) {
        return Fail(refusal);
    }
    if (writes && IsReadOnly(st)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    auto claim = ClaimFile(IdOf(st), access, shareMode);
    if (!claim) {
        return INVALID_HANDLE_VALUE; // ERROR_SHARING_VIOLATION
    }
    if (writes && S_ISREG(st.st_mode) && TakeLockedFileAttempt(st)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    int fd = OpenExisting(host, access);
    if (fd < 0) {
        return FailErrno(errno);
    }
    if (truncate) {
        DurabilityEvent event("write", host);
        if (auto* cache = event.cache()) {
            cache->BeforeChange(fd);
        }
        int done = (access & GENERIC_WRITE) != 0 ? ::ftruncate(fd, 0) : ::truncate(host.c_str(), 0);
        if (done != 0) {
            int err = errno;
            ::close(fd);
            return FailErrno(err);
        }
    }
    if (creation == CREATE_ALWAYS && readOnlyNew) {
        MakeReadOnly(fd);
    }
    HANDLE handle =
        AddHandle(std::make_shared<FileObject>(fd, access, std::move(claim), refusal, host));
    SetLastError(creation == CREATE_ALWAYS || creation == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS
                                                                      : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
    return Transfer(file, buffer, toRead, read, overlapped, &StreamObject::Read);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
    return Transfer(file, buffer, toWrite, written, overlapped, &StreamObject::Write);
}

// Works out a start and a signed 64-bit distance, checks their sum and only then moves, so a call
// refused by these checks leaves the pointer where it was.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
    // A mounted file keeps its own position and size, while a host file's are asked of its
    // descriptor; just one of mounted and f is set from here on.
    auto mounted = std::dynamic_pointer_cast<MountedFileObject>(LookupHandle(file));
    auto f = mounted ? nullptr : LookupHandleAs<FileObject>(file);
    if (!f && !mounted) {
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t move = distance; // without a high part the distance is a signed 32-bit value
    if (distanceHigh != nullptr) {
        // With a high part the sign sits in the high half: distance -1 with high 0 means
        // 4294967295 forward, with high -1 it means one byte back.
        move = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
            static_cast<std::uint32_t>(distance));
    }
    std::int64_t base = 0;
    switch (method) {
    case FILE_BEGIN:
        break;
    case FILE_CURRENT:
        base = mounted ? static_cast<std::int64_t>(mounted->Position())
                       : ::lseek(f->fd(), 0, SEEK_CUR);
        break;
    case FILE_END: {
        struct stat st;
        base = mounted ? static_cast<std::int64_t>(mounted->Size())
                       : (::fstat(f->fd(), &st) == 0 ? st.st_size : -1);
        break;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Only a failed lseek or fstat gives -1 here, and errno is still that call's.
    if (base < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t position = 0;
    if (__builtin_add_overflow(base, move, &position)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh == nullptr && position > 0xFFFFFFFFll) {
        // The position would not fit into the 32-bit result the caller can take.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (mounted) {
        mounted->SetPosition(static_cast<std::uint64_t>(position));
    } else if (::lseek(f->fd(), position, SEEK_SET) < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    // Position 0x123456789 is returned as high part 1 and low part 0x23456789.
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    }
    SetLastError(ERROR_SUCCESS); // tells a position whose low part is 0xFFFFFFFF from a failure
    return static_cast<DWORD>(position);
}

// A size of 5368709120 bytes (0x140000000) gives high part 1 and returns 0x40000000. Without
// sizeHigh the upper half is lost without an error.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    if (auto mounted = std::dynamic_pointer_cast<MountedFileObject>(LookupHandle(file))) {
        if (sizeHigh != nullptr) {
            *sizeHigh = static_cast<DWORD>(mounted->Size() >> 32);
        }
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(mounted->Size());
    }
    auto f = LookupHandleAs<FileObject>(file);
    if (!f) {
        return INVALID_FILE_SIZE;
    }
    struct stat st;
    if (::fstat(f->fd(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (sizeHigh != nullptr) {
        *sizeHigh = static_cast<DWORD>(size >> 32);
    }
    // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, so the cleared last error is what marks
    // success.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = LookupHandleAs<FileObject>(file);
    if (!f) {
        return FALSE;
    }
    if ((f->access() & GENERIC_WRITE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (f->writeError() != ERROR_SUCCESS) {
        SetLastError(f->writeError());
        return FALSE;
    }
    off_t position = ::lseek(f->fd(), 0, SEEK_CUR);
    if (position >= 0) {
        if (DWORD refusal = f->RoomRefusal(static_cast<std::uint64_t>(position));
            refusal != ERROR_SUCCESS) {
            SetLastError(refusal);
            return FALSE;
        }
    }
    if (position < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    DurabilityEvent event("write", f->host());
    if (auto* cache = event.cache()) {
        cache->BeforeChange(f->fd());
    }
    if (::ftruncate(f->fd(), position) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// For a host file, Flush asks for write access, then applies the volume's flush fault, and only
// then calls fsync.
BOOL FlushFileBuffers(HANDLE file) {
    auto stream = LookupHandleAs<StreamObject>(file);
    return stream && stream->Flush() ? TRUE : FALSE;
}
