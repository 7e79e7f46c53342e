// The instrument's storage manager: while a block driver is active, the FAT volume it serves
// is mounted read-only under the folder of its storage profile ("Folder" of
// HKLM\System\StorageManager\Profiles\<profile>, the profile named by the driver's device
// info), for loaded drivers (the file services of DriverHost) and for programs (their file
// calls on a path below the folder come here). The mounted folders are published in
// STATEDIR/mounts, one CE path a line, which the platform layer reads; the file is removed
// at boot and with the last unmount, so that no mount outlives its driver or its instrument.
//
// Rules: mounts_ and files_ change and are read only under lock_; a mount is looked up and
// its shared pointer copied out under it, then used without lock_. A volume and its files are
// used by one thread at a time (the mount's own volumeLock). A mount that is unmounted while a
// reader still uses it goes with that reader's last reference; its driver handle with it.
#pragma once

#include "driver.h"
#include "instrument/link/journal.h"
#include "instrument/link/proto.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace instrument {

struct Mount;
struct MountedFile;

// One entry of a folder listing on a mounted volume.
struct MountEntry {
    std::string name; // UTF-8
    bool directory = false;
    std::uint32_t size = 0;
};

class StorageManager {
  public:
    StorageManager(std::filesystem::path stateDir, JournalWriter& journal);
    ~StorageManager();

    // At boot: nothing is mounted.
    void Reset();
    // A block driver was activated as `device`; handle: one open handle of it for reading
    // (null when it refused the open). Asks its profile and mounts its volume. Journalled as
    // "mount" with the outcome.
    void MountDevice(const std::string& device, std::unique_ptr<DeviceContext> handle);
    // The driver of `device` is deactivated (or all of them, at a reset or shutdown).
    void UnmountDevice(const std::string& device);
    void UnmountAll();

    // Whether a CE path lies on a mounted volume.
    bool IsMounted(const std::u16string& cePath);

    // Lists the entries of a folder that match a mask (FindFirstFileW's pattern, folder and
    // mask): 0, or the error code.
    std::uint32_t Find(const std::u16string& pattern, std::vector<MountEntry>& out);
    // Opens a file on a mounted volume for reading: a handle above 0 and its size, or 0 with
    // *error.
    std::uint64_t Open(const std::u16string& cePath, std::uint64_t* size, std::uint32_t* error);
    // The same for any file of the device root: a mounted one, else the host file.
    std::uint64_t OpenAny(const std::filesystem::path& root, const std::u16string& cePath,
                          std::uint64_t* size, std::uint32_t* error);
    bool Read(std::uint64_t file, std::uint64_t offset, void* buffer, std::uint32_t size,
              std::uint32_t* done, std::uint32_t* error);
    void Close(std::uint64_t file);

  private:
    // The mount whose folder begins cePath, and the rest of the path (volume path, '\'
    // separated); null when none.
    std::shared_ptr<Mount> MountOf(const std::u16string& cePath, std::string* rest);
    void Publish(); // needs lock_

    const std::filesystem::path stateDir_;
    JournalWriter& journal_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Mount>> mounts_; // by device name, "DSK1:"
    std::map<std::uint64_t, std::shared_ptr<MountedFile>> files_;
    std::uint64_t nextFile_ = 1;
};

} // namespace instrument
