// Internals shared by the file and folder services: CE path resolution against the device
// root, the process's table of open files (sharing modes), and file handles.
#pragma once

#include "ce/types.h"
#include "core/stream.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/types.h>

struct stat;

namespace ce_internal {

// Resolves a CE path below the device root. On failure sets the last error and returns false.
bool ResolveForCall(LPCWSTR name, bool lastMayBeMissing, std::filesystem::path& host);
bool ResolveForCall(std::u16string_view name, bool lastMayBeMissing, std::filesystem::path& host);
// As above; lastMissing tells whether the last component was found missing.
bool ResolveForCall(std::u16string_view name, bool lastMayBeMissing, std::filesystem::path& host,
                    bool& lastMissing);

// Serialises the path operations of this process (open, create, delete, move, copy), so that
// the sharing checks and what they guard happen as one step.
std::mutex& PathOperationLock();

// Identity of a host file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
    auto operator<=>(const FileId&) const = default;
};
FileId IdOf(const struct stat& st);

// One open of a file by a handle of this process; released with the handle.
class ShareClaim {
  public:
    ShareClaim(FileId id, DWORD access, DWORD share);
    ~ShareClaim();
    ShareClaim(const ShareClaim&) = delete;
    ShareClaim& operator=(const ShareClaim&) = delete;

    const FileId id;
    const DWORD access;
    const DWORD share;
};

// Registers an open with the given access and sharing; null when it conflicts with a handle
// already open on the file (ERROR_SHARING_VIOLATION).
std::unique_ptr<ShareClaim> ClaimFile(FileId id, DWORD access, DWORD share);
// True when an open with access and share would not conflict with the handles open now.
bool CanOpen(FileId id, DWORD access, DWORD share);
// True when any handle of this process has the file open.
bool IsFileOpen(FileId id);

// True when a running program's executable is the file id at host (it can then be neither
// deleted nor replaced, as on the instrument).
bool IsRunningProgram(const std::filesystem::path& host, FileId id);

// True when the host file is read-only for programs (no owner write bit).
bool IsReadOnly(const struct stat& st);

class FileObject final : public StreamObject {
  public:
    // writeError: when not ERROR_SUCCESS, every write through the handle fails with it (a file on
    // a volume whose writes fail). host: the file's host path, for the room on its volume that
    // writes which grow the file take.
    FileObject(int fd, DWORD access, std::unique_ptr<ShareClaim> claim,
               DWORD writeError = ERROR_SUCCESS, std::filesystem::path host = {});
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    const char* Kind() const override { return "file"; }
    bool Read(void* buffer, DWORD size, DWORD& done) override;
    bool Write(const void* buffer, DWORD size, DWORD& done) override;
    bool Flush() override;

    int fd() const { return fd_; }
    DWORD access() const { return access_; }
    DWORD writeError() const { return writeError_; }
    const std::filesystem::path& host() const { return host_; }
    // ERROR_DISK_FULL when making the file end at newEnd does not fit on its volume.
    DWORD RoomRefusal(std::uint64_t newEnd) const;

  private:
    int fd_;
    DWORD access_;
    DWORD writeError_;
    std::filesystem::path host_;
    std::unique_ptr<ShareClaim> claim_;
};

// An open folder (CreateFileW with FILE_FLAG_BACKUP_SEMANTICS). Its flush makes what was written
// in the folder durable, the names in it and the contents of its files (each of a few files
// flushed on its own, more at once with the host file system that holds them); it moves no
// bytes. On the RAM volume it has nothing to make durable and costs no host sync.
class FolderObject final : public StreamObject {
  public:
    FolderObject(int fd, DWORD access, std::filesystem::path host);
    ~FolderObject() override;
    FolderObject(const FolderObject&) = delete;
    FolderObject& operator=(const FolderObject&) = delete;

    const char* Kind() const override { return "folder"; }
    bool Read(void* buffer, DWORD size, DWORD& done) override;
    bool Write(const void* buffer, DWORD size, DWORD& done) override;
    bool Flush() override;

  private:
    int fd_;
    DWORD access_;
    std::filesystem::path host_;
};

// The host syncs that the file calls of this process issued so far: of single files and folders
// (fsync), and of whole host file systems (syncfs). Flushes on the RAM volume issue none.
struct HostSyncCounts {
    std::uint64_t files = 0;
    std::uint64_t fileSystems = 0;
};
HostSyncCounts HostSyncsSoFar();

// Told the total size and the bytes copied so far after each chunk; false stops the copy.
using CopyProgressFn = std::function<bool(std::uint64_t total, std::uint64_t done)>;

// Copies the regular file from to a temporary file beside to, makes the copy durable (flushed to
// the disk) and renames it over to (or, with noReplace, fails with ERROR_FILE_EXISTS when to
// exists), then flushes the folder so that the new name is on the disk as well. Sets the last
// error on failure; a copy stopped by the progress routine fails with ERROR_REQUEST_ABORTED and
// a copy that cannot be flushed with the flush's error, and neither leaves a file or touches to
// (a folder that cannot be flushed fails the copy with the copy in place). A copy to the RAM
// volume is flushed neither itself nor its folder.
bool CopyHostFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  bool noReplace, const CopyProgressFn& progress = {});

} // namespace ce_internal
