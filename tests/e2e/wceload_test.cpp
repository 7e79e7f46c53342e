// The instrument's cabinet installer "\Windows\wceload.exe" with cabinets in the packed-folder
// format.
#include "support/instrument_fixture.h"
#include "tools/packfolder/pack_format.h"

#include <fstream>
#include <gtest/gtest.h>

using testing_support::Instrument;

namespace {

// Runs the cabinet installer on an instrument and checks its exit code, the files it leaves and
// what it journals. The fixture installs the program before each test, and a test that needs a
// valid cabinet has one packed straight onto the instrument's disk. Each run then takes its
// command line as one string, and the outcome is read back both from the disk and from the
// "cab_install" entries.
const char* kInstaller = "\\Windows\\wceload.exe";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text.
std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WceloadTest : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("wceload", "Windows/wceload.exe"); }

    // The parent folder has to exist before the cabinet is written. A failed ASSERT_TRUE leaves
    // only this helper, so the calling test still goes on to its run.
    void MakeCab(const std::string& relative, const std::vector<packfolder::PackItem>& items) {
        std::filesystem::create_directories(box.Host(relative).parent_path());
        std::string error;
        ASSERT_TRUE(packfolder::WritePackedFolderFile(box.Host(relative), items, error)) << error;
    }

    Instrument box;
};

TEST_F(WceloadTest, InstallsEveryFileAndKeepsTheCabinetWithDeleteZero) {
    MakeCab("Temp/SetupKVR/cepresvcs.cab",
            {{"\\Windows\\cepresvcs.exe", {}, std::string("service tool")},
             {"\\ROMDisk\\Service\\svc.ini", {}, std::string("[svc]\n")}});
    { std::ofstream(box.Host("Windows/cepresvcs.exe")) << "old"; }
    // The cabinet path is quoted inside the single argument, and "/delete 0" is an option with its
    // value, journalled below as one text.
    auto r = box.Run(kInstaller, {"/noaskdest /delete 0 /nouninstall /noui "
                                  "\"\\Temp\\SetupKVR\\cepresvcs.cab\""});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadText(box.Host("Windows/cepresvcs.exe")), "service tool");
    EXPECT_EQ(ReadText(box.Host("ROMDisk/Service/svc.ini")), "[svc]\n");
    EXPECT_TRUE(std::filesystem::exists(box.Host("Temp/SetupKVR/cepresvcs.cab")));
    auto installs = box.Entries("cab_install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["cabinet"], "\\Temp\\SetupKVR\\cepresvcs.cab");
    EXPECT_EQ(installs[0]["result"], true);
    EXPECT_EQ(installs[0]["cabinet_deleted"], false);
    // The files are expected in the order in which the cabinet lists them.
    EXPECT_EQ(installs[0]["files"],
              instrument::Json::array({"\\Windows\\cepresvcs.exe", "\\ROMDisk\\Service\\svc.ini"}));
    EXPECT_EQ(installs[0]["options"],
              instrument::Json::array({"/noaskdest", "/delete 0", "/nouninstall", "/noui"}));
}

TEST_F(WceloadTest, DeletesTheCabinetByDefault) {
    MakeCab("Storage Card/tool.cab", {{"\\Windows\\tool.exe", {}, std::string("tool")}});
    auto r = box.Run(kInstaller, {"\"\\Storage Card\\tool.cab\""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadText(box.Host("Windows/tool.exe")), "tool");
    EXPECT_FALSE(std::filesystem::exists(box.Host("Storage Card/tool.cab")));
    EXPECT_EQ(box.Entries("cab_install").at(0)["cabinet_deleted"], true);
}

TEST_F(WceloadTest, FailuresAreJournalledWithTheirExitCodes) {
    { std::ofstream(box.Host("Temp/junk.cab")) << "not a cabinet"; }
    struct Case {
        std::string line;
        int exitCode;
    } cases[] = {
        {"/noui \"\\Temp\\missing.cab\"", 3},
        {"/delete 0 \\Temp\\junk.cab", 4},
    };
    // Both runs write to the same journal, so the newest entry belongs to the current case.
    for (const Case& c : cases) {
        auto r = box.Run(kInstaller, {c.line});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.line << r.err;
        auto installs = box.Entries("cab_install");
        ASSERT_FALSE(installs.empty());
        EXPECT_EQ(installs.back()["result"], false);
        EXPECT_EQ(installs.back()["exit_code"], c.exitCode);
    }
    EXPECT_TRUE(std::filesystem::exists(box.Host("Temp/junk.cab")));
    // An unknown option or a second file name is a bad command line.
    for (const char* line : {"/bogus \\Temp\\junk.cab", "\\Temp\\a.cab \\Temp\\b.cab", "/noui"}) {
        // Code 1 differs from the 3 and 4 above, so the refusal is told apart from a missing or
        // unreadable cabinet; "/noui" alone names no cabinet.
        EXPECT_EQ(box.Run(kInstaller, {line}).exitCode, 1) << line;
    }
}

} // namespace
