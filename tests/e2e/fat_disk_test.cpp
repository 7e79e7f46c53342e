// The FAT disk of one file against the common FAT tools: disks of the writer pass fsck.fat
// and give mcopy the file byte for byte, and the reader mounts disks that mkfs.fat and mtools
// made, of both FAT types and several cluster sizes, fragmented files and sub-directories
// included.
#include "fat/fat_volume.h"
#include "fat/fat_writer.h"
#include "host/read_at.h"
#include "host/unique_fd.h"
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using testing_support::Pattern;
using testing_support::RunHost;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

namespace {

// Checks the FAT code in both directions against independent tools. Disks built by the writer are
// completed to full image files, checked by fsck.fat, and their file is compared through mcopy;
// the smaller ones are read back by the project's own reader too. Disks made by mkfs.fat and
// filled by mtools are then mounted, listed and read by that reader. The image files live in a
// scratch folder that each test creates and removes, and their contents are seeded pseudo-random
// bytes, so a failure can be repeated.
constexpr std::uint64_t MiB = 1024 * 1024;

// A disk image file as a sector source.
class FileDisk : public fat::SectorSource {
  public:
    explicit FileDisk(const fs::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    // Requests above 16 sectors (8192 bytes) are refused, which makes a test fail if the reader
    // asks for more at once. A short read, as past the image's end, counts as failure too. The
    // sector number is widened before it is multiplied, so offsets beyond 4 GiB do not wrap.
    bool ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* out) override {
        const std::size_t bytes = std::size_t{count} * fat::kSectorSize;
        return count <= 16 && host_tools::ReadFullyAt(fd.Get(), std::uint64_t{first} * 512, out,
                                                      bytes) == static_cast<ssize_t>(bytes);
    }
    std::uint32_t Sectors() const {
        return static_cast<std::uint32_t>(::lseek(fd.Get(), 0, SEEK_END) / fat::kSectorSize);
    }
    host::UniqueFd fd;
};

// Reads in steps of 6000 bytes, no multiple of the sector size, so that reads also start inside a
// sector: the second one begins 368 bytes into sector 11 of the file. Read must stop at the file's
// end, because the last step asks for 6000 bytes as well. A failure is recorded and an empty
// string returned.
std::string ReadThrough(fat::FatVolume& volume, const std::string& path) {
    fat::FatFile file;
    if (!volume.Open(path, file)) {
        ADD_FAILURE() << path << ": " << volume.Error();
        return {};
    }
    std::string bytes(file.Size(), '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t got = 0;
        // A successful read of nothing counts as an error; otherwise the loop would never end.
        if (!volume.Read(file, at, bytes.data() + at, 6000, got) || got == 0) {
            ADD_FAILURE() << path << ": " << volume.Error();
            return {};
        }
        at += got;
    }
    return bytes;
}

class FatDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // Process id and random number keep test runs that go on at the same time out of each
        // other's folder.
        dir = fs::temp_directory_path() /
              ("fat-disk-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The variable makes mtools skip most of its sanity checks, which can refuse a disk that is
    // otherwise readable.
    testing_support::RunResult Tool(std::vector<std::string> argv) {
        return RunHost(argv, {"MTOOLS_SKIP_CHECK=1"});
    }

    fs::path dir;
};

// Head + file + zeros to the disk's end, as head and parts concatenated give it.
TEST_F(FatDiskTest, WrittenDisksPassFsckAndGiveMcopyTheFile) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::optional<fat::DiskLayout> layout;
        bool sparse; // a sparse image with marks, for sizes too large to fill
    } cases[] = {
        {"tiny", 100, {}, false},
        {"one cluster", 1024, {}, false},
        {"not a multiple of the cluster", 3 * MiB + 123, {}, false},
        {"exactly 1 MiB", MiB, {}, false},
        {"exactly 2 MiB", 2 * MiB, {}, false},
        {"FAT16 with 8 KiB clusters", 300 * MiB + 5, {}, true},
        {"FAT32 with 512-byte clusters", 2 * MiB + 1, fat::DiskLayout{fat::FatType::Fat32, 1},
         false},
        {"FAT32 by its size", 600 * MiB + 77, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fat::SingleFileDisk disk;
        std::string error;
        // An empty layout leaves the FAT type and cluster size to the writer. The forced one gives
        // the file of 2 MiB + 1 byte 4097 clusters, the last holding a single byte.
        ASSERT_TRUE(fat::BuildSingleFileDisk("NK.BIN", c.size, disk, error, c.layout)) << error;
        const fs::path image = dir / "nk.bin";
        const fs::path diskFile = dir / "disk.img";
        std::string bytes;
        if (c.sparse) {
            WriteBytes(image, "");
            fs::resize_file(image, c.size);
            // Opened for reading and writing, because output mode alone would cut the resized file
            // back to nothing.
            std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
            // Marks at the start, middle and end show a misplaced or shortened copy. Each is
            // seeded with its own offset, so no two are meant to match.
            for (std::uint64_t at : {std::uint64_t{0}, c.size / 2, c.size - 64}) {
                out.seekp(static_cast<std::streamoff>(at));
                out << Pattern(64, static_cast<std::uint32_t>(at));
            }
        } else {
            bytes = Pattern(c.size, 7);
            WriteBytes(image, bytes);
        }
        {
            std::ofstream out(diskFile, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(disk.head.data()),
                      static_cast<std::streamsize>(disk.head.size()));
        }
        if (c.sparse) {
            // seek_bytes makes the seek count bytes, as the head need not be a multiple of the 1
            // MiB block. notrunc keeps the head already written, and sparse leaves blocks of zeros
            // as holes.
            ASSERT_EQ(RunHost({"/usr/bin/dd", "if=" + image.string(), "of=" + diskFile.string(),
                               "bs=1M", "conv=sparse,notrunc", "oflag=seek_bytes",
                               "seek=" + std::to_string(disk.head.size()), "status=none"})
                          .exitCode,
                      0);
        } else {
            std::ofstream(diskFile, std::ios::binary | std::ios::app) << bytes;
        }
        fs::resize_file(diskFile, std::uint64_t{disk.totalSectors} * fat::kSectorSize);

        auto fsck = Tool({"/usr/sbin/fsck.fat", "-n", diskFile.string()});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
        // Matches "Warning" and "warning" alike.
        EXPECT_EQ(fsck.out.find("arning"), std::string::npos) << fsck.out;
        // The shell receives the disk as $0 and the image as $1. The pipeline's exit code is that
        // of cmp, which also fails when mcopy delivers too little.
        auto cmp =
            Tool({"/bin/sh", "-c", "/usr/bin/mcopy -n -i \"$0\" ::NK.BIN - | /usr/bin/cmp - \"$1\"",
                  diskFile.string(), image.string()});
        EXPECT_EQ(cmp.exitCode, 0) << cmp.out << cmp.err;
        // For sparse images bytes stays empty, so there is nothing to compare with here.
        if (!c.sparse) {
            FileDisk source(diskFile);
            fat::FatVolume volume(source);
            ASSERT_TRUE(volume.Mount(source.Sectors())) << volume.Error();
            EXPECT_TRUE(ReadThrough(volume, "NK.BIN") == bytes);
        }
    }
}

TEST_F(FatDiskTest, TheReaderMountsDisksOfMkfsAndMtools) {
    // The number of clusters decides the FAT type: FAT12 below 4085, FAT16 below 65525, FAT32 from
    // there on. The sizes respect this: 4 MiB in 2 KiB clusters gives at most 2048, 48 MiB in 4
    // KiB clusters at most 12288.
    struct Case {
        const char* fatBits;
        const char* sectorsPerCluster;
        std::uint64_t diskSize;
        fat::FatType type;
    } cases[] = {
        {"16", "1", 16 * MiB, fat::FatType::Fat16}, {"16", "8", 48 * MiB, fat::FatType::Fat16},
        {"32", "1", 40 * MiB, fat::FatType::Fat32}, {"32", "2", 72 * MiB, fat::FatType::Fat32},
        {"12", "4", 4 * MiB, fat::FatType::Fat12},
    };
    const std::string nk = Pattern(MiB + 77, 1);
    const std::string small = Pattern(5000, 2);
    // Larger than the space hole.bin frees: with 4 KiB clusters this needs 74 clusters, and
    // hole.bin gives back 5.
    const std::string fragmented = Pattern(300000, 3);
    WriteBytes(dir / "NK.BIN", nk);
    WriteBytes(dir / "nk2.bin", small);
    WriteBytes(dir / "hole.bin", Pattern(20000, 4));
    WriteBytes(dir / "frag.bin", fragmented);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("FAT") + c.fatBits + ", " + c.sectorsPerCluster);
        const std::string disk = (dir / "disk.img").string();
        fs::remove(disk);
        WriteBytes(disk, "");
        // mkfs.fat takes the disk's size from the file, so the file gets its full length first.
        fs::resize_file(disk, c.diskSize);
        auto mkfs = Tool({"/usr/sbin/mkfs.fat", "-F", c.fatBits, "-s", c.sectorsPerCluster, "-i",
                          "12345678", disk});
        ASSERT_EQ(mkfs.exitCode, 0) << mkfs.out << mkfs.err;
        // frag.bin fills the hole that hole.bin leaves before the cluster of NK.BIN.
        for (std::vector<std::string> step : {
                 std::vector<std::string>{"/usr/bin/mcopy", "-i", disk, (dir / "hole.bin").string(),
                                          "::HOLE.BIN"},
                 {"/usr/bin/mcopy", "-i", disk, (dir / "NK.BIN").string(), "::NK.BIN"},
                 {"/usr/bin/mmd", "-i", disk, "::Sub"},
                 {"/usr/bin/mcopy", "-i", disk, (dir / "nk2.bin").string(), "::Sub/nk2.bin"},
                 {"/usr/bin/mdel", "-i", disk, "::HOLE.BIN"},
                 {"/usr/bin/mcopy", "-i", disk, (dir / "frag.bin").string(), "::FRAG.BIN"},
             }) {
            auto r = Tool(step);
            ASSERT_EQ(r.exitCode, 0) << step[0] << ": " << r.out << r.err;
        }
        FileDisk source(disk);
        fat::FatVolume volume(source);
        ASSERT_TRUE(volume.Mount(source.Sectors())) << volume.Error();
        EXPECT_EQ(volume.Type(), c.type);
        EXPECT_EQ(std::to_string(volume.SectorsPerCluster()), c.sectorsPerCluster);
        std::vector<fat::DirEntry> root;
        ASSERT_TRUE(volume.List("\\", root)) << volume.Error();
        std::vector<std::string> names;
        for (const auto& e : root) {
            // The added backslash makes a directory listed as a plain file, or the reverse, fail
            // the comparison.
            names.push_back(e.name + (e.IsDirectory() ? "\\" : ""));
        }
        std::sort(names.begin(), names.end());
        // The deleted HOLE.BIN must not be listed.
        EXPECT_EQ(names, (std::vector<std::string>{"FRAG.BIN", "NK.BIN", "SUB\\"}));
        std::vector<fat::DirEntry> sub;
        ASSERT_TRUE(volume.List("sub", sub)) << volume.Error();
        ASSERT_EQ(sub.size(), 1u);
        EXPECT_EQ(sub[0].name, "nk2.bin");
        EXPECT_EQ(sub[0].size, small.size());
        // These paths differ from the stored names in case, and some lack the leading backslash;
        // the reader must find the files all the same.
        EXPECT_TRUE(ReadThrough(volume, "\\nk.bin") == nk);
        EXPECT_TRUE(ReadThrough(volume, "\\SUB\\NK2.BIN") == small);
        EXPECT_TRUE(ReadThrough(volume, "frag.bin") == fragmented);
    }
}

} // namespace
