// The firmware sample package on the instrument: from the storage card it writes the boot
// loader, the bitmaps and both OS images, the OS images read by the firmware writer through
// the virtual file disk, unpacked one part at a time; a part that cannot be unpacked fails the
// OS write with the port's error box and leaves nothing behind; a launcher killed during an OS
// write leaves an instrument whose next run is clean and succeeds; a crafted disk head that
// gives the OS image another size is refused by the firmware writer, and nothing is flashed.
#include "fat/fat_writer.h"
#include "instrument/link/instrument_clock.h"
#include "instrument/link/registry_store.h"
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"
#include "support/journal_watch.h"
#include "wire/container.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::ReadBytes;
using testing_support::RunResult;

namespace {

namespace fs = std::filesystem;
using instrument::Json;

constexpr int kRunLimitSeconds = 120;
constexpr std::uint64_t kPart = 1 << 20;
constexpr char kRefusedReadBox[] =
    "ERROR : Port Read\r\nPort Name : GIO2:\r\nError Code : 00000057(87)";
// The OS write's phases are long enough for the 500 ms polls to see each; the other images
// are written quickly. Each read of the disk is journalled, and the scratch folder watched.
constexpr char kConfig[] = "[driver.\"gioupbin.dll\"]\nphase_ms = 30\nos_phase_ms = 550\n"
                           "[driver.\"vfdisk.dll\"]\njournal_reads = true\n"
                           "watch = '\\Temp\\SetupKVR'\nresponse_ms = 2000\n";

bool HasRegistryKey(const Instrument& box, const std::string& key) {
    instrument::RegistryStore registry(box.Host(".instrument"));
    instrument::RegistryValue value;
    return registry.QueryValue("HKEY_LOCAL_MACHINE\\" + key, "Dll", value) == 0 ||
           registry.QueryValue("HKEY_LOCAL_MACHINE\\" + key, "Folder", value) == 0;
}

// What an update leaves of the virtual file disk: nothing.
void ExpectDiskGone(const Instrument& box) {
    EXPECT_FALSE(HasRegistryKey(box, "Software\\Apps\\VFDisk"));
    EXPECT_FALSE(HasRegistryKey(box, "System\\StorageManager\\Profiles\\VFDisk"));
    EXPECT_FALSE(fs::exists(box.Host("Windows/vfdisk.dll")));
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/OsTool")));
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/nksub.bin")));
    EXPECT_FALSE(fs::exists(box.Host(".instrument/mounts")));
    EXPECT_EQ(box.Entries("mount").size(), box.Entries("unmount").size());
}

class FirmwareUpdateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        package = new fs::path(fs::temp_directory_path() /
                               ("firmware-" + std::to_string(getpid()) + "-Setup.exe"));
        RunResult r = testing_support::BuildPackage(
            fs::path(SETUP_SOURCE_DIR) / "samples/firmware/manifest.toml", *package);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // The OS image alone, with the unpacker and the firmware writer.
        osOnly = new fs::path(fs::temp_directory_path() /
                              ("firmware-os-" + std::to_string(getpid()) + "-Setup.exe"));
        const fs::path manifest = osOnly->string() + ".toml";
        std::ofstream(manifest)
            << "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfile = \"@packfolder\"\n"
            << "[[entry]]\ntype = 22\nstage = 0\norder = 1\n"
            << "files = { '\\Temp\\SetupKVR\\gioupbin.dll' = \"@gioupbin.dll\" }\n"
            << "[[os_image]]\ntype = 5\nstage = 0\norder = 2\nimage = \"@nk.bin\"\n";
        r = testing_support::BuildPackage(manifest, *osOnly);
        fs::remove(manifest);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        // A suite whose first package could not be built has no second one.
        for (const fs::path* made : {package, osOnly}) {
            if (made != nullptr) {
                fs::remove(*made);
            }
        }
        delete package;
        delete osOnly;
        package = nullptr;
        osOnly = nullptr;
    }

    void SetUp() override {
        box.Configure(kConfig);
        fs::copy_file(*package, box.Host("Storage Card/Setup.exe"));
        fs::copy_file(*package, box.Host("ROMDisk/Setup.exe"));
    }

    // From the storage card, as the operator starts it; from the internal disk without the
    // staging (which adds its fixed waits).
    RunResult RunUpdate() { return box.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds); }
    RunResult RunFromInternalDisk() {
        return box.Run("\\ROMDisk\\Setup.exe", {}, {}, kRunLimitSeconds);
    }

    // The folder unpacker's runs while each disk was mounted, in order.
    std::vector<int> UnpacksWhileMounted() const {
        std::vector<int> runs;
        bool mounted = false;
        for (const Json& e : box.Journal()) {
            const std::string kind = e.value("kind", "");
            if (kind == "mount") {
                mounted = true;
                runs.push_back(0);
            } else if (kind == "unmount") {
                mounted = false;
            } else if (mounted && kind == "program_start" &&
                       e.value("path", "") == "\\Windows\\packfolder.exe") {
                ++runs.back();
            }
        }
        return runs;
    }

    static fs::path Source(const std::string& name) { return BinDir() / name; }

    static inline fs::path* package = nullptr;
    static inline fs::path* osOnly = nullptr;
    Instrument box;
};

TEST_F(FirmwareUpdateTest, FromTheStorageCardEveryImageIsFlashedAsGiven) {
    RunResult r = RunUpdate();
    std::vector<std::string> log = box.LogTexts();
    ASSERT_FALSE(log.empty()) << r.err;
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    // Each write received its image whole: the boot loader, the three bitmaps, both OS images.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bootloader", "eboot.bin"}, {"bitmap", "bmp-1.bin"}, {"bitmap", "bmp-2.bin"},
        {"bitmap", "bmp-3.bin"},     {"os", "nk.bin"},        {"backup-os", "resos.bin"}};
    auto writes = box.Entries("image_write");
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(expected[i].second);
        EXPECT_EQ(writes[i].value("image", ""), expected[i].first);
        EXPECT_TRUE(writes[i].value("result", false));
        EXPECT_EQ(writes[i].value("bytes", 0ull), fs::file_size(Source(expected[i].second)));
        // What the flash received is the image given to mkpackage.
        auto sum =
            testing_support::RunHost({"/usr/bin/sha256sum", Source(expected[i].second).string()});
        EXPECT_EQ(writes[i].value("sha256", ""), sum.out.substr(0, 64));
    }
    EXPECT_EQ(writes[4].value("path", ""), "\\Virtual File Disk\\NK.BIN");
    EXPECT_EQ(writes[5].value("path", ""), "\\Virtual File Disk\\RESOS.BIN");
    EXPECT_TRUE(ReadBytes(box.Host(".instrument/flash/os.bin")) == ReadBytes(Source("nk.bin")));
    EXPECT_TRUE(ReadBytes(box.Host(".instrument/flash/backup-os.bin")) ==
                ReadBytes(Source("resos.bin")));
    EXPECT_TRUE(ReadBytes(box.Host(".instrument/flash/bootloader.bin")) ==
                ReadBytes(Source("eboot.bin")));

    // The OS write's bar passes through the three phases, then shows the end.
    std::vector<int> bar = box.BarAfter("Updating OS...");
    auto within = [&](int low, int high) {
        return std::any_of(bar.begin(), bar.end(), [&](int p) { return p >= low && p < high; });
    };
    EXPECT_TRUE(within(50, 3350)) << "phase 1";
    EXPECT_TRUE(within(3350, 6650)) << "phase 2";
    EXPECT_TRUE(within(6650, 9951)) << "phase 3";
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(bar.back(), 10000);

    // A sequential read unpacks each part that holds the image's data once.
    const auto parts = [](const std::string& name) {
        return static_cast<int>((fs::file_size(Source(name)) + kPart - 1) / kPart);
    };
    EXPECT_EQ(UnpacksWhileMounted(), (std::vector<int>{parts("nk.bin"), parts("resos.bin")}));
    // At no read did the scratch folder hold more than one part besides the disk head, the
    // firmware writer and the packed part on its way in.
    auto summaries = box.Entries("disk_summary");
    ASSERT_EQ(summaries.size(), 2u);
    for (const Json& s : summaries) {
        EXPECT_EQ(s.value("failed", -1), 0);
        EXPECT_LT(s.value("watch_max_bytes", ~0ull), 2 * kPart + 2 * kPart / 2);
    }
    ExpectDiskGone(box);
}

// A part that cannot be unpacked when its sectors are asked for.
struct FaultCase {
    const char* name;
    // Made part of the configuration from the start, or once the disk is mounted (then only the
    // unpackers started after that see it).
    const char* fault;
    bool onceMounted;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class FirmwareFaultTest : public FirmwareUpdateTest,
                          public ::testing::WithParamInterface<FaultCase> {};

const FaultCase kFaults[] = {
    // The first part's file resists its deletion and its replacement when the second part is
    // unpacked; it can be deleted at the end.
    {"LockedPartFile", "[[locked_file]]\npath = '\\Temp\\SetupKVR\\nksub.bin'\nattempts = 2\n",
     false},
    {"ScratchVolumeWritesFail",
     "[[volume]]\npath = '\\ROMDisk'\ncapacity = 536870912\nfree = 268435456\n"
     "[[volume]]\npath = '\\ROMDisk2'\ncapacity = 268435456\nfree = 134217728\n"
     "[[volume]]\npath = '\\Storage Card'\ncapacity = 2147483648\nfree = 1073741824\n"
     "[[volume]]\npath = '\\Temp'\ncapacity = 134217728\nfree = 100663296\n"
     "write_fails = true\n",
     true},
};

TEST_P(FirmwareFaultTest, OsWriteFailsWithThePortsBoxAndNothingIsLeft) {
    const FaultCase& c = GetParam();
    // The configuration with the fault, put in place (whole, by a rename) once the OS image's
    // disk is mounted: its parts are unpacked after that.
    const fs::path config = box.Host(".instrument/instrument.toml");
    const std::string healthy = ReadBytes(config);
    box.Configure(c.fault);
    const std::string faulty = ReadBytes(config);
    if (c.onceMounted) {
        std::ofstream(config, std::ios::binary | std::ios::trunc) << healthy;
    }
    std::atomic<bool> done{false};
    std::atomic<bool> faulted{!c.onceMounted};
    std::thread injector([&] {
        while (!done && !faulted) {
            if (!box.Entries("mount").empty()) {
                std::ofstream(config.string() + ".new", std::ios::binary) << faulty;
                fs::rename(config.string() + ".new", config);
                faulted = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    RunFromInternalDisk();
    done = true;
    injector.join();
    ASSERT_TRUE(faulted.load());
    std::vector<std::string> log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR\r\n");
    EXPECT_NE(std::find(log.begin(), log.end(), "Updating OS..."), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "Updating Backup OS..."), log.end());
    auto writes = box.Entries("image_write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().value("image", ""), "os");
    EXPECT_FALSE(writes.back().value("result", true));
    EXPECT_FALSE(fs::exists(box.Host(".instrument/flash/os.bin")));
    bool boxShown = false;
    for (const Json& e : box.Entries("message_box")) {
        boxShown = boxShown || e.value("text", "").rfind(kRefusedReadBox, 0) == 0;
    }
    EXPECT_TRUE(boxShown);
    auto summaries = box.Entries("disk_summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_GT(summaries[0].value("failed", 0), 0);
    ExpectDiskGone(box);
}

INSTANTIATE_TEST_SUITE_P(Faults, FirmwareFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A disk head whose NK.BIN entry gives another size than the image has (only a crafted package
// holds one): the disk then gives the firmware writer an empty or a short image.
struct HeadCase {
    const char* name;
    std::uint32_t (*size)(std::uint32_t real);
};

void PrintTo(const HeadCase& c, std::ostream* out) {
    *out << c.name;
}

class CraftedHeadTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<HeadCase> {
  protected:
    // The OS-only package again, its image entry's head replaced by one that gives NK.BIN the
    // size of the case; the parts are taken over as they are.
    void BuildCrafted(const fs::path& output) {
        const fs::path dir = box.Root().string() + "-crafted";
        fs::create_directories(dir / "image/Temp/SetupKVR/OsTool");
        fs::copy_file(Source("vfdisk.dll"), dir / "image/Temp/SetupKVR/OsTool/vfdisk.dll");
        const auto real = static_cast<std::uint32_t>(fs::file_size(Source("nk.bin")));
        fat::SingleFileDisk disk;
        std::string error;
        ASSERT_TRUE(fat::BuildSingleFileDisk("NK.BIN", real, disk, error)) << error;
        std::string head(disk.head.begin(), disk.head.end());
        const std::size_t entry = head.find("NK      BIN");
        ASSERT_NE(entry, std::string::npos);
        const std::uint32_t size = GetParam().size(real);
        std::memcpy(&head[entry + 28], &size, 4); // the directory entry's file size
        testing_support::WriteBytes(dir / "image/Temp/SetupKVR/OsTool/osdisk.bin", head);

        const std::string bytes = ReadBytes(*osOnly);
        const std::string marker(kPackageMarker, kPackageMarkerLength);
        const std::size_t at = bytes.find(marker, bytes.find(marker) + 1) + marker.size();
        std::uint32_t blockSize = 0;
        std::memcpy(&blockSize, bytes.data() + at, 4);
        std::ofstream manifest(dir / "manifest.toml");
        manifest << "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfile = \"@packfolder\"\n"
                 << "[[entry]]\ntype = 22\nstage = 0\norder = 1\n"
                 << "files = { '\\Temp\\SetupKVR\\gioupbin.dll' = \"@gioupbin.dll\" }\n"
                 << "[[entry]]\ntype = 5\nstage = 0\norder = 2\nfolder = \"image\"\n";
        std::size_t payload = at + blockSize;
        for (std::size_t i = 0; 8 + 24 * (i + 1) <= blockSize; ++i) {
            PackageEntry e{};
            std::memcpy(&e, bytes.data() + at + 8 + 24 * i, sizeof e);
            if (e.typeCode == 6) {
                const std::string name = "part" + std::to_string(i) + ".bin";
                testing_support::WriteBytes(dir / name, bytes.substr(payload, e.payloadLength));
                manifest << "[[entry]]\ntype = 6\nstage = 0\norder = 2\nfile = \"" << name
                         << "\"\n";
            }
            payload += e.payloadLength;
        }
        manifest.close();
        RunResult r = testing_support::BuildPackage(dir / "manifest.toml", output);
        fs::remove_all(dir);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
};

const HeadCase kHeads[] = {
    {"SizeZero", [](std::uint32_t) { return 0u; }},
    {"OneByteShort", [](std::uint32_t real) { return real - 1; }},
};

TEST_P(CraftedHeadTest, FirmwareWriterRefusesTheImageAndNothingIsFlashed) {
    ASSERT_NO_FATAL_FAILURE(BuildCrafted(box.Host("ROMDisk/Setup.exe")));
    RunFromInternalDisk();
    std::vector<std::string> log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR\r\n");
    EXPECT_NE(std::find(log.begin(), log.end(), "Updating OS..."), log.end());
    auto writes = box.Entries("image_write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value("image", ""), "os");
    EXPECT_EQ(writes[0].value("status", 0), 3); // not whole
    EXPECT_FALSE(writes[0].value("result", true));
    EXPECT_FALSE(fs::exists(box.Host(".instrument/flash/os.bin")));
    bool boxShown = false;
    for (const Json& e : box.Entries("message_box")) {
        boxShown = boxShown || e.value("text", "").rfind(kRefusedReadBox, 0) == 0;
    }
    EXPECT_TRUE(boxShown);
    ExpectDiskGone(box);
}

INSTANTIATE_TEST_SUITE_P(Heads, CraftedHeadTest, ::testing::ValuesIn(kHeads),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(FirmwareUpdateTest, ClockSkipsTheWritersPhasesWhichKeepTheirLengthAsProgramsSeeIt) {
    // Three phases of 5 s: with time that skips idle waits the launcher, which only polls
    // meanwhile, sees them last 15 s, while the instrument skips them (and the mount wait).
    box.Configure("[driver.\"gioupbin.dll\"]\nos_phase_ms = 5000\n[clock]\nmode = \"skip-idle\"\n");
    fs::copy_file(*osOnly, box.Host("ROMDisk/Setup.exe"), fs::copy_options::overwrite_existing);
    RunFromInternalDisk();
    std::vector<std::string> log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    auto writes = box.Entries("image_write");
    ASSERT_EQ(writes.size(), 1u);
    long long writerStart = -1;
    for (const Json& e : box.Entries("device_open")) {
        if (e.value("device", "") == "GIO2:" && writerStart < 0) {
            writerStart = e.value("ms", 0LL);
        }
    }
    ASSERT_GE(writerStart, 0);
    EXPECT_GE(writes[0].value("ms", 0LL) - writerStart, 15000);
    // What the instrument skipped: the phases and the 3 s mount wait, less the keeper's looks.
    std::ifstream in(box.Host(".instrument/clock"), std::ios::binary);
    ce_clock::ClockData head{};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&head), offsetof(ce_clock::ClockData, slots)));
    EXPECT_GE(head.skipMs, 15000u);
}

TEST_F(FirmwareUpdateTest, LauncherKilledDuringTheOsWriteLeavesACleanInstrument) {
    // The image's reads take a second and a half, so the killer sees them whatever the load.
    box.Configure("[driver.\"gioupbin.dll\"]\nos_phase_ms = 1500\n"
                  "[driver.\"vfdisk.dll\"]\nresponse_ms = 1000\n");
    fs::copy_file(*osOnly, box.Host("ROMDisk/Setup.exe"), fs::copy_options::overwrite_existing);
    std::atomic<bool> done{false};
    std::atomic<int> killed{0};
    // Killed once the driver has read sectors of the image's parts (behind the disk head); the
    // journal is watched, so that time skips past no entry before the killer has seen it.
    testing_support::JournalWatch watch(box.Root());
    ASSERT_TRUE(watch.On());
    std::thread killer([&] {
        int launcher = 0;
        bool reached = false;
        while (!done && killed == 0) {
            for (const Json& e : reached ? std::vector<Json>() : watch.Next()) {
                const std::string kind = e.value("kind", "");
                if (kind == "program_start" && e.value("path", "") == "\\ROMDisk\\Setup.exe") {
                    launcher = e.value("pid", 0);
                } else if (kind == "disk_read" && e.value("first", 0) > 200 && launcher > 0) {
                    reached = true;
                    break;
                }
            }
            // Time stays held from the read's entry until the kill.
            if (!reached) {
                watch.Acted();
            } else if (::kill(launcher, SIGKILL) == 0) {
                killed = launcher;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        watch.Stop();
    });
    RunFromInternalDisk();
    done = true;
    killer.join();
    ASSERT_NE(killed.load(), 0) << "the OS write was not reached";
    // The instrument ended with its last program: the driver is unloaded, its volume
    // unmounted, and no kernel object's memory is left.
    EXPECT_FALSE(fs::exists(box.Host(".instrument/mounts")));
    EXPECT_EQ(box.Entries("mount").size(), box.Entries("unmount").size());
    EXPECT_EQ(box.Entries("disk_summary").size(), 1u);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(box.Host(".instrument/kobjects-maps")) ||
                fs::is_empty(box.Host(".instrument/kobjects-maps"), ec));

    // The operator starts the update again: it succeeds, and leaves nothing of the disk.
    const std::size_t before = box.Entries("image_write").size();
    RunFromInternalDisk();
    std::vector<std::string> log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_EQ(box.Entries("image_write").size(), before + 1);
    EXPECT_TRUE(ReadBytes(box.Host(".instrument/flash/os.bin")) == ReadBytes(Source("nk.bin")));
    EXPECT_FALSE(HasRegistryKey(box, "Software\\Apps\\VFDisk"));
    EXPECT_FALSE(fs::exists(box.Host("Windows/vfdisk.dll")));
    EXPECT_FALSE(fs::exists(box.Host(".instrument/mounts")));
}

} // namespace
