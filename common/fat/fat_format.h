// The on-disk structures of a FAT file system with 512-byte sectors, as far as the disk
// writer and the volume reader use them. All words are little-endian (wire/byte_order.h).
//
// A volume is, in sector order: the reserved sectors (the boot sector first; on FAT32 also
// the FSInfo sector and the backup boot sector), the copies of the file allocation table, on
// FAT12/FAT16 the fixed root directory, then the data area of clusters numbered from 2.
// The FAT type follows from the number of data clusters alone: below 4085 FAT12, below 65525
// FAT16, else FAT32.
#pragma once

#include <cstdint>

namespace fat {

inline constexpr std::uint32_t kSectorSize = 512;
inline constexpr std::uint32_t kDirEntrySize = 32;

inline constexpr std::uint32_t kFat12MaxClusters = 4084;
inline constexpr std::uint32_t kFat16MaxClusters = 65524;
inline constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF5u - 2;

enum class FatType { Fat12 = 12, Fat16 = 16, Fat32 = 32 };

// The type a volume of that many data clusters has.
inline FatType TypeForClusters(std::uint64_t clusters) {
    if (clusters <= kFat12MaxClusters) {
        return FatType::Fat12;
    }
    return clusters <= kFat16MaxClusters ? FatType::Fat16 : FatType::Fat32;
}

// Boot sector fields (offsets in bytes).
namespace boot {
inline constexpr int kJump = 0;            // 3: EB xx 90
inline constexpr int kOemName = 3;         // 8
inline constexpr int kBytesPerSector = 11; // 2
inline constexpr int kSectorsPerCluster = 13;
inline constexpr int kReservedSectors = 14; // 2
inline constexpr int kFatCount = 16;
inline constexpr int kRootEntries = 17;    // 2; 0 on FAT32
inline constexpr int kTotalSectors16 = 19; // 2; 0 when the 32-bit field holds the count
inline constexpr int kMedia = 21;
inline constexpr int kFatSectors16 = 22; // 2; 0 on FAT32
inline constexpr int kSectorsPerTrack = 24;
inline constexpr int kHeads = 26;
inline constexpr int kHiddenSectors = 28;
inline constexpr int kTotalSectors32 = 32;
// FAT12/FAT16 extended fields.
inline constexpr int kDrive16 = 36;
inline constexpr int kSignature16 = 38; // 0x29: the three fields behind it are valid
inline constexpr int kVolumeId16 = 39;
inline constexpr int kLabel16 = 43;  // 11
inline constexpr int kFsType16 = 54; // 8
// FAT32 fields.
inline constexpr int kFatSectors32 = 36;
inline constexpr int kExtFlags = 40; // bit 7: only the FAT of bits 0-3 is in use
inline constexpr int kFsVersion = 42;
inline constexpr int kRootCluster = 44;
inline constexpr int kFsInfoSector = 48;
inline constexpr int kBackupBootSector = 50;
inline constexpr int kDrive32 = 64;
inline constexpr int kSignature32 = 66;
inline constexpr int kVolumeId32 = 67;
inline constexpr int kLabel32 = 71;
inline constexpr int kFsType32 = 82;
inline constexpr int kEndSignature = 510; // 55 AA
} // namespace boot

// FSInfo sector (FAT32).
namespace fsinfo {
inline constexpr std::uint32_t kLeadSignature = 0x41615252u;   // at 0
inline constexpr std::uint32_t kStructSignature = 0x61417272u; // at 484
inline constexpr std::uint32_t kTrailSignature = 0xAA550000u;  // at 508
inline constexpr int kFreeCount = 488;
inline constexpr int kNextFree = 492;
} // namespace fsinfo

// Directory entry fields and attributes.
namespace dirent {
inline constexpr int kName = 0; // 8 + 3, blank-padded
inline constexpr int kAttributes = 11;
inline constexpr int kCaseFlags = 12; // 0x08 base in lower case, 0x10 extension in lower case
inline constexpr int kCreateTime = 14;
inline constexpr int kCreateDate = 16;
inline constexpr int kAccessDate = 18;
inline constexpr int kClusterHigh = 20; // FAT32 only
inline constexpr int kWriteTime = 22;
inline constexpr int kWriteDate = 24;
inline constexpr int kClusterLow = 26;
inline constexpr int kFileSize = 28;

inline constexpr std::uint8_t kReadOnly = 0x01;
inline constexpr std::uint8_t kHidden = 0x02;
inline constexpr std::uint8_t kSystem = 0x04;
inline constexpr std::uint8_t kVolumeLabel = 0x08;
inline constexpr std::uint8_t kDirectory = 0x10;
inline constexpr std::uint8_t kArchive = 0x20;
inline constexpr std::uint8_t kLongName = 0x0F; // all four low bits: a long-name piece

inline constexpr std::uint8_t kEndMarker = 0x00; // first name byte: no entries follow
inline constexpr std::uint8_t kDeleted = 0xE5;
inline constexpr std::uint8_t kKanjiE5 = 0x05; // first name byte that stands for 0xE5
} // namespace dirent

} // namespace fat
