#include "fat/fat_writer.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>

namespace fat {

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint16_t kFixedDate = ((2000 - 1980) << 9) | (1 << 5) | 1; // 2000-01-01
constexpr std::uint16_t kFixedTime = 0;
constexpr std::uint8_t kMedia = 0xF8;
constexpr std::uint32_t kFat16Reserved = 1;
constexpr std::uint32_t kFat16RootEntries = 512;
constexpr std::uint32_t kFat32Reserved = 32;
constexpr std::uint32_t kFat32FsInfo = 1;
constexpr std::uint32_t kFat32Backup = 6;

bool ValidShortChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

std::uint64_t DivUp(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

void WriteText(std::uint8_t* at, const char* text, std::size_t size) {
    std::memcpy(at, text, size);
}

void SetFatEntry(std::uint8_t* fat, FatType type, std::uint32_t cluster, std::uint32_t value) {
    if (type == FatType::Fat16) {
        wire::StoreLe16(fat + 2 * cluster, static_cast<std::uint16_t>(value));
    } else {
        wire::StoreLe32(fat + 4 * cluster, value & 0x0FFFFFFFu);
    }
}

} // namespace

std::optional<DiskLayout> ChooseLayout(std::uint64_t fileSize) {
    if (fileSize > kMaxFileSize) {
        return std::nullopt;
    }
    std::uint32_t spc = fileSize <= 16 * MiB    ? 2
                        : fileSize <= 128 * MiB ? 4
                        : fileSize <= 256 * MiB ? 8
                                                : 16;
    // The next cluster size where FAT16 cannot hold the file with this one.
    while (spc <= 16 && DivUp(fileSize, std::uint64_t{spc} * kSectorSize) > kMaxFat16Clusters) {
        spc *= 2;
    }
    if (spc <= 16) {
        return DiskLayout{FatType::Fat16, spc};
    }
    return DiskLayout{FatType::Fat32, 8};
}

bool ShortName(std::string_view name, char out[11]) {
    std::memset(out, ' ', 11);
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 ||
        (dot != std::string_view::npos && ext.empty())) {
        return false;
    }
    auto put = [](std::string_view part, char* to) {
        for (char c : part) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            if (!ValidShortChar(c)) {
                return false;
            }
            *to++ = c;
        }
        return true;
    };
    return put(base, out) && put(ext, out + 8);
}

bool BuildSingleFileDisk(std::string_view name, std::uint64_t fileSize, SingleFileDisk& out,
                         std::string& error, const std::optional<DiskLayout>& wanted) {
    char shortName[11];
    if (!ShortName(name, shortName)) {
        error = "\"" + std::string(name) + "\" is not an 8.3 file name";
        return false;
    }
    if (fileSize > kMaxFileSize) {
        error = "a FAT file holds at most 4 GiB - 1 bytes";
        return false;
    }
    DiskLayout layout = wanted ? *wanted : *ChooseLayout(fileSize);
    const std::uint32_t spc = layout.sectorsPerCluster;
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) {
        error = "sectors per cluster must be a power of two from 1 to 128";
        return false;
    }
    if (layout.type == FatType::Fat12) {
        error = "the disk is FAT16 or FAT32";
        return false;
    }
    const bool fat32 = layout.type == FatType::Fat32;
    const std::uint64_t clusterBytes = std::uint64_t{spc} * kSectorSize;
    const std::uint64_t fileClusters = DivUp(fileSize, clusterBytes);
    const std::uint64_t rootClusters = fat32 ? 1 : 0;
    const std::uint64_t clusters = std::max<std::uint64_t>(
        fileClusters + rootClusters, fat32 ? kMinFat32Clusters : kMinFat16Clusters);
    if (clusters > (fat32 ? std::uint64_t{kFat32MaxClusters} : kMaxFat16Clusters)) {
        error = std::string("the file needs more clusters than ") + (fat32 ? "FAT32" : "FAT16") +
                " holds with " + std::to_string(clusterBytes) + "-byte clusters";
        return false;
    }
    const std::uint64_t entryBytes = fat32 ? 4 : 2;
    const std::uint64_t fatSectors = DivUp((clusters + 2) * entryBytes, kSectorSize);
    const std::uint64_t reserved = fat32 ? kFat32Reserved : kFat16Reserved;
    const std::uint64_t rootSectors = fat32 ? 0 : kFat16RootEntries * kDirEntrySize / kSectorSize;
    const std::uint64_t dataStart = reserved + 2 * fatSectors + rootSectors;
    const std::uint64_t headSectors = dataStart + rootClusters * spc;
    const std::uint64_t totalSectors = dataStart + clusters * spc;
    if (totalSectors > 0xFFFFFFFFu) {
        error = "the disk would have more than 2^32 - 1 sectors";
        return false;
    }

    std::vector<std::uint8_t> head(headSectors * kSectorSize, 0);
    std::uint8_t* bs = head.data();
    bs[boot::kJump] = 0xEB;
    bs[boot::kJump + 1] = fat32 ? 0x58 : 0x3C;
    bs[boot::kJump + 2] = 0x90;
    WriteText(bs + boot::kOemName, "MKPACKAG", 8);
    wire::StoreLe16(bs + boot::kBytesPerSector, kSectorSize);
    bs[boot::kSectorsPerCluster] = static_cast<std::uint8_t>(spc);
    wire::StoreLe16(bs + boot::kReservedSectors, static_cast<std::uint16_t>(reserved));
    bs[boot::kFatCount] = 2;
    wire::StoreLe16(bs + boot::kRootEntries, fat32 ? 0 : kFat16RootEntries);
    if (!fat32 && totalSectors <= 0xFFFF) {
        wire::StoreLe16(bs + boot::kTotalSectors16, static_cast<std::uint16_t>(totalSectors));
    } else {
        wire::StoreLe32(bs + boot::kTotalSectors32, static_cast<std::uint32_t>(totalSectors));
    }
    bs[boot::kMedia] = kMedia;
    wire::StoreLe16(bs + boot::kSectorsPerTrack, 63);
    wire::StoreLe16(bs + boot::kHeads, 255);
    if (fat32) {
        wire::StoreLe32(bs + boot::kFatSectors32, static_cast<std::uint32_t>(fatSectors));
        wire::StoreLe32(bs + boot::kRootCluster, 2);
        wire::StoreLe16(bs + boot::kFsInfoSector, kFat32FsInfo);
        wire::StoreLe16(bs + boot::kBackupBootSector, kFat32Backup);
        bs[boot::kDrive32] = 0x80;
        bs[boot::kSignature32] = 0x29;
        wire::StoreLe32(bs + boot::kVolumeId32, kVolumeId);
        WriteText(bs + boot::kLabel32, "NO NAME    ", 11);
        WriteText(bs + boot::kFsType32, "FAT32   ", 8);
    } else {
        wire::StoreLe16(bs + boot::kFatSectors16, static_cast<std::uint16_t>(fatSectors));
        bs[boot::kDrive16] = 0x80;
        bs[boot::kSignature16] = 0x29;
        wire::StoreLe32(bs + boot::kVolumeId16, kVolumeId);
        WriteText(bs + boot::kLabel16, "NO NAME    ", 11);
        WriteText(bs + boot::kFsType16, "FAT16   ", 8);
    }
    bs[boot::kEndSignature] = 0x55;
    bs[boot::kEndSignature + 1] = 0xAA;

    const std::uint32_t firstCluster =
        fileClusters == 0 ? 0 : static_cast<std::uint32_t>(2 + rootClusters);
    if (fat32) {
        std::uint8_t* info = head.data() + kFat32FsInfo * kSectorSize;
        wire::StoreLe32(info, fsinfo::kLeadSignature);
        wire::StoreLe32(info + 484, fsinfo::kStructSignature);
        const std::uint64_t used = rootClusters + fileClusters;
        wire::StoreLe32(info + fsinfo::kFreeCount, static_cast<std::uint32_t>(clusters - used));
        wire::StoreLe32(info + fsinfo::kNextFree,
                        used < clusters ? static_cast<std::uint32_t>(2 + used) : 0xFFFFFFFFu);
        wire::StoreLe32(info + 508, fsinfo::kTrailSignature);
        std::memcpy(head.data() + kFat32Backup * kSectorSize, head.data(), 2 * kSectorSize);
    }

    for (int copy = 0; copy < 2; ++copy) {
        std::uint8_t* fatTable = head.data() + (reserved + copy * fatSectors) * kSectorSize;
        const std::uint32_t end = fat32 ? 0x0FFFFFFFu : 0xFFFFu;
        SetFatEntry(fatTable, layout.type, 0, fat32 ? 0x0FFFFFF8u : 0xFFF8u);
        SetFatEntry(fatTable, layout.type, 1, end);
        if (fat32) {
            SetFatEntry(fatTable, layout.type, 2, end); // the root directory
        }
        for (std::uint64_t i = 0; i < fileClusters; ++i) {
            const auto cluster = static_cast<std::uint32_t>(firstCluster + i);
            SetFatEntry(fatTable, layout.type, cluster, i + 1 == fileClusters ? end : cluster + 1);
        }
    }

    std::uint8_t* entry = head.data() + (reserved + 2 * fatSectors) * kSectorSize;
    std::memcpy(entry + dirent::kName, shortName, 11);
    entry[dirent::kAttributes] = dirent::kArchive;
    wire::StoreLe16(entry + dirent::kCreateTime, kFixedTime);
    wire::StoreLe16(entry + dirent::kCreateDate, kFixedDate);
    wire::StoreLe16(entry + dirent::kAccessDate, kFixedDate);
    wire::StoreLe16(entry + dirent::kClusterHigh, static_cast<std::uint16_t>(firstCluster >> 16));
    wire::StoreLe16(entry + dirent::kWriteTime, kFixedTime);
    wire::StoreLe16(entry + dirent::kWriteDate, kFixedDate);
    wire::StoreLe16(entry + dirent::kClusterLow, static_cast<std::uint16_t>(firstCluster));
    wire::StoreLe32(entry + dirent::kFileSize, static_cast<std::uint32_t>(fileSize));

    out.head = std::move(head);
    out.dataSector = static_cast<std::uint32_t>(headSectors);
    out.totalSectors = static_cast<std::uint32_t>(totalSectors);
    out.firstCluster = firstCluster;
    out.layout = layout;
    out.clusters = static_cast<std::uint32_t>(clusters);
    return true;
}

} // namespace fat
