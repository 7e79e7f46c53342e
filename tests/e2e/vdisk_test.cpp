// The virtual file disk on the instrument: "vfdisk.dll" takes its sectors from a program that
// serves the disk as the launcher does, the storage manager mounts the FAT volume on it under
// "\Virtual File Disk" for programs, read-only, and unmounts it with the driver; hostile
// requests on both ends of the exchange are refused without writing past what was asked.
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

using testing_support::Instrument;
using testing_support::Pattern;
using testing_support::RunHost;

namespace {

namespace fs = std::filesystem;

std::uint32_t Fnv(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

struct DiskCase {
    const char* name;
    int sectorsPerCluster;
    std::size_t fileSize;
};

void PrintTo(const DiskCase& c, std::ostream* out) {
    *out << c.name;
}

class VirtualDiskTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    // A disk that mkfs.fat made and mcopy filled, served whole as the disk head.
    void MakeDisk(const DiskCase& c) {
        image = Pattern(c.fileSize, 5);
        const fs::path work = box.Root().string() + "-disk";
        fs::create_directories(work);
        const fs::path file = work / "nk.bin";
        std::ofstream(file, std::ios::binary) << image;
        const fs::path disk = box.Host("Temp/SetupKVR/OsTool/osdisk.bin");
        fs::create_directories(disk.parent_path());
        auto made = RunHost({"/usr/sbin/mkfs.fat", "-C", "-S", "512", "-s",
                             std::to_string(c.sectorsPerCluster), disk.string(), "2048"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        auto copied = RunHost({"/usr/bin/mcopy", "-i", disk.string(), file.string(), "::NK.BIN"},
                              {"MTOOLS_SKIP_CHECK=1"});
        ASSERT_EQ(copied.exitCode, 0) << copied.err;
        fs::remove_all(work);
    }

    Instrument box;
    std::string image;
};

const DiskCase kDisks[] = {
    {"OneSectorClusters", 1, 300000},
    {"EightSectorClusters", 8, 700001},
};

TEST_P(VirtualDiskTest, ProbeSeesRefusalsAndTheMountedFile) {
    MakeDisk(GetParam());
    box.Install("vdiskprobe", "Windows/vdiskprobe.exe");
    box.Install("vfdisk.dll", "Windows/vfdisk.dll");
    auto r = box.Run("\\Windows\\vdiskprobe.exe", {"nk.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string size = std::to_string(image.size());
    const std::string expected =
        // The launcher's side: too many sectors, unknown kinds and sectors behind the disk.
        "channel kind 3 first 0 count 17: status 512 value 87 guard intact\n"
        "channel kind 3 first 0 count 65535: status 512 value 87 guard intact\n"
        "channel kind 3 first 0 count 0: status 512 value 87 guard intact\n"
        "channel kind 2 first 0 count 1: status 512 value 50 guard intact\n"
        "channel kind 0 first 0 count 1: status 512 value 50 guard intact\n"
        "channel kind 4294967295 first 0 count 1: status 512 value 50 guard intact\n"
        "channel kind 3 first 4294967295 count 1: status 512 value 5 guard intact\n"
        "channel kind 3 first 4294967280 count 16: status 512 value 5 guard intact\n"
        "channel kind 3 first 0 count 1: status 768 value 0 guard intact\n"
        // The driver's side.
        "driver first 0 count 17: refused error 87 returned 0 guard intact\n"
        "driver first 0 count 65535: refused error 87 returned 0 guard intact\n"
        "driver first 0 count 0: refused error 87 returned 0 guard intact\n"
        "driver first 4294967295 count 2: refused error 87 returned 0 guard intact\n"
        "driver first 0 count 1: ok error 0 returned 512 guard intact\n"
        // The mount: listed, read whole, and read-only.
        "listed NK.BIN " +
        size +
        " read-only\n"
        "read size " +
        size + " bytes " + size + " fnv " + Hex(Fnv(image)) +
        "\n"
        "write open refused 19\n"
        "create refused 19\n"
        "after unload list failed 3\n";
    EXPECT_EQ(r.out, expected);
    auto mounts = box.Entries("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].value("folder", ""), "\\Virtual File Disk");
    EXPECT_EQ(mounts[0].value("profile", ""), "VFDisk");
    EXPECT_TRUE(mounts[0].value("result", false));
    EXPECT_EQ(box.Entries("unmount").size(), 1u);
    // The driver's summary at its unload, and nothing of the mount left behind.
    auto summary = box.Entries("disk_summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_GT(summary[0].value("reads", 0), 0);
    EXPECT_FALSE(fs::exists(box.Host(".instrument/mounts")));
}

// A disk whose head is no FAT volume: the driver loads and serves its sectors, but nothing is
// mounted, and nothing of the folder appears.
TEST(VirtualDiskMountTest, DiskWithoutFatVolumeIsNotMounted) {
    Instrument box;
    const fs::path disk = box.Host("Temp/SetupKVR/OsTool/osdisk.bin");
    fs::create_directories(disk.parent_path());
    std::string head = Pattern(64 * 512, 9);
    head[510] = '\x55'; // a boot sector signature on nonsense
    head[511] = '\xAA';
    std::ofstream(disk, std::ios::binary) << head;
    box.Install("vdiskprobe", "Windows/vdiskprobe.exe");
    box.Install("vfdisk.dll", "Windows/vfdisk.dll");
    auto r = box.Run("\\Windows\\vdiskprobe.exe", {"NK.BIN"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("driver first 0 count 1: ok error 0 returned 512 guard intact\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("list failed 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("open failed 3\n"), std::string::npos) << r.out;
    auto mounts = box.Entries("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_FALSE(mounts[0].value("result", true));
    EXPECT_NE(mounts[0].value("detail", "").find("no FAT volume"), std::string::npos);
    EXPECT_TRUE(box.Entries("unmount").empty());
    EXPECT_FALSE(fs::exists(box.Host(".instrument/mounts")));
}

INSTANTIATE_TEST_SUITE_P(Disks, VirtualDiskTest, ::testing::ValuesIn(kDisks),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
