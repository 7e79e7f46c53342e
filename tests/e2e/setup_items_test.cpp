// Child setup programs in launcher runs on the instrument: an application installer must end
// with exit code 0, the configuration check's exit code picks the one variant of the main
// setup program that runs, and the application folder is removed after every child.
#include "support/instrument_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

class SetupItemsRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = box.Root().string() + "-package";
        // The child programs are the exit-code program, which ends with the number in
        // "\\ROMDisk\\exitcode.txt" when its command line holds none; the CPU setup program
        // is the sample package's program, which signals its success unless told otherwise.
        Folder("app", "ROMDisk2/Temp/SetupKVR/App/Setup.exe");
        Folder("main", "ROMDisk2/Temp/SetupKVR/App/SetupMain.exe");
        Folder("config", "ROMDisk2/Temp/SetupKVR/ChkKvrConfig.exe");
        Folder("cpu", "Temp/SetupKVR/CpuTool/Setupmrltcpu.exe", "sampleprog");
        std::ofstream(work / "cpu/Temp/SetupKVR/CpuTool/CESetloader._ex") << "loader";
    }
    void TearDown() override { fs::remove_all(work); }

    void Folder(const std::string& name, const std::string& program,
                const std::string& built = "exitcode") {
        fs::create_directories((work / name / program).parent_path());
        fs::copy_file(BinDir() / built, work / name / program);
    }

    // Builds "\\ROMDisk\\Setup.exe" from the unpacker and the given entries (type code and
    // payload folder), all in stage 9 in this order.
    void Build(const std::vector<std::pair<int, std::string>>& entries) {
        std::ofstream manifest(work / "manifest.toml");
        manifest << "[[entry]]\ntype = 1\nstage = 9\norder = 0\nfile = \"@packfolder\"\n";
        int order = 1;
        for (const auto& [type, folder] : entries) {
            manifest << "[[entry]]\ntype = " << type << "\nstage = 9\norder = " << order++
                     << "\nfolder = \"" << folder << "\"\n";
        }
        manifest.close();
        auto r = testing_support::BuildPackage((work / "manifest.toml").string(),
                                               box.Host("ROMDisk/Setup.exe").string());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    void RunUpdate(int childExitCode) {
        fs::remove(box.Host(".instrument/journal.jsonl"));
        std::ofstream(box.Host("ROMDisk/exitcode.txt")) << childExitCode;
        auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/NR"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    Texts Log() const { return box.LogTexts(); }

    static bool Has(const Texts& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Command lines with which the program at `path` was started.
    Texts Starts(const std::string& path) const {
        Texts lines;
        for (auto& e : box.Entries("program_start")) {
            if (e["path"] == path) {
                lines.push_back(e.contains("command_line") ? std::string(e["command_line"]) : "");
            }
        }
        return lines;
    }

    bool AppFolderExists() const { return fs::exists(box.Host("ROMDisk2/Temp/SetupKVR/App")); }

    Instrument box;
    fs::path work;
};

TEST_F(SetupItemsRunTest, ApplicationInstallerMustEndWithZeroAndItsFolderGoesEitherWay) {
    Build({{2, "app"}});
    for (int code : {0, 1}) {
        SCOPED_TRACE(code);
        RunUpdate(code);
        Texts log = Log();
        EXPECT_TRUE(Has(log, "Updating Application(CORAL)..."));
        EXPECT_EQ(Has(log, "SUCCESS\r\n"), code == 0);
        EXPECT_EQ(Starts("\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe").size(), 1u);
        EXPECT_FALSE(AppFolderExists());
    }
}

TEST_F(SetupItemsRunTest, ConfigurationCheckPicksTheOneVariantThatRuns) {
    std::vector<std::pair<int, std::string>> entries{{41, "config"}};
    for (int variant = 42; variant <= 48; ++variant) {
        entries.emplace_back(variant, "main");
    }
    Build(entries);
    for (int code : {44, 10}) {
        SCOPED_TRACE(code);
        RunUpdate(code);
        Texts log = Log();
        EXPECT_TRUE(Has(log, "Checking Configuration File..."));
        EXPECT_EQ(log.back(), "SUCCESS\r\n");
        EXPECT_EQ(Starts("\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrConfig.exe"),
                  Texts{"\"\\ROMDisk\" /bn"});
        // Exit code 10 names no variant: none of them runs.
        EXPECT_EQ(Starts("\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe"),
                  code == 44 ? Texts{"/lc /child"} : Texts{});
        EXPECT_EQ(std::count(log.begin(), log.end(), "Starting Setup Program..."),
                  code == 44 ? 1 : 0);
        EXPECT_FALSE(AppFolderExists());
    }
}

TEST_F(SetupItemsRunTest, ConfigurationCheckFaultsEndTheRun) {
    Build({{41, "config"}, {44, "main"}});
    const std::pair<int, const char*> cases[] = {
        {2, "ERROR: File not found\r\n"},
        {3, "ERROR: Unknown file format\r\n"},
        {4, "ERROR: Mismatch Configuration File\r\n"},
        {5, "ERROR: Unknown file format\r\n"},
        {9, nullptr},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        RunUpdate(code);
        Texts log = Log();
        EXPECT_FALSE(Has(log, "SUCCESS\r\n"));
        if (text != nullptr) {
            EXPECT_TRUE(Has(log, text));
        }
        EXPECT_FALSE(Has(log, "Starting Setup Program..."));
        EXPECT_TRUE(Starts("\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe").empty());
    }
}

TEST_F(SetupItemsRunTest, ChildResetKeepsTheAppFolderForItsChild) {
    Build({{51, "main"}});
    RunUpdate(3);
    Texts log = Log();
    EXPECT_TRUE(Has(log, "Starting Setup Program..."));
    EXPECT_EQ(log.back(), "SUCCESS\r\n");
    EXPECT_EQ(Starts("\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe"), Texts{"/child_lc"});
    EXPECT_TRUE(AppFolderExists());
}

TEST_F(SetupItemsRunTest, CpuSetupMustSignalItsSuccess) {
    Build({{7, "cpu"}});
    for (bool signals : {true, false}) {
        SCOPED_TRACE(signals);
        std::ofstream(box.Host("ROMDisk/samples.toml"))
            << (signals ? "" : "[Setupmrltcpu]\nset_events = []\n");
        RunUpdate(0);
        Texts log = Log();
        EXPECT_TRUE(Has(log, "Setup Cpu..."));
        // Without the event the run fails although the program ended with exit code 0.
        EXPECT_EQ(Has(log, "SUCCESS\r\n"), signals);
        // The program ran from its own folder, which is gone afterwards.
        EXPECT_EQ(Starts("\\Temp\\SetupKVR\\Cpu\\Setupmrltcpu.exe"), Texts{"/CHILD"});
        EXPECT_FALSE(fs::exists(box.Host("Temp/SetupKVR/Cpu")));
    }
}

} // namespace
