// libFuzzer target over the FAT volume reader: the boot sector, the FATs and the directories
// of a fuzzed disk. The disk is a small valid FAT12 volume (a file, a sub-directory with a
// file) with the input XOR-ed over it from its first byte, so that the empty input is a good
// disk and every input is some disk; sectors behind the disk cannot be read.
//
// The volume is mounted, every directory listed (to a depth of 8, 256 entries in all) and
// every file opened and read in odd-sized pieces up to 64 KiB. Aborts when a read gives more
// than asked or than the file holds, or the source is asked for more than 16 sectors a call.
#include "fat/fat_volume.h"
#include "wire/byte_order.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBaseSectors = 8;

void SetFat12(std::uint8_t* fat, std::uint32_t cluster, std::uint32_t value) {
    std::uint8_t* at = fat + cluster + cluster / 2;
    if ((cluster & 1) != 0) {
        at[0] = static_cast<std::uint8_t>((at[0] & 0x0F) | ((value << 4) & 0xF0));
        at[1] = static_cast<std::uint8_t>(value >> 4);
    } else {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | ((value >> 8) & 0x0F));
    }
}

void PutEntry(std::uint8_t* at, const char* name11, std::uint8_t attributes, std::uint16_t cluster,
              std::uint32_t size) {
    std::memcpy(at, name11, 11);
    at[fat::dirent::kAttributes] = attributes;
    wire::StoreLe16(at + fat::dirent::kClusterLow, cluster);
    wire::StoreLe32(at + fat::dirent::kFileSize, size);
}

// Boot sector, one FAT, a root directory of 16 entries, then clusters 2 to 6 of one sector:
// SUB (2), A.TXT (3, 4; 700 bytes), SUB\B.BIN (5; 10 bytes).
std::vector<std::uint8_t> BaseDisk() {
    std::vector<std::uint8_t> disk(kBaseSectors * fat::kSectorSize, 0);
    std::uint8_t* bs = disk.data();
    bs[0] = 0xEB;
    bs[1] = 0x3C;
    bs[2] = 0x90;
    wire::StoreLe16(bs + fat::boot::kBytesPerSector, 512);
    bs[fat::boot::kSectorsPerCluster] = 1;
    wire::StoreLe16(bs + fat::boot::kReservedSectors, 1);
    bs[fat::boot::kFatCount] = 1;
    wire::StoreLe16(bs + fat::boot::kRootEntries, 16);
    wire::StoreLe16(bs + fat::boot::kTotalSectors16, kBaseSectors);
    bs[fat::boot::kMedia] = 0xF8;
    wire::StoreLe16(bs + fat::boot::kFatSectors16, 1);
    bs[510] = 0x55;
    bs[511] = 0xAA;
    std::uint8_t* fatTable = disk.data() + 512;
    SetFat12(fatTable, 0, 0xFF8);
    SetFat12(fatTable, 1, 0xFFF);
    SetFat12(fatTable, 2, 0xFFF);
    SetFat12(fatTable, 3, 4);
    SetFat12(fatTable, 4, 0xFFF);
    SetFat12(fatTable, 5, 0xFFF);
    std::uint8_t* root = disk.data() + 2 * 512;
    PutEntry(root, "A       TXT", fat::dirent::kArchive, 3, 700);
    PutEntry(root + 32, "SUB        ", fat::dirent::kDirectory, 2, 0);
    std::uint8_t* sub = disk.data() + 3 * 512;
    PutEntry(sub, ".          ", fat::dirent::kDirectory, 2, 0);
    PutEntry(sub + 32, "..         ", fat::dirent::kDirectory, 0, 0);
    PutEntry(sub + 64, "B       BIN", fat::dirent::kArchive, 5, 10);
    for (std::size_t i = 0; i < 700; ++i) {
        disk[4 * 512 + i] = static_cast<std::uint8_t>(i);
    }
    std::memcpy(disk.data() + 6 * 512, "0123456789", 10);
    return disk;
}

class MemoryDisk final : public fat::SectorSource {
  public:
    explicit MemoryDisk(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* out) override {
        if (count == 0 || count > 16) {
            std::abort(); // the reader splits its reads
        }
        const std::uint64_t begin = std::uint64_t{first} * fat::kSectorSize;
        const std::uint64_t size = std::uint64_t{count} * fat::kSectorSize;
        if (begin + size > bytes_.size()) {
            return false;
        }
        std::memcpy(out, bytes_.data() + begin, size);
        return true;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct Walk {
    fat::FatVolume& volume;
    int entries = 0;

    void Directory(const std::string& path, int depth) {
        std::vector<fat::DirEntry> list;
        if (depth > 8 || !volume.List(path, list)) {
            return;
        }
        for (const fat::DirEntry& e : list) {
            if (++entries > 256) {
                return;
            }
            const std::string child = path + "\\" + e.name;
            if (e.IsDirectory()) {
                Directory(child, depth + 1);
            } else {
                File(child);
            }
        }
    }

    void File(const std::string& path) {
        fat::FatFile file;
        if (!volume.Open(path, file)) {
            return;
        }
        std::uint8_t buffer[1500];
        std::uint64_t at = 0;
        while (at < file.Size() && at < 65536) {
            std::size_t got = 0;
            if (!volume.Read(file, at, buffer, sizeof buffer, got)) {
                return;
            }
            if (got > sizeof buffer || got > file.Size() - at || got == 0) {
                std::abort();
            }
            at += got;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> disk = BaseDisk();
    if (size > disk.size()) {
        disk.resize(size, 0);
    }
    for (std::size_t i = 0; i < size; ++i) {
        disk[i] ^= data[i];
    }
    const auto sectors = static_cast<std::uint32_t>(disk.size() / fat::kSectorSize);
    MemoryDisk source(std::move(disk));
    for (bool knownSize : {false, true}) {
        fat::FatVolume volume(source);
        if (!(knownSize ? volume.Mount(sectors) : volume.Mount())) {
            continue;
        }
        Walk walk{volume};
        walk.Directory("", 0);
    }
    return 0;
}
