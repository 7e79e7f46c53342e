// Faulty storage in launcher runs on the instrument: an external medium that is write protected,
// too full or cannot be written fails the external-store check with its own text, and a locked
// launcher copy on the system area holds up the installer preparation until it is released, and
// a "\Temp" without room for a packed payload ends the run.
#include "support/instrument_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

using testing_support::Instrument;

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

constexpr std::uint64_t kNeeded = 24u << 20; // space the external check asks for
constexpr char kCheckText[] = "Checking External Store...";
constexpr char kPrepareText[] = "Setup for Installer...";

// The instrument's volumes, with further keys for the storage card and "\\Temp".
std::string Volumes(const std::string& card, const std::string& temp = "") {
    return "[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 268435456\n"
           "[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 134217728\n"
           "[[volume]]\npath = \"\\\\Temp\"\ncapacity = 134217728\nfree = 100663296\n" +
           temp +
           "\n"
           "[[volume]]\npath = \"\\\\Storage Card\"\ncapacity = 2147483648\n" +
           card + "\n";
}

std::string LockedFile(const std::string& cePath, int attempts) {
    std::string escaped;
    for (char c : cePath) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return "[[locked_file]]\npath = \"" + escaped + "\"\nattempts = " + std::to_string(attempts) +
           "\n";
}

class StorageFaultsTest : public ::testing::Test {
  protected:
    // An update file with an external-store check in stage 2.
    void SetUp() override {
        work = box.Root().string() + "-package";
        fs::create_directories(work);
        std::ofstream(work / "check.bin", std::ios::binary) << "external";
        std::ofstream(work / "manifest.toml")
            << "[[entry]]\ntype = 16\nstage = 2\norder = 0\nfile = \"check.bin\"\n";
        auto r = testing_support::BuildPackage((work / "manifest.toml").string(),
                                               (work / "Setup.exe").string());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void TearDown() override { fs::remove_all(work); }

    void Put(const std::string& relative) {
        fs::create_directories(box.Host(relative).parent_path());
        fs::copy_file(work / "Setup.exe", box.Host(relative), fs::copy_options::overwrite_existing);
    }

    // Runs the launcher at stage 2 from its own file, with a fresh journal.
    void RunLauncher(const std::string& cePath) {
        fs::remove(box.Host(".instrument/journal.jsonl"));
        auto r = box.Run(cePath, {"/L2", "/NCP", "/NR"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    Texts Log() const { return box.LogTexts(); }
    // The next text logged after `text` other than the item's end, empty when there is none.
    std::string After(const std::string& text) const {
        Texts log = Log();
        auto it = std::find(log.begin(), log.end(), text);
        while (it != log.end() && ++it != log.end()) {
            if (*it != "End\r\n") {
                return *it;
            }
        }
        return std::string();
    }
    // Milliseconds from the log entry `text` to the next one (the end of that item).
    long long GapAfter(const std::string& text) const {
        auto logs = box.Entries("log");
        for (std::size_t i = 0; i + 1 < logs.size(); ++i) {
            if (logs[i]["text"] == text) {
                return logs[i + 1]["ms"].get<long long>() - logs[i]["ms"].get<long long>();
            }
        }
        return -1;
    }
    static bool Has(const Texts& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::vector<std::string> CardEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(box.Host("Storage Card"))) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Instrument box;
    fs::path work;
};

struct MediumCase {
    const char* what;
    std::string card;              // keys of the storage card's volume
    std::string extra;             // further configuration
    const char* existing;          // a file already in the card's root
    const char* error;             // the check's text, null when it passes
    std::vector<std::string> left; // the card's root afterwards
};

TEST_F(StorageFaultsTest, ExternalCheckOnAFaultyMediumFailsWithItsText) {
    const std::string plenty = "free = 1073741824";
    const MediumCase cases[] = {
        {"write protected",
         plenty + "\nread_only = true",
         "",
         nullptr,
         "ERROR: The external media is write protected\r\n",
         {"Updates"}},
        {"exactly 24 MiB available",
         "free = " + std::to_string(kNeeded),
         "",
         nullptr,
         nullptr,
         {"Updates"}},
        {"one byte less",
         "free = " + std::to_string(kNeeded - 1),
         "",
         nullptr,
         "ERROR: There is not enough space on the external media\r\n",
         {"Updates"}},
        {"writes fail",
         plenty + "\nwrite_fails = true",
         "",
         nullptr,
         "ERROR: Cannot write to the external media\r\n",
         {"Updates"}},
        {"test file present", plenty, "", "writetest~", nullptr, {"Updates", "writetest~"}},
        // The second name cannot be deleted again: it stays to show which name was written.
        {"test file present, second name locked",
         plenty,
         LockedFile("\\Storage Card\\writetest~~", 1),
         "writetest~",
         nullptr,
         {"Updates", "writetest~", "writetest~~"}},
    };
    for (const MediumCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(box.Host("Storage Card"));
        Put("Storage Card/Updates/Setup.exe");
        if (c.existing != nullptr) {
            std::ofstream(box.Host("Storage Card") / c.existing) << "keep";
        }
        box.Configure(Volumes(c.card) + c.extra +
                      "[[store]]\nname = \"MSFLASH for STRATAFLASH\"\nprofile = \"MSFlash\"\n");
        RunLauncher("\\Storage Card\\Updates\\Setup.exe");
        Texts log = Log();
        ASSERT_TRUE(Has(log, kCheckText)) << ::testing::PrintToString(log);
        if (c.error != nullptr) {
            EXPECT_EQ(After(kCheckText), c.error) << ::testing::PrintToString(log);
            EXPECT_FALSE(Has(log, "SUCCESS\r\n"));
        } else {
            EXPECT_FALSE(Has(log, "ERROR: Unexpected\r\n"));
            EXPECT_EQ(log.back(), "SUCCESS\r\n");
        }
        EXPECT_EQ(CardEntries(), c.left);
        if (c.existing != nullptr) {
            std::ifstream in(box.Host("Storage Card") / c.existing);
            std::string kept;
            std::getline(in, kept);
            EXPECT_EQ(kept, "keep");
        }
    }
}

TEST_F(StorageFaultsTest, ProgramsOfTheInstrumentSeeTheFaults) {
    box.Install("probe", "Windows/probe.exe");
    // A volume that cannot be changed refuses a new file.
    box.Configure(Volumes("free = 1073741824", "read_only = true"));
    auto r = box.Run("\\Windows\\probe.exe", {"write", "\\Temp\\new.txt", "x"});
    EXPECT_EQ(r.exitCode, 19) << r.out << r.err; // ERROR_WRITE_PROTECT
    box.Configure(Volumes("free = 1073741824", "write_fails = true"));
    r = box.Run("\\Windows\\probe.exe", {"write", "\\Temp\\new.txt", "x"});
    EXPECT_EQ(r.exitCode, 29) << r.out << r.err; // ERROR_WRITE_FAULT
    EXPECT_FALSE(fs::exists(box.Host("Temp/new.txt")));

    // Each program's attempt on a locked file counts towards its release.
    fs::create_directories(box.Host("ROMDisk2/Temp"));
    std::ofstream(box.Host("ROMDisk2/Temp/SetupMain.exe")) << "old";
    box.Configure(LockedFile("\\ROMDisk2\\Temp\\SetupMain.exe", 2));
    for (int expected : {5, 5, 0}) {
        r = box.Run("\\Windows\\probe.exe", {"write", "\\romdisk2\\temp\\setupmain.exe", "new"});
        EXPECT_EQ(r.exitCode, expected) << r.out << r.err;
    }
    r = box.Run("\\Windows\\probe.exe", {"read", "\\ROMDisk2\\Temp\\SetupMain.exe"});
    EXPECT_EQ(r.out, "new");
}

TEST_F(StorageFaultsTest, LockedLauncherCopyIsDeletedOnceReleased) {
    Put("ROMDisk/Setup.exe");
    fs::create_directories(box.Host("ROMDisk2/Temp"));
    std::ofstream(box.Host("ROMDisk2/Temp/SetupMain.exe")) << "old copy";
    box.Configure(LockedFile("\\ROMDisk2\\Temp\\SetupMain.exe", 2));
    RunLauncher("\\ROMDisk\\Setup.exe");
    Texts log = Log();
    EXPECT_EQ(After(kPrepareText), kCheckText) << ::testing::PrintToString(log);
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_FALSE(fs::exists(box.Host("ROMDisk2/Temp/SetupMain.exe")));
    // Two waits of a second.
    long long gap = GapAfter(kPrepareText);
    EXPECT_GE(gap, 1950);
    EXPECT_LT(gap, 3500);
}

TEST_F(StorageFaultsTest, LauncherCopyThatStaysLockedFailsThePreparationSilently) {
    Put("ROMDisk/Setup.exe");
    fs::create_directories(box.Host("ROMDisk2/Temp"));
    std::ofstream(box.Host("ROMDisk2/Temp/SetupMain.exe")) << "old copy";
    box.Configure(LockedFile("\\ROMDisk2\\Temp\\SetupMain.exe", 5));
    RunLauncher("\\ROMDisk\\Setup.exe");
    Texts log = Log();
    ASSERT_TRUE(Has(log, kPrepareText)) << ::testing::PrintToString(log);
    EXPECT_FALSE(Has(log, kCheckText)); // nothing after the preparation ran
    EXPECT_FALSE(Has(log, "SUCCESS\r\n"));
    EXPECT_FALSE(Has(log, "ERROR: Unexpected\r\n"));
    EXPECT_FALSE(Has(log, "ERROR: Not enough space on the system area"));
    EXPECT_TRUE(fs::exists(box.Host("ROMDisk2/Temp/SetupMain.exe")));
    // Five attempts with a second's wait between them.
    long long gap = GapAfter(kPrepareText);
    EXPECT_GE(gap, 3950);
    EXPECT_LT(gap, 6000);
}

} // namespace

// A "\Temp" without room for a packed payload: the unpacking fails with nothing placed, the
// instrument journals the full volume, and the launcher ends the run with "ERROR".
TEST(FullVolumeTest, PackedPayloadThatDoesNotFitEndsTheRunWithNothingPlaced) {
    Instrument box;
    const fs::path package = box.Root().string() + "-Setup.exe";
    auto built = testing_support::BuildSamplePackage(package);
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    fs::copy_file(package, box.Host("ROMDisk/Setup.exe"));
    fs::remove(package);
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 268435456\n"
                  "[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 134217728\n"
                  "[[volume]]\npath = \"\\\\Temp\"\ncapacity = 134217728\nfree = 50000\n"
                  "[[volume]]\npath = \"\\\\Storage Card\"\ncapacity = 2147483648\n"
                  "free = 1073741824\n");
    auto r = box.Run("\\ROMDisk\\Setup.exe", {"/NOCONFIRM", "/NR"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    Texts log = box.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR\r\n") << ::testing::PrintToString(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), "SUCCESS\r\n"), 0);
    auto full = box.Entries("volume_full");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0]["volume"], "\\Temp");
    // Nothing of the payload that did not fit is left or placed.
    EXPECT_TRUE(fs::is_empty(box.Host("Temp")));
    EXPECT_FALSE(fs::exists(box.Host("Windows/ChkKvrProd.exe")));
    EXPECT_TRUE(box.Entries("relaunch_registration").empty());
}
