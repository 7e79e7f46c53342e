// OS images on the virtual file disk (paths and part size: wire/os_disk.h). An [[os_image]] of
// the manifest becomes:
//   the image entry (type 5 or 25, its stage and order): a packed folder with the driver and
//     the disk's head;
//   one part entry per MiB of the disk after the head (type 6 or 26, the same stage and order,
//     in disk order right behind the image entry): a packed folder that places that MiB as the
//     part file; the last part holds what is left.
// The disk is a FAT file system holding the image as NK.BIN or RESOS.BIN (fat/fat_writer.h):
// the head is everything before the file's data, so that head and parts, concatenated, are
// the whole disk.
#pragma once

#include "tools/mkpackage/manifest.h"
#include "wire/os_disk.h"

#include <cstdint>

namespace mkpackage {

inline constexpr const char* kOsDriverPath = os_disk::kDriverPathAscii.text;
inline constexpr const char* kOsDiskHeadPath = os_disk::kHeadPathAscii.text;
inline constexpr const char* kOsPartPath = os_disk::kPartPathAscii.text;
inline constexpr std::uint32_t kDiskSectorSize = os_disk::kSectorSize;
inline constexpr std::uint32_t kSectorsPerPart = os_disk::kSectorsPerPart;

// The file name of the image on the disk: "NK.BIN" for type 5, "RESOS.BIN" for type 25.
const char* OsImageFileName(std::uint32_t type);

// Appends the entries of every [[os_image]] to the manifest's entries. Throws Failure naming
// the manifest entry for an image that cannot be read, is empty or is too large for the disk.
void ExpandOsImages(Manifest& manifest);

} // namespace mkpackage
