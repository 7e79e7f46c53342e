// Faults that the instrument's configuration puts into its file systems: volumes that are write
// protected or cannot be written, and files that stay locked for a number of attempts.
#pragma once

#include "ce/types.h"
#include "instrument/link/config.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

struct stat;

namespace ce_internal {

// The configured volume that holds a CE path: the one whose root path is the longest leading
// part of the path (components compared without regard to case). Null when none holds it.
const instrument::Volume* VolumeOfCePath(std::u16string_view cePath);

// Why nothing may be changed on the volume that holds a resolved host path below the device
// root: ERROR_WRITE_PROTECT on a read-only volume, ERROR_WRITE_FAULT on a volume whose writes
// fail, otherwise ERROR_SUCCESS.
DWORD VolumeWriteRefusal(const std::filesystem::path& host);

// The room left on a configured volume, as free-space queries report it: the configured free
// space where no instrument booted the root (nothing was recorded at boot), else what is left
// of the room the volume had at boot (instrument/volume_use.h).
std::uint64_t VolumeFreeBytes(const instrument::Volume& volume);

// ERROR_DISK_FULL when growth more bytes do not fit on the volume that holds a resolved host
// path below the device root, else ERROR_SUCCESS. The first refusal since the volume last had
// room is recorded in the journal ("volume_full").
DWORD VolumeRoomRefusal(const std::filesystem::path& host, std::uint64_t growth);

// ERROR_IO_DEVICE when data written on the volume that holds a resolved host path cannot be
// made durable (a volume whose flushes fail), else ERROR_SUCCESS.
DWORD VolumeSyncRefusal(const std::filesystem::path& host);

// True when the volume that holds a resolved host path acknowledges flushes without making
// anything durable (flush_ignored): the write cache keeps what a flush there should have
// taken out of it.
bool VolumeIgnoresFlushes(const std::filesystem::path& host);

// True when the existing file st is a configured locked file that has not yet been released:
// the attempt is counted, for every process of the instrument, and the caller fails it with
// ERROR_ACCESS_DENIED.
bool TakeLockedFileAttempt(const struct stat& st);

} // namespace ce_internal
