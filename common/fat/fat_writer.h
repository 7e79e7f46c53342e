// The disk of a single file: a FAT file system whose root directory holds one file, laid out
// so that everything before the file's data is one small head and the file's clusters follow
// it contiguously. The head and the file's bytes, padded with zeros to the disk's end, are the
// whole disk; a package carries the head as it is and the rest in pieces.
//
// Layout of the disk, in sectors of 512 bytes:
//   FAT16: boot sector, two FATs, the root directory (512 entries), then cluster 2 onwards:
//          the file from cluster 2.
//   FAT32: 32 reserved sectors (the boot sector, FSInfo at 1, their copies at 6 and 7), two
//          FATs, then cluster 2 holds the root directory and the file follows from cluster 3;
//          the root directory's cluster belongs to the head.
// Behind the file's clusters the disk may have free clusters: a FAT16 volume needs at least
// kMinFat16Clusters clusters, a FAT32 volume kMinFat32Clusters (the type boundaries with a
// margin, so that every reader agrees on the type).
//
// The FAT type and cluster size follow the image's size, as common formatters choose them:
//   up to 16 MiB           FAT16, 1 KiB clusters
//   up to 128 MiB          FAT16, 2 KiB clusters
//   up to 256 MiB          FAT16, 4 KiB clusters
//   up to 512 MiB          FAT16, 8 KiB clusters
//   up to 4 GiB - 1        FAT32, 4 KiB clusters (the largest size a FAT file can have)
// where each limit is a little lower in truth: a size that needs more clusters than FAT16
// holds (with the margin below) takes the next cluster size.
// A layout can also be asked for (tests, other sizes of cluster).
//
// The output depends on the name and the size alone: the volume id, the label and the times
// are fixed, so that packages built twice are identical.
#pragma once

#include "fat/fat_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fat {

inline constexpr std::uint32_t kMinFat16Clusters = kFat12MaxClusters + 1 + 16;
inline constexpr std::uint32_t kMinFat32Clusters = kFat16MaxClusters + 1 + 16;
inline constexpr std::uint32_t kMaxFat16Clusters = kFat16MaxClusters - 16;
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;

// The fixed volume id; the volume has no label ("NO NAME" in the boot sector, no label entry)
// and every time stamp is 2000-01-01 00:00:00.
inline constexpr std::uint32_t kVolumeId = 0x20000101u;

struct DiskLayout {
    FatType type = FatType::Fat16;
    std::uint32_t sectorsPerCluster = 0; // a power of two, 1 to 128
};

struct SingleFileDisk {
    std::vector<std::uint8_t> head; // every sector before the file's first cluster
    std::uint32_t dataSector = 0;   // the file's first sector = head.size() / 512
    std::uint32_t totalSectors = 0; // the whole disk
    std::uint32_t firstCluster = 0; // the file's first cluster (0 for an empty file)
    DiskLayout layout;
    std::uint32_t clusters = 0; // data clusters of the volume
};

// The layout chosen for an image of that size (table above); none above kMaxFileSize.
std::optional<DiskLayout> ChooseLayout(std::uint64_t fileSize);

// Turns "nk.bin" into the 11 blank-padded bytes "NK      BIN". False for a name that is not
// a valid 8.3 name (1 to 8 characters, a dot and up to 3 more; letters, digits and
// !#$%&'()-@^_`{}~; letters are taken in upper case).
bool ShortName(std::string_view name, char out[11]);

// Builds the head of a disk holding the file `name` of `fileSize` bytes, with the chosen or
// the given layout. False with the reason in `error` for a bad name, a file too large, or a
// layout that cannot hold the file.
bool BuildSingleFileDisk(std::string_view name, std::uint64_t fileSize, SingleFileDisk& out,
                         std::string& error, const std::optional<DiskLayout>& layout = {});

} // namespace fat
