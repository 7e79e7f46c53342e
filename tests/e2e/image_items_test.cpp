// Firmware images in launcher runs on the instrument: the boot loader and the bitmaps are
// unpacked and written through the firmware writer "GIO2:" with its progress on the bar,
// skipped when a check found them installed, and a refused write fails the run; an OS image
// without parts installs its disk driver, fails and cleans up.
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::ReadBytes;

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using instrument::Json;

const std::string kBootloader = "boot loader image\x01\x02\x03";
// The start of the device port's box for a refused image request sent as a read.
constexpr char kRefusedReadBox[] =
    "ERROR : Port Read\r\nPort Name : GIO2:\r\nError Code : 00000057(87)";
const std::string kBitmap = std::string(70000, 'b') + "end";

class ImageItemsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = box.Root().string() + "-package";
        fs::create_directories(work / "os/Temp/SetupKVR/OsTool");
        std::ofstream(work / "eboot.bin", std::ios::binary) << kBootloader;
        std::ofstream(work / "bmp.bin", std::ios::binary) << kBitmap;
        std::ofstream(work / "os/Temp/SetupKVR/OsTool/vfdisk.dll", std::ios::binary) << "driver";
        std::ofstream(work / "os/Temp/SetupKVR/OsTool/osdisk.bin", std::ios::binary)
            << std::string(1024, 'h');
        box.Configure("[driver.\"gioupbin.dll\"]\nphase_ms = 600\n");
    }
    void TearDown() override { fs::remove_all(work); }

    // An update file of stage 9: the unpacker, the firmware writer, then the given entries.
    void Build(const std::vector<std::string>& entries) {
        std::ofstream manifest(work / "manifest.toml");
        manifest << "[[entry]]\ntype = 1\nstage = 9\norder = 0\nfile = \"@packfolder\"\n"
                 << "[[entry]]\ntype = 22\nstage = 9\norder = 1\n"
                 << "files = { '\\Temp\\SetupKVR\\gioupbin.dll' = \"@gioupbin.dll\" }\n";
        int order = 2;
        for (const std::string& entry : entries) {
            manifest << "[[entry]]\nstage = 9\norder = " << order++ << "\n" << entry << "\n";
        }
        manifest.close();
        auto r =
            testing_support::BuildPackage(work / "manifest.toml", box.Host("ROMDisk/Setup.exe"));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    static std::string Bootloader() {
        return "type = 9\nfiles = { '\\Temp\\SetupKVR\\eboot.bin' = \"eboot.bin\" }";
    }
    static std::string Bitmap(int type) {
        return "type = " + std::to_string(type) +
               "\nfiles = { '\\Temp\\SetupKVR\\bmp.bin' = \"bmp.bin\" }";
    }
    static std::string Check(int type) {
        return "type = " + std::to_string(type) +
               "\nfiles = { '\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe' = \"@sampleprog\" }";
    }

    void RunUpdate() {
        auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/NR"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    bool Logged(const std::string& text) const {
        Texts log = box.LogTexts();
        return std::find(log.begin(), log.end(), text) != log.end();
    }

    Instrument box;
    fs::path work;
};

TEST_F(ImageItemsTest, BootloaderAndBitmapAreWrittenWithTheirProgress) {
    Build({Bootloader(), Bitmap(8)});
    RunUpdate();
    Texts log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_TRUE(Logged("Updating Bootloader..."));
    EXPECT_TRUE(Logged("Updating Bitmap File..."));
    // The driver got each image from its file, which is gone afterwards.
    EXPECT_EQ(ReadBytes(box.Host(".instrument/flash/bootloader.bin")), kBootloader);
    EXPECT_EQ(ReadBytes(box.Host(".instrument/flash/bitmap.bin")), kBitmap);
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/eboot.bin")));
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/bmp.bin")));
    auto writes = box.Entries("image_write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0]["path"], "\\Temp\\SetupKVR\\eboot.bin");
    EXPECT_EQ(writes[1]["path"], "\\Temp\\SetupKVR\\bmp.bin");

    // Three phases of 600 ms each, polled every 500 ms: values of the phases, then 10000.
    std::vector<int> bar = box.BarAfter("Updating Bootloader...");
    ASSERT_GE(bar.size(), 4u);
    EXPECT_TRUE(
        std::all_of(bar.begin(), bar.end() - 1, [](int p) { return p >= 50 && p <= 9950; }));
    EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](int p) { return p > 3350; }));
    EXPECT_EQ(bar.back(), 10000);
    EXPECT_TRUE(box.Entries("message_box").empty());
}

TEST_F(ImageItemsTest, WriteWithinTheFirstPollShowsOnlyTheFinalProgress) {
    box.Configure("[driver.\"gioupbin.dll\"]\nphase_ms = 40\n");
    Build({Bootloader()});
    RunUpdate();
    EXPECT_EQ(box.LogTexts().back(), "SUCCESS\r\n");
    EXPECT_EQ(box.BarAfter("Updating Bootloader..."), std::vector<int>{10000});
}

TEST_F(ImageItemsTest, InstalledPartsAreSkipped) {
    std::ofstream(box.Host("ROMDisk/samples.toml")) << "[ChkKvrProd]\nexit = 2\n";
    Build({Check(18), Bootloader(), Check(19), Bitmap(8), Check(32), Bitmap(30)});
    RunUpdate();
    Texts log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_TRUE(Logged("Skip Update Bootloader\r\n"));
    // The first bitmap posts the skip text; the second one skips silently.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Skip Update Bitmap File\r\n"), 1);
    EXPECT_FALSE(Logged("Updating Bootloader..."));
    EXPECT_FALSE(Logged("Updating Bitmap File..."));
    EXPECT_TRUE(box.Entries("image_write").empty());
}

TEST_F(ImageItemsTest, RefusedWriteShowsTheDriversErrorAndFailsTheRun) {
    box.Configure("[driver.\"gioupbin.dll\"]\nrefuse_status = 15\n");
    Build({Bootloader(), Bitmap(8)});
    RunUpdate();
    EXPECT_TRUE(Logged("Updating Bootloader..."));
    EXPECT_FALSE(Logged("SUCCESS\r\n"));
    EXPECT_FALSE(Logged("Updating Bitmap File..."));
    auto writes = box.Entries("image_write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["status"], 15);
    EXPECT_FALSE(fs::exists(box.Host(".instrument/flash/bootloader.bin")));
    // The device port showed the refusal of its read request to the operator, in the
    // launcher's box.
    auto boxes = box.Entries("message_box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].value("text", "").starts_with(kRefusedReadBox)) << boxes[0].dump();
    EXPECT_EQ(boxes[0]["caption"], "Setup");
}

// A firmware writer that reports no write for 10 s while it holds the image request is given
// up: the item fails with a line that names it, the run ends without waiting for it, and the
// write it finishes later is its own.
TEST_F(ImageItemsTest, AFirmwareWriterThatDoesNotAnswerFailsTheItemAfterTenSeconds) {
    box.Configure("[driver.\"gioupbin.dll\"]\nphase_ms = 60\nstart_delay_ms = 14000\n");
    Build({Bootloader(), Bitmap(8)});
    RunUpdate();
    const Texts log = box.LogTexts();
    auto at = std::find(log.begin(), log.end(), "Updating Bootloader...");
    ASSERT_NE(at, log.end());
    EXPECT_EQ(Texts(at, log.end()),
              (Texts{"Updating Bootloader...", "End\r\n", "ERROR: GIO2: does not answer\r\n"}));
    std::vector<Json> logs;
    for (const Json& e : box.Entries("log")) {
        logs.push_back(e);
    }
    ASSERT_GE(logs.size(), 2u);
    const long long waited =
        logs.back()["ms"].get<long long>() - logs[logs.size() - 3]["ms"].get<long long>();
    EXPECT_GE(waited, 10000);
    EXPECT_LT(waited, 14000);
    EXPECT_FALSE(Logged("Updating Bitmap File..."));
}

TEST_F(ImageItemsTest, OsImageWithoutPartsInstallsItsDiskDriverThenFailsAndCleansUp) {
    Build({"type = 5\nfolder = \"os\""});
    RunUpdate();
    EXPECT_TRUE(Logged("Updating OS..."));
    EXPECT_FALSE(Logged("SUCCESS\r\n"));
    EXPECT_TRUE(box.Entries("image_write").empty());
    EXPECT_TRUE(box.Entries("activate_device").size() == 1u); // only the firmware writer
    EXPECT_FALSE(fs::exists(box.Host("Windows/vfdisk.dll")));
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/OsTool")));
}

TEST_F(ImageItemsTest, OsImageFoundInstalledIsSkippedWithoutUnpacking) {
    std::ofstream(box.Host("ROMDisk/samples.toml")) << "[ChkKvrProd]\nexit = 2\n";
    Build({Check(20), "type = 5\nfolder = \"os\""});
    RunUpdate();
    EXPECT_TRUE(Logged("Skip Update OS\r\n"));
    EXPECT_FALSE(Logged("Updating OS..."));
    EXPECT_EQ(box.LogTexts().back(), "SUCCESS\r\n");
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/OsTool")));
}

// The image request outside a launcher run, on both platform versions: on CE 7 and later it
// travels as the output buffer (a read), earlier as the input buffer (a write), and a refusal
// shows the box of that operation.
struct DirectionCase {
    const char* name;
    unsigned osMajor;
    unsigned refuseStatus; // 0: the driver accepts the image
    const char* box;       // start of the one box shown; null: none
};

void PrintTo(const DirectionCase& c, std::ostream* out) {
    *out << c.name;
}

class ImageRequestDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(ImageRequestDirectionTest, RefusalShowsTheBoxOfTheOperation) {
    const DirectionCase& c = GetParam();
    Instrument box;
    box.Install("imageprobe", "Windows/imageprobe.exe");
    box.Install("gioupbin.dll", "Windows/gioupbin.dll");
    box.Configure("[platform]\nos_major = " + std::to_string(c.osMajor) +
                  "\n[driver.\"gioupbin.dll\"]\nphase_ms = 60\nrefuse_status = " +
                  std::to_string(c.refuseStatus) + "\n");
    auto r = box.Run("\\Windows\\imageprobe.exe", {"boot"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.box == nullptr ? "written 1" : "written 0"), std::string::npos) << r.out;
    auto writes = box.Entries("image_write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["status"], c.refuseStatus);
    auto boxes = box.Entries("message_box");
    if (c.box == nullptr) {
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(ReadBytes(box.Host(".instrument/flash/bootloader.bin")), "boot");
        return;
    }
    ASSERT_EQ(boxes.size(), 1u);
    const std::string text = boxes[0].value("text", "");
    EXPECT_TRUE(text.starts_with(c.box)) << text;
    EXPECT_EQ(boxes[0]["style"].get<int>() & 0xF0, 0x10); // MB_ICONHAND
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ImageRequestDirectionTest,
    ::testing::Values(DirectionCase{"CeSevenAccepted", 7, 0, nullptr},
                      DirectionCase{"CeSevenRefusedAsRead", 7, 15, kRefusedReadBox},
                      DirectionCase{"CeSixAccepted", 6, 0, nullptr},
                      DirectionCase{
                          "CeSixRefusedAsWrite", 6, 15,
                          "ERROR : Port Write\r\nPort Name : GIO2:\r\nError Code : 00000057(87)"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
