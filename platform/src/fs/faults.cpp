#include "fs/faults.h"

#include "ce_instrument/journal.h"
#include "core/runtime.h"
#include "fs/file_system.h"
#include "instrument/link/cepath.h"
#include "instrument/link/text.h"
#include "instrument/link/volume_use.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ce_internal {
namespace {

// The attempts refused so far, per configured path, one line each: "<count> <path>".
constexpr const char* kLockStateFile = "locked_files.state";

// True when the components of `volume` begin the components of `path`; the root holds none.
bool HoldsPath(const std::vector<std::u16string_view>& volume,
               const std::vector<std::u16string_view>& path) {
    return !volume.empty() && instrument::BeginsCePath(path, volume);
}

// Reads from offset 0 with pread, whatever the descriptor's file position is. On false, text may
// hold only a part.
bool ReadAll(int fd, std::string& text) {
    text.clear();
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// Cuts the file to nothing first, so that a shorter text leaves no tail of the old one behind.
bool WriteAll(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) {
        return false;
    }
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as a failure, since retrying it could loop forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Counts one attempt on the configured locked file `path` in the instrument's state, under a
// lock that every process of the instrument takes. True when the attempt is refused (fewer than
// `attempts` were refused before); false once the file is released or the state cannot be kept.
bool CountAttempt(const std::string& path, std::uint32_t attempts) {
    const std::filesystem::path file = StateDir() / kLockStateFile;
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    bool refused = false;
    std::string text;
    if (ReadAll(fd, text)) {
        std::string kept;
        std::uint32_t count = 0;
        instrument::ForEachLine(text, [&](std::string_view line) {
            std::size_t space = line.find(' ');
            std::uint32_t value = 0;
            if (space == std::string_view::npos ||
                std::from_chars(line.data(), line.data() + space, value).ptr !=
                    line.data() + space) {
                return; // a damaged line counts as no attempt
            }
            if (line.substr(space + 1) == path) {
                count = value;
            } else {
                kept.append(line);
                kept += '\n';
            }
        });
        if (count < attempts) {
            refused = true;
            ++count;
        }
        kept += std::to_string(count) + ' ' + path + '\n';
        if (refused && !WriteAll(fd, kept)) {
            refused = false; // an attempt that cannot be counted is let through
        }
    }
    ::close(fd); // releases the lock
    return refused;
}

// The instrument's state file of the volumes, locked for this process's turn; closed (which
// releases the lock) when it goes.
class LockedVolumeState {
  public:
    LockedVolumeState() {
        // Without a device root there is no state to look for; volumes_ stays empty and Find
        // returns null for every volume.
        if (DeviceRoot().empty()) {
            return;
        }
        // Only an instrument's boot makes the file: without it nothing is counted.
        fd_ = ::open((StateDir() / instrument::kVolumeStateFile).c_str(), O_RDWR | O_CLOEXEC);
        // Ends either with the lock held or with fd_ at -1, which the rest of the class takes as
        // "no state".
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        std::string text;
        if (fd_ >= 0 && ReadAll(fd_, text)) {
            volumes_ = instrument::ParseVolumeState(text);
        }
    }
    ~LockedVolumeState() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LockedVolumeState(const LockedVolumeState&) = delete;
    LockedVolumeState& operator=(const LockedVolumeState&) = delete;

    // What was recorded of the volume at boot; null when it is not counted.
    instrument::VolumeUse* Find(const instrument::Volume& volume) {
        // The pointer leads into volumes_, so it is good only while this object lives. Changes
        // made through it reach the file only with Save.
        for (auto& [path, use] : volumes_) {
            if (path == volume.path) {
                return &use;
            }
        }
        return nullptr;
    }
    void Save() {
        if (fd_ >= 0) {
            WriteAll(fd_, instrument::FormatVolumeState(volumes_));
        }
    }

  private:
    int fd_ = -1;
    std::vector<std::pair<std::string, instrument::VolumeUse>> volumes_;
};

// What the state file recorded of the volume at boot, without its lock: the file's parsed
// text is kept while a stat finds the same file unchanged (a boot puts a new file in place; a
// refusal rewrites it in place, which changes its times). False when the volume is not counted.
bool RecordedAtBoot(const instrument::Volume& volume, instrument::VolumeUse& recorded) {
    struct Kept {
        std::filesystem::path file;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        std::vector<std::pair<std::string, instrument::VolumeUse>> volumes;
        bool Same(const std::filesystem::path& f, const struct stat& st) const {
            return file == f && device == st.st_dev && inode == st.st_ino && size == st.st_size &&
                   modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
                   changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec;
        }
    };
    static std::mutex lock;
    static Kept kept;
    if (DeviceRoot().empty()) {
        return false;
    }
    const std::filesystem::path file = StateDir() / instrument::kVolumeStateFile;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        return false; // only an instrument's boot makes the file: without it nothing is counted
    }
    std::lock_guard guard(lock);
    if (!kept.Same(file, st)) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        while (::flock(fd, LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                return false;
            }
        }
        struct stat locked;
        std::string text;
        const bool read = ::fstat(fd, &locked) == 0 && ReadAll(fd, text);
        ::close(fd);
        if (!read) {
            return false;
        }
        kept = Kept{file,
                    locked.st_dev,
                    locked.st_ino,
                    locked.st_size,
                    locked.st_mtim,
                    locked.st_ctim,
                    instrument::ParseVolumeState(text)};
    }
    for (const auto& [path, use] : kept.volumes) {
        if (path == volume.path) {
            recorded = use;
            return true;
        }
    }
    return false;
}

} // namespace

// The state stays locked while the bytes on the volume are counted. If they cannot be counted, the
// configured free space is the answer, as for a volume without a record.
std::uint64_t VolumeFreeBytes(const instrument::Volume& volume) {
    LockedVolumeState state;
    const instrument::VolumeUse* use = state.Find(volume);
    if (use == nullptr) {
        return volume.free;
    }
    std::optional<std::uint64_t> used =
        instrument::BytesOnVolume(DeviceRoot(), volume, InstrumentConfig().volumes);
    return used ? instrument::RoomLeft(volume, *use, *used) : volume.free;
}

DWORD VolumeRoomRefusal(const std::filesystem::path& host, std::uint64_t growth) {
    if (growth == 0 || InstrumentConfig().volumes.empty()) {
        return ERROR_SUCCESS;
    }
    const instrument::Volume* volume = VolumeOfCePath(instrument::HostToCePath(DeviceRoot(), host));
    if (volume == nullptr) {
        return ERROR_SUCCESS;
    }
    // Without the lock first: a write that fits changes nothing of the state.
    {
        instrument::VolumeUse recorded;
        if (!RecordedAtBoot(*volume, recorded)) {
            return ERROR_SUCCESS;
        }
        std::optional<std::uint64_t> used =
            instrument::BytesOnVolume(DeviceRoot(), *volume, InstrumentConfig().volumes);
        if (!used || growth <= instrument::RoomLeft(*volume, recorded, *used)) {
            return ERROR_SUCCESS;
        }
    }
    std::uint64_t room = 0;
    bool filled = false;
    {
        LockedVolumeState state;
        instrument::VolumeUse* use = state.Find(*volume);
        if (use == nullptr) {
            return ERROR_SUCCESS;
        }
        std::optional<std::uint64_t> used =
            instrument::BytesOnVolume(DeviceRoot(), *volume, InstrumentConfig().volumes);
        if (!used) {
            return ERROR_SUCCESS;
        }
        room = instrument::RoomLeft(*volume, *use, *used);
        if (growth <= room) {
            return ERROR_SUCCESS;
        }
        // It fills again once files were taken away since it last filled.
        if (use->usedWhenFull == 0 || *used < use->usedWhenFull) {
            use->usedWhenFull = std::max<std::uint64_t>(*used, 1);
            state.Save();
            filled = true;
        }
    }
    if (filled) {
        Journal({{"kind", "volume_full"},
                 {"volume", volume->path},
                 {"free", room},
                 {"needed", growth}});
    }
    return ERROR_DISK_FULL;
}

const instrument::Volume* VolumeOfCePath(std::u16string_view cePath) {
    std::vector<std::u16string_view> parts = instrument::CePathComponents(cePath);
    const instrument::Volume* best = nullptr;
    std::size_t bestLength = 0;
    for (const instrument::Volume& volume : InstrumentConfig().volumes) {
        std::u16string volumePath;
        if (!instrument::Utf8ToUtf16(volume.path, volumePath, false)) {
            continue;
        }
        std::vector<std::u16string_view> volumeParts = instrument::CePathComponents(volumePath);
        if (HoldsPath(volumeParts, parts) && volumeParts.size() > bestLength) {
            best = &volume;
            bestLength = volumeParts.size();
        }
    }
    return best;
}

DWORD VolumeWriteRefusal(const std::filesystem::path& host) {
    // Looks for a faulty volume first, so that a configuration without write faults costs no path
    // conversion.
    bool anyFault = false;
    for (const instrument::Volume& volume : InstrumentConfig().volumes) {
        anyFault = anyFault || volume.readOnly || volume.writeFails;
    }
    if (!anyFault) {
        return ERROR_SUCCESS;
    }
    const instrument::Volume* volume = VolumeOfCePath(instrument::HostToCePath(DeviceRoot(), host));
    if (volume == nullptr) {
        return ERROR_SUCCESS;
    }
    // Write protection goes first: a volume with both settings reports ERROR_WRITE_PROTECT.
    if (volume->readOnly) {
        return ERROR_WRITE_PROTECT;
    }
    return volume->writeFails ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

DWORD VolumeSyncRefusal(const std::filesystem::path& host) {
    const auto& volumes = InstrumentConfig().volumes;
    if (std::none_of(volumes.begin(), volumes.end(),
                     [](const instrument::Volume& v) { return v.syncFails; })) {
        return ERROR_SUCCESS;
    }
    const instrument::Volume* volume = VolumeOfCePath(instrument::HostToCePath(DeviceRoot(), host));
    return volume != nullptr && volume->syncFails ? ERROR_IO_DEVICE : ERROR_SUCCESS;
}

bool VolumeIgnoresFlushes(const std::filesystem::path& host) {
    const auto& volumes = InstrumentConfig().volumes;
    if (std::none_of(volumes.begin(), volumes.end(),
                     [](const instrument::Volume& v) { return v.flushIgnored; })) {
        return false;
    }
    const instrument::Volume* volume = VolumeOfCePath(instrument::HostToCePath(DeviceRoot(), host));
    return volume != nullptr && volume->flushIgnored;
}

// Compares device and inode instead of names, so the file is recognised through another spelling
// or a hard link as well.
bool TakeLockedFileAttempt(const struct stat& st) {
    for (const instrument::LockedFile& locked : InstrumentConfig().lockedFiles) {
        std::u16string cePath;
        std::filesystem::path host;
        std::uint32_t error = 0;
        struct stat lockedStat;
        // An entry that does not resolve or does not exist is skipped; its error is dropped and
        // the caller's last error is not set here.
        if (instrument::Utf8ToUtf16(locked.path, cePath, false) &&
            instrument::ResolveCePath(DeviceRoot(), cePath, false, host, error) &&
            ::stat(host.c_str(), &lockedStat) == 0 && IdOf(lockedStat) == IdOf(st)) {
            // The first matching entry decides, and only its count is raised.
            return CountAttempt(locked.path, locked.attempts);
        }
    }
    return false;
}

} // namespace ce_internal
