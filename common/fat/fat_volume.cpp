#include "fat/fat_volume.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>

namespace fat {

namespace {

bool BadNameChar(std::uint8_t c) {
    return c < 0x20 || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Splits a path at '\' and '/', leaving out empty components.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (i > start) {
                parts.push_back(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return parts;
}

} // namespace

FatVolume::FatVolume(SectorSource& source, std::uint32_t maxSectorsPerCall)
    : source_(source), maxPerCall_(std::clamp<std::uint32_t>(maxSectorsPerCall, 1, 16)) {}

bool FatVolume::Fail(std::string text) {
    error_ = std::move(text);
    return false;
}

bool FatVolume::ReadSource(std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
    while (count > 0) {
        const std::uint32_t n = std::min(count, maxPerCall_);
        ++sourceCalls_;
        if (!source_.ReadSectors(first, n, out)) {
            return false;
        }
        first += n;
        count -= n;
        out += std::size_t{n} * kSectorSize;
    }
    return true;
}

bool FatVolume::Cached(std::uint32_t sector) const {
    for (const Slot& slot : cache_) {
        if (slot.count != 0 && sector >= slot.first && sector - slot.first < slot.count) {
            return true;
        }
    }
    return false;
}

const std::uint8_t* FatVolume::Sector(std::uint32_t sector, std::uint32_t windowEnd,
                                      std::uint32_t* held) {
    Slot* victim = &cache_[0];
    for (Slot& slot : cache_) {
        if (slot.count != 0 && sector >= slot.first && sector - slot.first < slot.count) {
            slot.lastUse = ++useClock_;
            if (held != nullptr) {
                *held = slot.first + slot.count - sector;
            }
            return slot.bytes.data() + std::size_t{sector - slot.first} * kSectorSize;
        }
        if (slot.count == 0 || (victim->count != 0 && slot.lastUse < victim->lastUse)) {
            victim = &slot;
        }
    }
    if (sector >= totalSectors_) {
        return nullptr;
    }
    windowEnd = std::min(windowEnd, totalSectors_);
    const std::uint32_t count =
        windowEnd > sector ? std::min(windowEnd - sector, kWindowSectors) : 1;
    victim->count = 0;
    if (!ReadSource(sector, count, victim->bytes.data())) {
        return nullptr;
    }
    victim->first = sector;
    victim->count = count;
    victim->lastUse = ++useClock_;
    if (held != nullptr) {
        *held = count;
    }
    return victim->bytes.data();
}

bool FatVolume::Mount(std::optional<std::uint32_t> diskSectors) {
    mounted_ = false;
    for (Slot& slot : cache_) {
        slot.count = 0;
    }
    std::uint8_t bs[kSectorSize];
    if (!ReadSource(0, 1, bs)) {
        return Fail("the boot sector cannot be read");
    }
    if (bs[boot::kEndSignature] != 0x55 || bs[boot::kEndSignature + 1] != 0xAA) {
        return Fail("the boot sector has no 55 AA signature");
    }
    if (wire::LoadLe16(bs + boot::kBytesPerSector) != kSectorSize) {
        return Fail("the sector size is not 512 bytes");
    }
    const std::uint32_t spc = bs[boot::kSectorsPerCluster];
    if (spc == 0 || (spc & (spc - 1)) != 0) {
        return Fail("the sectors per cluster are not a power of two");
    }
    const std::uint32_t reserved = wire::LoadLe16(bs + boot::kReservedSectors);
    const std::uint32_t fatCount = bs[boot::kFatCount];
    const std::uint32_t rootEntries = wire::LoadLe16(bs + boot::kRootEntries);
    const std::uint32_t total16 = wire::LoadLe16(bs + boot::kTotalSectors16);
    const std::uint32_t total = total16 != 0 ? total16 : wire::LoadLe32(bs + boot::kTotalSectors32);
    const std::uint32_t fat16Size = wire::LoadLe16(bs + boot::kFatSectors16);
    const std::uint32_t fatSize =
        fat16Size != 0 ? fat16Size : wire::LoadLe32(bs + boot::kFatSectors32);
    const std::uint8_t media = bs[boot::kMedia];
    if (reserved == 0) {
        return Fail("the volume has no reserved sectors");
    }
    if (fatCount == 0 || fatCount > 4) {
        return Fail("the number of FATs is not 1 to 4");
    }
    if (fatSize == 0) {
        return Fail("the FAT has no sectors");
    }
    if (total == 0) {
        return Fail("the volume has no sectors");
    }
    if (diskSectors && total > *diskSectors) {
        return Fail("the volume is larger than its disk");
    }
    if (media != 0xF0 && media < 0xF8) {
        return Fail("the media byte is not valid");
    }
    const std::uint64_t rootSectors =
        (std::uint64_t{rootEntries} * kDirEntrySize + kSectorSize - 1) / kSectorSize;
    const std::uint64_t dataStart = reserved + std::uint64_t{fatCount} * fatSize + rootSectors;
    if (dataStart >= total) {
        return Fail("the volume has no data area");
    }
    const std::uint64_t clusters = (total - dataStart) / spc;
    if (clusters == 0) {
        return Fail("the volume has no data cluster");
    }
    if (clusters > kFat32MaxClusters) {
        return Fail("the volume has more clusters than FAT32 allows");
    }
    const FatType type = TypeForClusters(clusters);
    std::uint32_t activeFat = 0;
    if (type == FatType::Fat32) {
        if (fat16Size != 0 || rootEntries != 0) {
            return Fail("a FAT32 volume has a 16-bit FAT size or a fixed root directory");
        }
        const std::uint32_t flags = wire::LoadLe16(bs + boot::kExtFlags);
        if ((flags & 0x80) != 0) {
            activeFat = flags & 0x0F;
            if (activeFat >= fatCount) {
                return Fail("the FAT in use does not exist");
            }
        }
        rootCluster_ = wire::LoadLe32(bs + boot::kRootCluster);
    } else {
        if (fat16Size == 0) {
            return Fail("a FAT12/16 volume has no 16-bit FAT size");
        }
        if (rootEntries == 0) {
            return Fail("a FAT12/16 volume has no root directory");
        }
        rootCluster_ = 0;
    }
    const std::uint64_t entryBits = static_cast<std::uint64_t>(type);
    if (std::uint64_t{fatSize} * kSectorSize * 8 / entryBits < clusters + 2) {
        return Fail("the FAT is too small for the volume's clusters");
    }

    type_ = type;
    sectorsPerCluster_ = spc;
    fatStart_ = reserved + activeFat * fatSize;
    fatSectors_ = fatSize;
    rootStart_ = static_cast<std::uint32_t>(reserved + std::uint64_t{fatCount} * fatSize);
    rootSectors_ = static_cast<std::uint32_t>(rootSectors);
    dataStart_ = static_cast<std::uint32_t>(dataStart);
    clusters_ = static_cast<std::uint32_t>(clusters);
    totalSectors_ = total;
    if (type == FatType::Fat32 && !ValidCluster(rootCluster_)) {
        return Fail("the root directory's cluster lies outside the volume");
    }
    const std::uint8_t* fat0 = Sector(fatStart_, fatStart_ + fatSectors_);
    if (fat0 == nullptr) {
        return Fail("the FAT cannot be read");
    }
    if (fat0[0] != media) {
        return Fail("the FAT does not begin with the media byte");
    }
    mounted_ = true;
    return true;
}

bool FatVolume::FatEntry(std::uint32_t cluster, std::uint32_t& value) {
    const std::uint32_t fatEnd = fatStart_ + fatSectors_;
    auto byteAt = [&](std::uint64_t offset, std::uint8_t& out) {
        const std::uint8_t* sector =
            Sector(fatStart_ + static_cast<std::uint32_t>(offset / kSectorSize), fatEnd);
        if (sector == nullptr) {
            return false;
        }
        out = sector[offset % kSectorSize];
        return true;
    };
    if (type_ == FatType::Fat12) {
        const std::uint64_t offset = cluster + cluster / 2;
        std::uint8_t lo = 0;
        std::uint8_t hi = 0;
        if (!byteAt(offset, lo) || !byteAt(offset + 1, hi)) {
            return false;
        }
        const std::uint32_t word = lo | (std::uint32_t{hi} << 8);
        value = (cluster & 1) != 0 ? word >> 4 : word & 0xFFF;
        return true;
    }
    const std::uint64_t size = type_ == FatType::Fat16 ? 2 : 4;
    const std::uint64_t offset = std::uint64_t{cluster} * size;
    const std::uint8_t* sector =
        Sector(fatStart_ + static_cast<std::uint32_t>(offset / kSectorSize), fatEnd);
    if (sector == nullptr) {
        return false;
    }
    const std::uint8_t* at = sector + offset % kSectorSize;
    value = size == 2 ? wire::LoadLe16(at) : wire::LoadLe32(at) & 0x0FFFFFFFu;
    return true;
}

FatVolume::Next FatVolume::Follow(std::uint32_t cluster, std::uint32_t& next) {
    std::uint32_t value = 0;
    if (!ValidCluster(cluster) || !FatEntry(cluster, value)) {
        return Next::Damaged;
    }
    const std::uint32_t endOfChain =
        type_ == FatType::Fat12 ? 0xFF8u : (type_ == FatType::Fat16 ? 0xFFF8u : 0x0FFFFFF8u);
    if (value >= endOfChain) {
        return Next::End;
    }
    if (!ValidCluster(value)) {
        return Next::Damaged; // free, reserved, bad cluster or outside the volume
    }
    next = value;
    return Next::Cluster;
}

bool FatVolume::ParseEntry(const std::uint8_t* raw, DirEntry& out) {
    char name[11];
    std::memcpy(name, raw, 11);
    if (static_cast<std::uint8_t>(name[0]) == dirent::kKanjiE5) {
        name[0] = static_cast<char>(0xE5);
    }
    if (name[0] == ' ') {
        return Fail("a directory entry's name begins with a blank");
    }
    for (char c : name) {
        if (BadNameChar(static_cast<std::uint8_t>(c))) {
            return Fail("a directory entry's name has a character that names cannot have");
        }
    }
    const std::uint8_t caseFlags = raw[dirent::kCaseFlags];
    std::string base(name, 8);
    std::string ext(name + 8, 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    if ((caseFlags & 0x08) != 0) {
        std::transform(base.begin(), base.end(), base.begin(), LowerAscii);
    }
    if ((caseFlags & 0x10) != 0) {
        std::transform(ext.begin(), ext.end(), ext.begin(), LowerAscii);
    }
    out.name = ext.empty() ? base : base + "." + ext;
    out.attributes = raw[dirent::kAttributes];
    out.firstCluster = wire::LoadLe16(raw + dirent::kClusterLow);
    if (type_ == FatType::Fat32) {
        out.firstCluster |= std::uint32_t{wire::LoadLe16(raw + dirent::kClusterHigh)} << 16;
    }
    out.size = wire::LoadLe32(raw + dirent::kFileSize);
    if (out.IsDirectory()) {
        if (out.size != 0) {
            return Fail("the directory \"" + out.name + "\" has a size");
        }
        if (!ValidCluster(out.firstCluster)) {
            return Fail("the directory \"" + out.name + "\" lies outside the volume");
        }
        return true;
    }
    if (out.size != 0) {
        const std::uint64_t clusterBytes = std::uint64_t{sectorsPerCluster_} * kSectorSize;
        if (!ValidCluster(out.firstCluster)) {
            return Fail("the file \"" + out.name + "\" begins outside the volume");
        }
        if ((out.size + clusterBytes - 1) / clusterBytes > clusters_) {
            return Fail("the file \"" + out.name + "\" is larger than the volume");
        }
    }
    return true;
}

template <typename Visit> bool FatVolume::ForEachEntry(std::uint32_t cluster, Visit&& visit) {
    if (!mounted_) {
        return Fail("the volume is not mounted");
    }
    std::uint32_t seen = 0;
    bool stop = false;
    // One sector's entries; false on damage. Sets stop at the end marker or when visit says so.
    auto sectorEntries = [&](const std::uint8_t* sector) {
        for (std::uint32_t i = 0; i < kSectorSize / kDirEntrySize && !stop; ++i) {
            const std::uint8_t* raw = sector + i * kDirEntrySize;
            if (++seen > kMaxDirEntries) {
                return Fail("the directory has more than 65536 entries");
            }
            const std::uint8_t first = raw[0];
            const std::uint8_t attributes = raw[dirent::kAttributes];
            if (first == dirent::kEndMarker) {
                stop = true;
                break;
            }
            if (first == dirent::kDeleted || (attributes & 0x3F) == dirent::kLongName ||
                (attributes & dirent::kVolumeLabel) != 0) {
                continue;
            }
            if (std::memcmp(raw, ".          ", 11) == 0 ||
                std::memcmp(raw, "..         ", 11) == 0) {
                continue;
            }
            DirEntry entry;
            if (!ParseEntry(raw, entry)) {
                return false;
            }
            if (!visit(entry)) {
                stop = true;
            }
        }
        return true;
    };
    if (cluster == 0 && type_ != FatType::Fat32) {
        const std::uint32_t end = rootStart_ + rootSectors_;
        for (std::uint32_t s = rootStart_; s < end && !stop; ++s) {
            const std::uint8_t* sector = Sector(s, end);
            if (sector == nullptr) {
                return Fail("the root directory cannot be read");
            }
            if (!sectorEntries(sector)) {
                return false;
            }
        }
        return true;
    }
    if (cluster == 0) {
        cluster = rootCluster_;
    }
    const std::uint64_t clusterBytes = std::uint64_t{sectorsPerCluster_} * kSectorSize;
    const std::uint64_t maxClusters =
        (std::uint64_t{kMaxDirEntries} * kDirEntrySize + clusterBytes - 1) / clusterBytes;
    for (std::uint64_t visited = 1; !stop; ++visited) {
        if (visited > maxClusters) {
            return Fail("the directory's cluster chain is longer than a directory can be");
        }
        if (!ValidCluster(cluster)) {
            return Fail("the directory lies outside the volume");
        }
        const std::uint32_t start = ClusterSector(cluster);
        const std::uint32_t end = start + sectorsPerCluster_;
        for (std::uint32_t s = start; s < end && !stop; ++s) {
            const std::uint8_t* sector = Sector(s, end);
            if (sector == nullptr) {
                return Fail("a directory cannot be read");
            }
            if (!sectorEntries(sector)) {
                return false;
            }
        }
        if (stop) {
            break;
        }
        std::uint32_t next = 0;
        const Next kind = Follow(cluster, next);
        if (kind == Next::End) {
            break;
        }
        if (kind == Next::Damaged) {
            return Fail("a directory's cluster chain is damaged");
        }
        cluster = next;
    }
    return true;
}

bool FatVolume::Lookup(std::string_view path, DirEntry& out, bool& isRoot) {
    if (!mounted_) {
        return Fail("the volume is not mounted");
    }
    const std::vector<std::string_view> parts = Components(path);
    if (parts.size() > static_cast<std::size_t>(kMaxDepth)) {
        return Fail("the path is too deep");
    }
    isRoot = parts.empty();
    std::uint32_t dir = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool found = false;
        DirEntry match;
        if (!ForEachEntry(dir, [&](const DirEntry& entry) {
                if (SameName(entry.name, parts[i])) {
                    match = entry;
                    found = true;
                    return false;
                }
                return true;
            })) {
            return false;
        }
        if (!found) {
            return Fail("\"" + std::string(parts[i]) + "\" is not there");
        }
        if (i + 1 < parts.size() && !match.IsDirectory()) {
            return Fail("\"" + std::string(parts[i]) + "\" is not a directory");
        }
        dir = match.firstCluster;
        out = match;
    }
    return true;
}

bool FatVolume::List(std::string_view path, std::vector<DirEntry>& out) {
    DirEntry dir;
    bool isRoot = false;
    if (!Lookup(path, dir, isRoot)) {
        return false;
    }
    if (!isRoot && !dir.IsDirectory()) {
        return Fail("\"" + dir.name + "\" is not a directory");
    }
    std::vector<DirEntry> entries;
    if (!ForEachEntry(isRoot ? 0 : dir.firstCluster, [&](const DirEntry& entry) {
            entries.push_back(entry);
            return true;
        })) {
        return false;
    }
    out = std::move(entries);
    return true;
}

bool FatVolume::Find(std::string_view path, DirEntry& out) {
    bool isRoot = false;
    DirEntry entry;
    if (!Lookup(path, entry, isRoot)) {
        return false;
    }
    if (isRoot) {
        return Fail("the root directory has no entry");
    }
    out = entry;
    return true;
}

bool FatVolume::Open(std::string_view path, FatFile& out) {
    DirEntry entry;
    if (!Find(path, entry)) {
        return false;
    }
    if (entry.IsDirectory()) {
        return Fail("\"" + entry.name + "\" is a directory");
    }
    // The chain must have exactly the clusters the size needs; a loop never ends in time.
    const std::uint64_t clusterBytes = std::uint64_t{sectorsPerCluster_} * kSectorSize;
    const std::uint64_t needed = (std::uint64_t{entry.size} + clusterBytes - 1) / clusterBytes;
    std::uint32_t cluster = entry.firstCluster;
    for (std::uint64_t i = 1; i <= needed; ++i) {
        std::uint32_t next = 0;
        const Next kind = Follow(cluster, next);
        if (i < needed && kind != Next::Cluster) {
            return Fail("the file \"" + entry.name + "\" is longer than its cluster chain");
        }
        if (i == needed && kind != Next::End) {
            return Fail("the cluster chain of \"" + entry.name + "\" does not end with the file");
        }
        cluster = next;
    }
    out = FatFile{};
    out.entry = entry;
    return true;
}

bool FatVolume::Read(FatFile& file, std::uint64_t offset, void* buffer, std::size_t length,
                     std::size_t& got) {
    got = 0;
    if (!mounted_) {
        return Fail("the volume is not mounted");
    }
    const std::uint64_t size = file.entry.size;
    if (offset >= size || length == 0) {
        return true;
    }
    std::uint64_t left = std::min<std::uint64_t>(length, size - offset);
    const std::uint64_t clusterBytes = std::uint64_t{sectorsPerCluster_} * kSectorSize;
    const std::uint64_t lastIndex = (size - 1) / clusterBytes;
    const std::uint64_t index = offset / clusterBytes;
    if (file.posCluster == 0 || index < file.posIndex) {
        file.posIndex = 0;
        file.posCluster = file.entry.firstCluster;
    }
    auto step = [&]() {
        std::uint32_t next = 0;
        if (Follow(file.posCluster, next) != Next::Cluster) {
            return Fail("the cluster chain of \"" + file.entry.name + "\" is damaged");
        }
        file.posCluster = next;
        ++file.posIndex;
        return true;
    };
    while (file.posIndex < index) {
        if (!step()) {
            return false;
        }
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (left > 0) {
        if (!ValidCluster(file.posCluster)) {
            return Fail("the cluster chain of \"" + file.entry.name + "\" is damaged");
        }
        const std::uint64_t inCluster = offset % clusterBytes;
        const std::uint32_t sector =
            ClusterSector(file.posCluster) + static_cast<std::uint32_t>(inCluster / kSectorSize);
        // The window reaches to the end of the run of consecutive clusters, 16 sectors at most.
        std::uint32_t runEnd = ClusterSector(file.posCluster) + sectorsPerCluster_;
        std::uint32_t runCluster = file.posCluster;
        std::uint64_t runIndex = file.posIndex;
        const bool cached = Cached(sector);
        while (!cached && runEnd - sector < kWindowSectors && runIndex < lastIndex) {
            std::uint32_t next = 0;
            if (Follow(runCluster, next) != Next::Cluster || next != runCluster + 1) {
                break;
            }
            runCluster = next;
            ++runIndex;
            runEnd += sectorsPerCluster_;
        }
        std::uint32_t held = 0; // sectors of the window from this one on
        const std::uint8_t* bytes = Sector(sector, runEnd, &held);
        if (bytes == nullptr) {
            return Fail("the data of \"" + file.entry.name + "\" cannot be read");
        }
        const std::uint64_t inSector = inCluster % kSectorSize;
        std::uint64_t n = std::uint64_t{held} * kSectorSize - inSector;
        n = std::min({n, left, clusterBytes - inCluster});
        std::memcpy(out, bytes + inSector, static_cast<std::size_t>(n));
        out += n;
        got += static_cast<std::size_t>(n);
        offset += n;
        left -= n;
        if (left > 0 && offset % clusterBytes == 0 && !step()) {
            return false;
        }
    }
    return true;
}

} // namespace fat
