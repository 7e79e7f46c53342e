// The tool and check items in launcher runs on the instrument: the unpacker and the product
// check are installed from the package, the check program's exit code decides, and the service
// tool's cabinet goes to the installer unless the check found it up to date.
#include "support/instrument_fixture.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

class ToolItemsRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakePayloads();
        // The system's cabinet installer, which accepts any cabinet.
        box.Install("exitcode", "Windows/wceload.exe");
    }
    void MakePayloads() {
        work = box.Root().string() + "-package";
        fs::create_directories(work / "check/ROMDisk2/Temp/SetupKVR");
        fs::copy_file(BinDir() / "exitcode", work / "check/ROMDisk2/Temp/SetupKVR/ChkKvrProd.exe");
        fs::create_directories(work / "note/ROMDisk2/Temp/SetupKVR");
        std::ofstream(work / "note/ROMDisk2/Temp/SetupKVR/note.txt") << "note";
        fs::create_directories(work / "cab/Temp/SetupKVR");
        std::ofstream(work / "cab/Temp/SetupKVR/cepresvcs.cab") << "cabinet";
    }
    void TearDown() override { fs::remove_all(work); }

    // Builds "\\ROMDisk\\Setup.exe" from the unpacker, the check tool (when wanted) and the
    // given entries (type code and payload folder), all in stage 9 in this order.
    void Build(const std::vector<std::pair<int, std::string>>& entries, bool checkTool = true) {
        std::ofstream manifest(work / "manifest.toml");
        manifest << "[[entry]]\ntype = 1\nstage = 9\norder = 0\nfile = \"@packfolder\"\n";
        if (checkTool) {
            manifest << "[[entry]]\ntype = 21\nstage = 9\norder = 1\nfolder = \"check\"\n";
        }
        int order = 2;
        for (const auto& [type, folder] : entries) {
            manifest << "[[entry]]\ntype = " << type << "\nstage = 9\norder = " << order++
                     << "\nfolder = \"" << folder << "\"\n";
        }
        manifest.close();
        auto r = testing_support::BuildPackage((work / "manifest.toml").string(),
                                               box.Host("ROMDisk/Setup.exe").string());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // Runs the update with the check program ending with `checkExitCode`.
    void RunUpdate(int checkExitCode) {
        std::ofstream(box.Host("ROMDisk/exitcode.txt")) << checkExitCode;
        auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/NR"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    Texts Log() const { return box.LogTexts(); }

    static bool Has(const Texts& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Command lines with which "\\Windows\\wceload.exe" was started.
    Texts InstallerStarts() const {
        Texts lines;
        for (auto& e : box.Entries("program_start")) {
            if (e["path"] == "\\Windows\\wceload.exe") {
                lines.push_back(e["command_line"]);
            }
        }
        return lines;
    }

    Instrument box;
    fs::path work;
};

TEST_F(ToolItemsRunTest, PassedProductCheckGoesOnAndTheServiceToolIsInstalled) {
    Build({{17, "note"}, {23, "note"}, {4, "cab"}});
    RunUpdate(0);
    Texts log = Log();
    EXPECT_TRUE(Has(log, "Setting tool..."));
    EXPECT_TRUE(Has(log, "Checking Product..."));
    EXPECT_TRUE(Has(log, "Updating Service Tool..."));
    EXPECT_FALSE(Has(log, "Skip Update Service Tool\r\n"));
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_EQ(InstallerStarts(),
              Texts{"/noaskdest /delete 0 /nouninstall /noui \"\\Temp\\SetupKVR\\cepresvcs.cab\""});
    EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/cepresvcs.cab")));
    // The installed tools stay on the instrument.
    EXPECT_TRUE(fs::exists(box.Host("Windows/packfolder.exe")));
    EXPECT_EQ(fs::file_size(box.Host("Windows/ChkKvrProd.exe")),
              fs::file_size(BinDir() / "exitcode"));
}

TEST_F(ToolItemsRunTest, FailedProductCheckEndsTheRun) {
    Build({{17, "note"}, {23, "note"}, {4, "cab"}});
    for (int code : {1, 2}) {
        SCOPED_TRACE(code);
        RunUpdate(code);
        Texts log = Log();
        EXPECT_TRUE(Has(log, "Checking Product..."));
        EXPECT_FALSE(Has(log, "SUCCESS\r\n"));
        // Nothing behind the product check ran.
        EXPECT_FALSE(Has(log, "Updating Service Tool..."));
        EXPECT_FALSE(Has(log, "Skip Update Service Tool\r\n"));
        EXPECT_TRUE(InstallerStarts().empty());
        fs::remove(box.Host(".instrument/journal.jsonl"));
    }
}

TEST_F(ToolItemsRunTest, OnlyExitCodeTwoOfTheCheckSkipsTheServiceTool) {
    Build({{23, "note"}, {4, "cab"}});
    for (int code : {2, 0, 1, 3}) {
        SCOPED_TRACE(code);
        RunUpdate(code);
        Texts log = Log();
        EXPECT_EQ(log.back(), "SUCCESS\r\n");
        EXPECT_EQ(Has(log, "Skip Update Service Tool\r\n"), code == 2);
        EXPECT_EQ(Has(log, "Updating Service Tool..."), code != 2);
        EXPECT_EQ(InstallerStarts().size(), code == 2 ? 0u : 1u);
        fs::remove(box.Host(".instrument/journal.jsonl"));
    }
}

TEST_F(ToolItemsRunTest, CheckWithoutItsProgramNeitherSkipsNorStopsTheRun) {
    Build({{23, "note"}, {4, "cab"}}, false);
    RunUpdate(2);
    Texts log = Log();
    EXPECT_TRUE(Has(log, "Updating Service Tool..."));
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_EQ(InstallerStarts().size(), 1u);
}

TEST_F(ToolItemsRunTest, CheckToolWhoseFolderLacksTheProgramEndsTheRun) {
    fs::remove(work / "check/ROMDisk2/Temp/SetupKVR/ChkKvrProd.exe");
    std::ofstream(work / "check/ROMDisk2/Temp/SetupKVR/other.txt") << "x";
    Build({{23, "note"}, {4, "cab"}});
    RunUpdate(0);
    Texts log = Log();
    EXPECT_FALSE(Has(log, "SUCCESS\r\n"));
    EXPECT_FALSE(Has(log, "Updating Service Tool..."));
    EXPECT_FALSE(fs::exists(box.Host("Windows/ChkKvrProd.exe")));
}

// A fresh instrument with nothing installed by hand: its own cabinet installer takes the
// service tool's cabinet, and without one the journal says which program could not start.
class FreshInstrumentCabinetTest : public ToolItemsRunTest {
  protected:
    void SetUp() override {
        MakePayloads();
        std::string error;
        ASSERT_TRUE(packfolder::WritePackedFolderFile(
            work / "cab/Temp/SetupKVR/cepresvcs.cab",
            {{"\\Windows\\cepresvcs.exe", {}, std::string("service tool")}}, error))
            << error;
        Build({{4, "cab"}});
    }
};

TEST_F(FreshInstrumentCabinetTest, TheServiceToolIsInstalledByTheInstrumentsOwnInstaller) {
    RunUpdate(0);
    Texts log = Log();
    EXPECT_TRUE(Has(log, "Updating Service Tool..."));
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    std::ifstream installed(box.Host("Windows/cepresvcs.exe"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), "service tool");
    auto installs = box.Entries("cab_install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["result"], true);
}

TEST_F(FreshInstrumentCabinetTest, AMissingInstallerIsJournalledWithItsPathAndTheError) {
    fs::remove(box.Host("Windows/wceload.exe"));
    RunUpdate(0);
    EXPECT_NE(Log().back(), "SUCCESS\r\n");
    auto failed = box.Entries("program_start_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["path"], "\\Windows\\wceload.exe");
    EXPECT_EQ(failed[0]["last_error"], 2);
}

} // namespace
