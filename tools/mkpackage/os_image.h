// OS images on the virtual file disk. An [[os_image]] of the manifest becomes:
//   the image entry (type 5 or 25, its stage and order): a packed folder with the driver
//     "\Temp\SetupKVR\OsTool\vfdisk.dll" and the disk's head "\Temp\SetupKVR\OsTool\osdisk.bin";
//   one part entry per MiB of the disk after the head (type 6 or 26, the same stage and order,
//     in disk order right behind the image entry): a packed folder that places that MiB as
//     "\Temp\SetupKVR\nksub.bin"; the last part holds what is left.
// The disk is a FAT file system holding the image as NK.BIN or RESOS.BIN (fat/fat_writer.h):
// the head is everything before the file's data, so that head and parts, concatenated, are
// the whole disk, sector k of part p (from 0) being disk sector head sectors + p * 2048 + k.
#pragma once

#include "tools/mkpackage/manifest.h"

#include <cstdint>

namespace mkpackage {

inline constexpr char kOsDriverPath[] = "\\Temp\\SetupKVR\\OsTool\\vfdisk.dll";
inline constexpr char kOsDiskHeadPath[] = "\\Temp\\SetupKVR\\OsTool\\osdisk.bin";
inline constexpr char kOsPartPath[] = "\\Temp\\SetupKVR\\nksub.bin";
inline constexpr std::uint32_t kDiskSectorSize = 512;
inline constexpr std::uint32_t kSectorsPerPart = 2048;

// The file name of the image on the disk: "NK.BIN" for type 5, "RESOS.BIN" for type 25.
const char* OsImageFileName(std::uint32_t type);

// Appends the entries of every [[os_image]] to the manifest's entries. Throws Failure naming
// the manifest entry for an image that cannot be read, is empty or is too large for the disk.
void ExpandOsImages(Manifest& manifest);

} // namespace mkpackage
