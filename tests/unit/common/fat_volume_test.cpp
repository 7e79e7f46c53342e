// The FAT disk of one file and the volume reader: the layout chosen by size, 8.3 names, a
// round trip through the reader, reads split for the sector source and served from the cache,
// and damaged disks refused cleanly where the damage is met.
#include "fat/fat_volume.h"
#include "fat/fat_writer.h"
#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::uint8_t PatternByte(std::uint64_t at) {
    return static_cast<std::uint8_t>((at * 2654435761u) >> 13);
}

// A disk of the writer: the head, the file's bytes (a pattern), zeros up to the total. Sectors
// behind `served` sectors are refused, as a source of a shorter disk would.
class MemoryDisk : public fat::SectorSource {
  public:
    MemoryDisk(fat::SingleFileDisk disk, std::uint64_t size)
        : head(std::move(disk.head)), fileSize(size), dataSector(disk.dataSector),
          served(disk.totalSectors) {}

    bool ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* out) override {
        ++calls;
        maxCount = std::max(maxCount, count);
        if (count > 16 || std::uint64_t{first} + count > served) {
            return false;
        }
        for (std::uint32_t s = first; s < first + count; ++s, out += fat::kSectorSize) {
            for (std::uint32_t i = 0; i < fat::kSectorSize; ++i) {
                out[i] = Byte(std::uint64_t{s} * fat::kSectorSize + i);
            }
        }
        return true;
    }
    std::uint8_t Byte(std::uint64_t at) const {
        if (at < head.size()) {
            return head[at];
        }
        const std::uint64_t inFile = at - std::uint64_t{dataSector} * fat::kSectorSize;
        return inFile < fileSize ? PatternByte(inFile) : 0;
    }

    std::vector<std::uint8_t> head; // changed by the damage cases
    std::uint64_t fileSize;
    std::uint32_t dataSector;
    std::uint64_t served;
    std::uint32_t calls = 0;
    std::uint32_t maxCount = 0;
};

MemoryDisk MakeDisk(std::uint64_t fileSize, std::optional<fat::DiskLayout> layout = {},
                    const char* name = "NK.BIN") {
    fat::SingleFileDisk disk;
    std::string error;
    EXPECT_TRUE(fat::BuildSingleFileDisk(name, fileSize, disk, error, layout)) << error;
    return MemoryDisk(std::move(disk), fileSize);
}

bool ReadWhole(fat::FatVolume& volume, fat::FatFile& file, std::size_t chunk,
               std::vector<std::uint8_t>& out) {
    out.assign(file.Size(), 0);
    std::uint64_t at = 0;
    while (at < file.Size()) {
        std::size_t got = 0;
        if (!volume.Read(file, at, out.data() + at, chunk, got) || got == 0) {
            return false;
        }
        at += got;
    }
    return true;
}

TEST(FatLayoutTest, TypeAndClusterSizeFollowTheImageSize) {
    struct Case {
        std::uint64_t size;
        fat::FatType type;
        std::uint32_t sectorsPerCluster;
    } cases[] = {
        {1, fat::FatType::Fat16, 2},
        {16 * MiB, fat::FatType::Fat16, 2},
        {16 * MiB + 1, fat::FatType::Fat16, 4},
        {127 * MiB, fat::FatType::Fat16, 4},
        {128 * MiB, fat::FatType::Fat16, 8}, // 65536 clusters of 2 KiB: more than FAT16 holds
        {200 * MiB, fat::FatType::Fat16, 8},
        {256 * MiB, fat::FatType::Fat16, 16},
        {511 * MiB, fat::FatType::Fat16, 16},
        {512 * MiB, fat::FatType::Fat32, 8},
        {0xFFFFFFFFu, fat::FatType::Fat32, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto layout = fat::ChooseLayout(c.size);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->type, c.type);
        EXPECT_EQ(layout->sectorsPerCluster, c.sectorsPerCluster);
        // The chosen layout always holds the file.
        fat::SingleFileDisk disk;
        std::string error;
        EXPECT_TRUE(fat::BuildSingleFileDisk("NK.BIN", c.size, disk, error)) << error;
        EXPECT_EQ(disk.head.size(), std::size_t{disk.dataSector} * fat::kSectorSize);
        EXPECT_EQ(fat::TypeForClusters(disk.clusters), c.type);
    }
    EXPECT_FALSE(fat::ChooseLayout(std::uint64_t{1} << 32));
}

TEST(FatLayoutTest, RefusesWhatTheDiskCannotBe) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::optional<fat::DiskLayout> layout;
    } cases[] = {
        {"NK.BIN", std::uint64_t{1} << 32, {}},
        {"NK.BIN", 1, fat::DiskLayout{fat::FatType::Fat12, 1}},
        {"NK.BIN", 1, fat::DiskLayout{fat::FatType::Fat16, 3}},
        {"NK.BIN", 1, fat::DiskLayout{fat::FatType::Fat16, 0}},
        {"NK.BIN", 1, fat::DiskLayout{fat::FatType::Fat16, 256}},
        // More clusters than FAT16 holds with 512-byte clusters.
        {"NK.BIN", 40 * MiB, fat::DiskLayout{fat::FatType::Fat16, 1}},
        {"NK..BIN", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fat::SingleFileDisk disk;
        std::string error;
        EXPECT_FALSE(fat::BuildSingleFileDisk(c.name, c.size, disk, error, c.layout));
        EXPECT_FALSE(error.empty());
    }
}

TEST(FatLayoutTest, ShortNames) {
    struct Case {
        const char* name;
        const char* stored; // nullptr: refused
    } cases[] = {
        {"NK.BIN", "NK      BIN"},
        {"resos.bin", "RESOS   BIN"},
        {"EBOOT", "EBOOT      "},
        {"A1_~$!.X-Y", "A1_~$!  X-Y"},
        {"12345678.123", "12345678123"},
        {"123456789.BIN", nullptr},
        {"NK.BINX", nullptr},
        {"NK.", nullptr},
        {".BIN", nullptr},
        {"", nullptr},
        {"N K.BIN", nullptr},
        {"NK.B.N", nullptr},
        {"NK*.BIN", nullptr},
        {"N\\K.BIN", nullptr},
        {"N\xE9.BIN", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[11];
        bool ok = fat::ShortName(c.name, out);
        EXPECT_EQ(ok, c.stored != nullptr);
        if (ok && c.stored != nullptr) {
            EXPECT_EQ(std::string(out, 11), c.stored);
        }
    }
}

TEST(FatVolumeTest, ReadsBackTheDisksItsWriterMakes) {
    struct Case {
        std::uint64_t size;
        std::optional<fat::DiskLayout> layout;
        std::size_t chunk;
    } cases[] = {
        {0, {}, 512},
        {1, {}, 512},
        {1000, {}, 7},
        {MiB, {}, 4096},
        {3 * MiB + 123, {}, 3000},
        {5 * MiB, fat::DiskLayout{fat::FatType::Fat16, 1}, 65536},
        {2 * MiB + 1, fat::DiskLayout{fat::FatType::Fat32, 1}, 10000},
        {300 * 1024, fat::DiskLayout{fat::FatType::Fat32, 8}, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryDisk disk = MakeDisk(c.size, c.layout);
        fat::FatVolume volume(disk);
        ASSERT_TRUE(volume.Mount(static_cast<std::uint32_t>(disk.served))) << volume.Error();
        std::vector<fat::DirEntry> root;
        ASSERT_TRUE(volume.List("\\", root)) << volume.Error();
        ASSERT_EQ(root.size(), 1u);
        EXPECT_EQ(root[0].name, "NK.BIN");
        EXPECT_EQ(root[0].size, c.size);
        fat::FatFile file;
        ASSERT_TRUE(volume.Open("\\nk.bin", file)) << volume.Error();
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(ReadWhole(volume, file, c.chunk, bytes)) << volume.Error();
        for (std::uint64_t i = 0; i < c.size; ++i) {
            ASSERT_EQ(bytes[i], PatternByte(i)) << "at " << i;
        }
        EXPECT_LE(disk.maxCount, 16u);
    }
}

TEST(FatVolumeTest, SequentialReadCostsOneSourceCallPer16Sectors) {
    const std::uint64_t size = 4 * MiB;
    MemoryDisk disk = MakeDisk(size);
    fat::FatVolume volume(disk);
    ASSERT_TRUE(volume.Mount());
    fat::FatFile file;
    ASSERT_TRUE(volume.Open("NK.BIN", file));
    const std::uint32_t before = disk.calls;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(ReadWhole(volume, file, 4096, bytes));
    const std::uint64_t dataCalls = size / fat::kSectorSize / 16;
    // The FAT of 4 MiB in 1 KiB clusters is 16 sectors: its window was read by Open already.
    EXPECT_LE(disk.calls - before, dataCalls + 2);
    EXPECT_GE(disk.calls - before, dataCalls);
    // Backwards and again: the chain is walked anew, the result is the same.
    std::uint8_t byte = 0;
    std::size_t got = 0;
    ASSERT_TRUE(volume.Read(file, 12345, &byte, 1, got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, PatternByte(12345));
    ASSERT_TRUE(volume.Read(file, size - 1, &byte, 5, got));
    EXPECT_EQ(got, 1u);
    ASSERT_TRUE(volume.Read(file, size, &byte, 5, got));
    EXPECT_EQ(got, 0u);
}

TEST(FatVolumeTest, SourceCallsAreSplitTo16Sectors) {
    MemoryDisk disk = MakeDisk(MiB);
    fat::FatVolume volume(disk, 3);
    ASSERT_TRUE(volume.Mount());
    fat::FatFile file;
    ASSERT_TRUE(volume.Open("NK.BIN", file));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(ReadWhole(volume, file, 100000, bytes));
    EXPECT_EQ(disk.maxCount, 3u);
    for (std::uint64_t i = 0; i < MiB; ++i) {
        ASSERT_EQ(bytes[i], PatternByte(i)) << "at " << i;
    }
}

// A damage, where it must be met: at the mount, the listing of the root, the opening of the
// file, or a read of it.
enum class FailsAt { Mount, List, Open, Read };

struct Damage {
    const char* what;
    FailsAt at;
    std::function<void(MemoryDisk&, const fat::SingleFileDisk&)> apply;
};

std::uint8_t* FatAt(MemoryDisk& d, std::uint32_t copy = 0) {
    std::uint8_t* bs = d.head.data();
    std::uint32_t reserved = wire::LoadLe16(bs + fat::boot::kReservedSectors);
    std::uint32_t size = wire::LoadLe16(bs + fat::boot::kFatSectors16);
    if (size == 0) {
        size = wire::LoadLe32(bs + fat::boot::kFatSectors32);
    }
    return bs + (reserved + copy * size) * fat::kSectorSize;
}

std::uint8_t* RootEntry(MemoryDisk& d, std::uint32_t index = 0) {
    std::uint8_t* bs = d.head.data();
    std::uint32_t reserved = wire::LoadLe16(bs + fat::boot::kReservedSectors);
    std::uint32_t size = wire::LoadLe16(bs + fat::boot::kFatSectors16);
    if (size == 0) {
        size = wire::LoadLe32(bs + fat::boot::kFatSectors32);
    }
    return bs + (reserved + 2 * size) * fat::kSectorSize + index * fat::kDirEntrySize;
}

void SetFat16(MemoryDisk& d, std::uint32_t cluster, std::uint16_t value) {
    wire::StoreLe16(FatAt(d) + 2 * cluster, value);
}

void RunDamageCases(const std::vector<Damage>& cases, std::uint64_t fileSize,
                    std::optional<fat::DiskLayout> layout) {
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        fat::SingleFileDisk built;
        std::string error;
        ASSERT_TRUE(fat::BuildSingleFileDisk("NK.BIN", fileSize, built, error, layout));
        MemoryDisk disk(built, fileSize);
        c.apply(disk, built);
        fat::FatVolume volume(disk);
        auto failsHere = [&](FailsAt at, bool ok) {
            if (c.at == at) {
                EXPECT_FALSE(ok);
                EXPECT_FALSE(volume.Error().empty());
                return true;
            }
            EXPECT_TRUE(ok) << volume.Error();
            return !ok;
        };
        if (failsHere(FailsAt::Mount, volume.Mount(built.totalSectors))) {
            continue;
        }
        std::vector<fat::DirEntry> root;
        if (failsHere(FailsAt::List, volume.List("", root))) {
            continue;
        }
        fat::FatFile file;
        if (failsHere(FailsAt::Open, volume.Open("NK.BIN", file))) {
            continue;
        }
        std::vector<std::uint8_t> bytes;
        failsHere(FailsAt::Read, ReadWhole(volume, file, 65536, bytes));
        EXPECT_EQ(c.at, FailsAt::Read) << "the damage went unnoticed";
    }
}

TEST(FatVolumeTest, DamagedFat16DisksAreRefusedCleanly) {
    using D = MemoryDisk;
    using B = const fat::SingleFileDisk;
    const std::uint64_t size = 10000; // 10 clusters of 1 KiB: 2 to 11
    std::vector<Damage> cases = {
        {"no 55 AA", FailsAt::Mount, [](D& d, B&) { d.head[511] = 0; }},
        {"1024-byte sectors", FailsAt::Mount, [](D& d, B&) { wire::StoreLe16(&d.head[11], 1024); }},
        {"0 sectors a cluster", FailsAt::Mount, [](D& d, B&) { d.head[13] = 0; }},
        {"3 sectors a cluster", FailsAt::Mount, [](D& d, B&) { d.head[13] = 3; }},
        {"no reserved sector", FailsAt::Mount, [](D& d, B&) { wire::StoreLe16(&d.head[14], 0); }},
        {"no FAT", FailsAt::Mount, [](D& d, B&) { d.head[16] = 0; }},
        {"200 FATs", FailsAt::Mount, [](D& d, B&) { d.head[16] = 200; }},
        {"FAT of 0 sectors", FailsAt::Mount, [](D& d, B&) { wire::StoreLe16(&d.head[22], 0); }},
        {"FAT of 1 sector", FailsAt::Mount, [](D& d, B&) { wire::StoreLe16(&d.head[22], 1); }},
        {"FAT of 65535 sectors", FailsAt::Mount,
         [](D& d, B&) { wire::StoreLe16(&d.head[22], 0xFFFF); }},
        {"0 sectors", FailsAt::Mount,
         [](D& d, B&) {
             wire::StoreLe16(&d.head[19], 0);
             wire::StoreLe32(&d.head[32], 0);
         }},
        {"2^32 - 1 sectors", FailsAt::Mount,
         [](D& d, B&) {
             wire::StoreLe16(&d.head[19], 0);
             wire::StoreLe32(&d.head[32], 0xFFFFFFFFu);
         }},
        {"larger than its disk", FailsAt::Mount,
         [](D& d, B& b) {
             wire::StoreLe16(&d.head[19], static_cast<std::uint16_t>(b.totalSectors + 1));
         }},
        {"no root directory", FailsAt::Mount, [](D& d, B&) { wire::StoreLe16(&d.head[17], 0); }},
        // Read as FAT12 then, whose table does not hold the file's chain.
        {"root directory of 65535 entries", FailsAt::Open,
         [](D& d, B&) { wire::StoreLe16(&d.head[17], 0xFFFF); }},
        {"media byte 0x12", FailsAt::Mount, [](D& d, B&) { d.head[21] = 0x12; }},
        {"FAT without the media byte", FailsAt::Mount, [](D& d, B&) { FatAt(d)[0] = 0xF0; }},
        {"unreadable FAT", FailsAt::Mount, [](D& d, B&) { d.served = 1; }},
        {"name with '?'", FailsAt::List, [](D& d, B&) { RootEntry(d)[2] = '?'; }},
        {"name with a control character", FailsAt::List, [](D& d, B&) { RootEntry(d)[9] = 0x01; }},
        {"name beginning with a blank", FailsAt::List, [](D& d, B&) { RootEntry(d)[0] = ' '; }},
        {"file beginning at cluster 1", FailsAt::List,
         [](D& d, B&) { wire::StoreLe16(RootEntry(d) + 26, 1); }},
        {"file beginning behind the volume", FailsAt::List,
         [](D& d, B& b) {
             wire::StoreLe16(RootEntry(d) + 26, static_cast<std::uint16_t>(b.clusters + 2));
         }},
        {"file of 4 GiB - 1 bytes", FailsAt::List,
         [](D& d, B&) { wire::StoreLe32(RootEntry(d) + 28, 0xFFFFFFFFu); }},
        {"directory with a size", FailsAt::List,
         [](D& d, B&) { RootEntry(d)[11] = fat::dirent::kDirectory; }},
        {"directory at cluster 0", FailsAt::List,
         [](D& d, B&) {
             RootEntry(d)[11] = fat::dirent::kDirectory;
             wire::StoreLe32(RootEntry(d) + 28, 0);
             wire::StoreLe16(RootEntry(d) + 26, 0);
         }},
        {"root directory unreadable", FailsAt::List,
         [](D& d, B& b) { d.served = b.dataSector - 32; }},
        {"chain looping to its start", FailsAt::Open, [](D& d, B&) { SetFat16(d, 5, 2); }},
        {"chain looping on itself", FailsAt::Open, [](D& d, B&) { SetFat16(d, 11, 11); }},
        {"chain through a free cluster", FailsAt::Open, [](D& d, B&) { SetFat16(d, 3, 0); }},
        {"chain through a bad cluster", FailsAt::Open, [](D& d, B&) { SetFat16(d, 3, 0xFFF7); }},
        {"chain pointing behind the volume", FailsAt::Open,
         [](D& d, B& b) { SetFat16(d, 3, static_cast<std::uint16_t>(b.clusters + 2)); }},
        {"chain ending early: the file is longer", FailsAt::Open,
         [](D& d, B&) { SetFat16(d, 6, 0xFFFF); }},
        {"chain going on behind the file", FailsAt::Open, [](D& d, B&) { SetFat16(d, 11, 12); }},
        {"file size beyond its chain", FailsAt::Open,
         [](D& d, B&) { wire::StoreLe32(RootEntry(d) + 28, 20000); }},
        {"data not served", FailsAt::Read, [](D& d, B& b) { d.served = b.dataSector + 4; }},
    };
    RunDamageCases(cases, size, std::nullopt);
}

TEST(FatVolumeTest, DamagedFat32DisksAreRefusedCleanly) {
    using D = MemoryDisk;
    using B = const fat::SingleFileDisk;
    auto rootCluster = [](D& d, B& b) {
        return d.head.data() + (std::size_t{b.dataSector} - 1) * fat::kSectorSize;
    };
    std::vector<Damage> cases = {
        {"root cluster 0", FailsAt::Mount, [](D& d, B&) { wire::StoreLe32(&d.head[44], 0); }},
        {"root cluster behind the volume", FailsAt::Mount,
         [](D& d, B& b) { wire::StoreLe32(&d.head[44], b.clusters + 2); }},
        {"a 16-bit FAT size too", FailsAt::Mount,
         [](D& d, B&) { wire::StoreLe16(&d.head[22], 8); }},
        {"a fixed root directory", FailsAt::Mount,
         [](D& d, B&) { wire::StoreLe16(&d.head[17], 16); }},
        {"the FAT in use does not exist", FailsAt::Mount,
         [](D& d, B&) { wire::StoreLe16(&d.head[40], 0x80 | 2); }},
        // A root directory without end marker whose chain loops: the listing stops.
        {"root directory chain looping", FailsAt::List,
         [=](D& d, B& b) {
             std::uint8_t* root = rootCluster(d, b);
             for (std::uint32_t i = 1; i < fat::kSectorSize / fat::kDirEntrySize; ++i) {
                 root[i * fat::kDirEntrySize] = fat::dirent::kDeleted;
             }
             wire::StoreLe32(FatAt(d) + 4 * 2, 2);
         }},
        {"root directory chain into a free cluster", FailsAt::List,
         [=](D& d, B& b) {
             std::uint8_t* root = rootCluster(d, b);
             for (std::uint32_t i = 1; i < fat::kSectorSize / fat::kDirEntrySize; ++i) {
                 root[i * fat::kDirEntrySize] = fat::dirent::kDeleted;
             }
             wire::StoreLe32(FatAt(d) + 4 * 2, 0x00FFFFFFu);
         }},
        {"file cluster with high bits", FailsAt::List,
         [=](D& d, B& b) { wire::StoreLe16(rootCluster(d, b) + 20, 0x7FFF); }},
        {"chain looping", FailsAt::Open, [](D& d, B&) { wire::StoreLe32(FatAt(d) + 4 * 4, 3); }},
    };
    RunDamageCases(cases, 3000, fat::DiskLayout{fat::FatType::Fat32, 1});
}

TEST(FatVolumeTest, OnlyAMountedVolumeIsRead) {
    MemoryDisk disk = MakeDisk(1000);
    fat::FatVolume volume(disk);
    std::vector<fat::DirEntry> root;
    EXPECT_FALSE(volume.List("", root));
    fat::FatFile file;
    EXPECT_FALSE(volume.Open("NK.BIN", file));
    ASSERT_TRUE(volume.Mount());
    EXPECT_FALSE(volume.Open("NK.BIN\\X", file));
    EXPECT_FALSE(volume.Open("NK.BI", file));
    EXPECT_FALSE(volume.Open("\\", file));
    EXPECT_TRUE(volume.Open("/nk.Bin", file));
}

} // namespace
