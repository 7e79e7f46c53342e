// A read-only FAT volume (FAT12, FAT16, FAT32; 512-byte sectors) read through a sector
// source. The disk comes from outside (a package, a fuzzer), so every value is checked before
// it is used, and the work and memory of every operation are bounded by the volume's
// geometry, never by what a damaged table says:
//
// Boot sector (Mount): the 55 AA signature; 512 bytes a sector; a power of two from 1 to 128
// sectors a cluster; at least one reserved sector; 1 to 4 FATs of a nonzero size; a nonzero
// total, larger than the start of the data area, and no larger than the disk when its size is
// known; at least one data cluster. The FAT type follows from the cluster count; a FAT32 count
// needs the FAT32 fields (no 16-bit FAT size, no fixed root directory, a root cluster inside
// the volume, an active FAT that exists), a FAT12/16 count needs a fixed root directory. The
// FATs must have an entry for every cluster, and entry 0 must carry the media byte.
//
// File allocation table: an entry is followed only when it names a cluster of the volume
// (2 to clusters + 1); free, reserved and bad-cluster values end a chain as damage, the
// end-of-chain values end it normally. A file's chain must hold exactly as many clusters as
// its size needs and end there (Open): a chain that loops can never reach its end within that
// count, so this also refuses loops, with no memory kept. A directory's chain is followed to
// at most the clusters that 65536 entries fill, the most a directory may have.
//
// Directory entries: a deleted entry, a long-name piece and the volume label are passed over;
// "." and ".." are not listed. Any other entry must have a valid short name (no control
// characters, none of "*+,./:;<=>?[\]|, no blank first character), a directory must have size
// 0 and a first cluster inside the volume, a file with data a first cluster inside the volume
// and a size whose clusters fit into the volume. A damaged entry fails the listing or lookup of
// its directory. Path lookups descend at most kMaxDepth directories.
//
// Reads: the sector source serves at most maxSectorsPerCall sectors a call, so every read is
// split. A small cache (kCacheSlots windows of up to 16 sectors) keeps the sectors last read;
// a data window reaches no further than the run of consecutive clusters of the file, so a
// sequential read of a contiguous file costs one source call per 16 sectors, plus one per 16
// FAT sectors.
//
// Not thread-safe: one thread at a time uses a volume and its files.
#pragma once

#include "fat/fat_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fat {

// Where the sectors come from: a disk image, the launcher's disk channel.
class SectorSource {
  public:
    virtual ~SectorSource() = default;
    // Reads `count` sectors of 512 bytes from `first` into `out`. False when it cannot.
    virtual bool ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* out) = 0;
};

struct DirEntry {
    std::string name; // 8.3 with the dot, e.g. "NK.BIN"; case flags applied
    std::uint8_t attributes = 0;
    std::uint32_t firstCluster = 0;
    std::uint32_t size = 0;
    bool IsDirectory() const { return (attributes & dirent::kDirectory) != 0; }
};

// An open file: its entry and the place of the last read, so that sequential reads do not
// walk the chain again.
struct FatFile {
    DirEntry entry;
    std::uint32_t Size() const { return entry.size; }

  private:
    friend class FatVolume;
    std::uint32_t posIndex = 0;   // index of posCluster in the file's chain
    std::uint32_t posCluster = 0; // 0: start from the first cluster
};

class FatVolume {
  public:
    static constexpr std::size_t kCacheSlots = 4;
    static constexpr std::uint32_t kWindowSectors = 16;
    static constexpr std::uint32_t kMaxDirEntries = 65536;
    static constexpr int kMaxDepth = 32;

    // `maxSectorsPerCall` sectors at most per source call (1 to 16).
    explicit FatVolume(SectorSource& source, std::uint32_t maxSectorsPerCall = kWindowSectors);

    // Reads and checks the boot sector. `diskSectors`, when known, bounds the volume.
    bool Mount(std::optional<std::uint32_t> diskSectors = std::nullopt);
    bool Mounted() const { return mounted_; }
    // Why the last operation failed, for logs.
    const std::string& Error() const { return error_; }

    FatType Type() const { return type_; }
    std::uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
    std::uint32_t Clusters() const { return clusters_; }
    std::uint32_t TotalSectors() const { return totalSectors_; }

    // Lists a directory ("" or "\" is the root; '\' or '/' separate components).
    bool List(std::string_view path, std::vector<DirEntry>& out);
    // Finds a file or directory, without regard to the case of ASCII letters.
    bool Find(std::string_view path, DirEntry& out);
    // Opens a file (not a directory) and checks its chain.
    bool Open(std::string_view path, FatFile& out);
    // Reads up to `length` bytes at `offset`; `got` is less only at the end of the file.
    bool Read(FatFile& file, std::uint64_t offset, void* buffer, std::size_t length,
              std::size_t& got);

    // Source calls made so far (for tests and measurements).
    std::uint64_t SourceCalls() const { return sourceCalls_; }

  private:
    struct Slot {
        std::uint32_t first = 0;
        std::uint32_t count = 0; // 0: empty
        std::uint64_t lastUse = 0;
        std::array<std::uint8_t, kWindowSectors * kSectorSize> bytes{};
    };
    enum class Next { Cluster, End, Damaged };

    bool Fail(std::string text);
    // The sector's 512 bytes; on a miss, reads from `sector` up to `windowEnd` (exclusive,
    // at most 16 sectors) into a cache slot. `held`: the slot's sectors from this one on.
    const std::uint8_t* Sector(std::uint32_t sector, std::uint32_t windowEnd,
                               std::uint32_t* held = nullptr);
    bool Cached(std::uint32_t sector) const;
    bool ReadSource(std::uint32_t first, std::uint32_t count, std::uint8_t* out);
    bool ValidCluster(std::uint64_t cluster) const {
        return cluster >= 2 && cluster < std::uint64_t{clusters_} + 2;
    }
    std::uint32_t ClusterSector(std::uint32_t cluster) const {
        return dataStart_ + (cluster - 2) * sectorsPerCluster_;
    }
    // The FAT entry of a valid cluster.
    bool FatEntry(std::uint32_t cluster, std::uint32_t& value);
    Next Follow(std::uint32_t cluster, std::uint32_t& next);
    // Calls visit(entry) for every listed entry of the directory that starts at `cluster`
    // (0: the root); visit returns false to stop.
    template <typename Visit> bool ForEachEntry(std::uint32_t cluster, Visit&& visit);
    bool ParseEntry(const std::uint8_t* raw, DirEntry& out);
    bool Lookup(std::string_view path, DirEntry& out, bool& isRoot);

    SectorSource& source_;
    std::uint32_t maxPerCall_;
    bool mounted_ = false;
    std::string error_;
    std::array<Slot, kCacheSlots> cache_{};
    std::uint64_t useClock_ = 0;
    std::uint64_t sourceCalls_ = 0;

    FatType type_ = FatType::Fat16;
    std::uint32_t sectorsPerCluster_ = 0;
    std::uint32_t fatStart_ = 0; // the FAT in use
    std::uint32_t fatSectors_ = 0;
    std::uint32_t rootStart_ = 0; // FAT12/16: the fixed root directory
    std::uint32_t rootSectors_ = 0;
    std::uint32_t rootCluster_ = 0; // FAT32
    std::uint32_t dataStart_ = 0;
    std::uint32_t clusters_ = 0;
    std::uint32_t totalSectors_ = 0;
};

} // namespace fat
