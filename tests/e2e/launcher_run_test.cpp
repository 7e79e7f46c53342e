// Whole launcher runs on the instrument: the dialog, the worker and the end of the run.
#include "support/instrument_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;

namespace {

const char* kVersionText = "SetupMain=3.55\r\nBootloader=2-0.01_02\r\nOS=2-1.02EN_07\r\n";

class LauncherRunTest : public ::testing::Test {
  protected:
    // An update file whose table holds only the stage-9 version text.
    void SetUp() override {
        work = box.Root().string() + "-package";
        std::filesystem::create_directories(work);
        std::ofstream(work / "version.txt", std::ios::binary) << kVersionText;
        std::ofstream(work / "manifest.toml")
            << "[[entry]]\ntype = 10\nstage = 9\norder = 0\nfile = \"version.txt\"\n";
        auto r = testing_support::BuildPackage((work / "manifest.toml").string(),
                                               (work / "Setup.exe").string());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void TearDown() override { std::filesystem::remove_all(work); }

    void Put(const std::string& relative) { PutOn(box, relative); }
    void PutOn(Instrument& on, const std::string& relative) {
        std::filesystem::create_directories(on.Host(relative).parent_path());
        std::filesystem::copy_file(work / "Setup.exe", on.Host(relative),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::vector<std::string> Log() const {
        std::vector<std::string> texts;
        for (auto& e : box.Entries("log")) {
            texts.push_back(e["text"]);
        }
        return texts;
    }

    // Milliseconds between the first entries of two kinds matching a predicate.
    static long long Ms(const instrument::Json& e) { return e["ms"].get<long long>(); }

    Instrument box;
    std::filesystem::path work;
};

TEST_F(LauncherRunTest, StageNineRunSucceedsAndRestarts) {
    Put("ROMDisk/Setup.exe");
    auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9"});
    EXPECT_EQ(r.exitCode, 137) << r.err; // ended by the restart
    EXPECT_EQ(Log(),
              (std::vector<std::string>{"Checking the file format...", "End\r\n",
                                        "---------------------------------\r\n", "SUCCESS\r\n"}));
    auto beeps = box.Entries("beep");
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0]["type"], 0); // MB_OK
    auto restarts = box.Entries("restart");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0]["value"], 1);
    // The 1000 ms finish timer after the worker ended closes the step line, and the 1000 ms
    // close timer follows it. The package check before it takes longer the larger the build.
    auto logs = box.Entries("log");
    ASSERT_GE(logs.size(), 2u);
    EXPECT_GE(Ms(restarts[0]) - Ms(logs[0]), 1900);
    long long gap = Ms(restarts[0]) - Ms(logs[1]);
    EXPECT_GE(gap, 950);
    EXPECT_LT(gap, 2500);
    bool caption = false;
    for (auto& c : box.Entries("caption")) {
        caption = caption || c["text"] == "Setup Launcher   Version 3.55";
    }
    EXPECT_TRUE(caption);
}

TEST_F(LauncherRunTest, ServiceRestartSendsTwo) {
    Put("ROMDisk/Setup.exe");
    box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/SVCS"});
    auto restarts = box.Entries("restart");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0]["value"], 2);
}

TEST_F(LauncherRunTest, NoRestartClosesWithTheExclamationBeep) {
    Put("ROMDisk/Setup.exe");
    auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/NR"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(box.Entries("restart").empty());
    auto beeps = box.Entries("beep");
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0]["type"], 0x30);
    auto ends = box.Entries("dialog_end");
    ASSERT_EQ(ends.size(), 1u);
    // The 1000 ms finish timer after the worker ended closes the step line, and the 100 ms
    // close timer follows it.
    auto logs = box.Entries("log");
    ASSERT_GE(logs.size(), 2u);
    EXPECT_GE(Ms(ends[0]) - Ms(logs[0]), 1050);
    long long gap = Ms(ends[0]) - Ms(logs[1]);
    EXPECT_GE(gap, 90);
    EXPECT_LT(gap, 1500);
    EXPECT_EQ(Log().back(), "SUCCESS\r\n");
}

TEST_F(LauncherRunTest, DamagedFileIsBrokenAndTheOkButtonWaits) {
    // Nothing appended: the bare launcher holds the marker only once.
    std::filesystem::copy_file(BinDir() / "launcher", box.Host("ROMDisk/Setup.exe"));
    // The operator presses the OK button 1.5 s after it appears.
    box.Configure("[operator]\npress_ok = true\npress_delay_ms = 1500");
    auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/NR"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Log(), (std::vector<std::string>{"Checking the file format...", "End\r\n",
                                               "ERROR: Setup File is broken(1)\r\n"}));
    auto beeps = box.Entries("beep");
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0]["type"], 0x10);
    // The dialog waited for the OK button: it ended only after the operator pressed it.
    auto ends = box.Entries("dialog_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_GE(Ms(ends[0]) - Ms(beeps[0]), 1500);
    EXPECT_TRUE(box.Entries("restart").empty());
}

std::vector<std::string> LogOf(const Instrument& box, int pid) {
    std::vector<std::string> texts;
    for (auto& e : box.Entries("log")) {
        if (e["pid"] == pid) {
            texts.push_back(e["text"]);
        }
    }
    return texts;
}

TEST_F(LauncherRunTest, FromTheStorageCardTheLauncherStagesItselfAndHandsOver) {
    Put("Storage Card/Setup.exe");
    auto r = box.Run("\\Storage Card\\Setup.exe", {"/L9"});
    auto starts = box.Entries("program_start");
    ASSERT_EQ(starts.size(), 2u) << r.err;
    EXPECT_EQ(starts[1]["path"], "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe");
    EXPECT_EQ(starts[1]["command_line"], "/L9 /NOCONFIRM");
    // The copy is the whole file, package and all.
    EXPECT_EQ(std::filesystem::file_size(box.Host("ROMDisk/Temp/SetupKVR/SetupMain.exe")),
              std::filesystem::file_size(work / "Setup.exe"));
    // The first launcher shows no result line, gives no beep and closes.
    int first = starts[0]["pid"];
    EXPECT_EQ(LogOf(box, first), (std::vector<std::string>{"Preparing..."}));
    for (auto& b : box.Entries("beep")) {
        EXPECT_NE(b["pid"], first);
    }
    bool closed = false;
    for (auto& e : box.Entries("dialog_end")) {
        closed = closed || e["pid"] == first;
    }
    EXPECT_TRUE(closed);
    // The copy runs the package from the internal disk.
    int second = starts[1]["pid"];
    EXPECT_EQ(LogOf(box, second).back(), "SUCCESS\r\n");
    EXPECT_EQ(box.Entries("restart").size(), 1u);
}

TEST_F(LauncherRunTest, RoomToRunButNotToCopyStartsTheFileItselfWithNcp) {
    Put("Storage Card/Setup.exe");
    auto size = std::filesystem::file_size(work / "Setup.exe");
    // More than the 60 MiB reserve, less than the reserve and the file.
    box.Configure(
        "[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = " +
        std::to_string(62914560 + size / 2) +
        "\n[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 134217728\n");
    box.Run("\\Storage Card\\Setup.exe", {"/L9"});
    auto starts = box.Entries("program_start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["path"], "\\Storage Card\\Setup.exe");
    EXPECT_EQ(starts[1]["command_line"], "/L9 /NOCONFIRM /NCP");
    EXPECT_FALSE(std::filesystem::exists(box.Host("ROMDisk/Temp/SetupKVR/SetupMain.exe")));
}

// The failed staging waits for the operator's OK, which restarts the instrument as after any
// failed run, or, with /NR, closes the launcher.
TEST_F(LauncherRunTest, NoRoomOnTheInternalDiskGivesTheSpaceMessageAndOkRestarts) {
    for (bool noRestart : {true, false}) {
        SCOPED_TRACE(noRestart ? "/NR" : "no option");
        Instrument card;
        card.Configure("[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 1000\n"
                       "[operator]\npress_ok = true\npress_delay_ms = 100\n");
        PutOn(card, "Storage Card/Setup.exe");
        std::vector<std::string> options = {"/L9"};
        if (noRestart) {
            options.push_back("/NR");
        }
        card.Run("\\Storage Card\\Setup.exe", options);
        EXPECT_EQ(card.Entries("program_start").size(), 1u);
        std::vector<std::string> log;
        for (auto& e : card.Entries("log")) {
            log.push_back(e["text"]);
        }
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0], "Preparing...");
        EXPECT_EQ(log[1], "End\r\n");
        EXPECT_EQ(log[2], "ERROR: Not enough space on the disk");
        auto logs = card.Entries("log");
        EXPECT_GE(Ms(logs[2]) - Ms(logs[0]), 4900); // five checks a second apart
        // The operator's OK ends it.
        ASSERT_EQ(card.Entries("press").size(), 1u);
        auto restarts = card.Entries("restart");
        if (noRestart) {
            EXPECT_TRUE(restarts.empty());
            EXPECT_EQ(card.Entries("dialog_end").size(), 1u);
        } else {
            ASSERT_EQ(restarts.size(), 1u);
            EXPECT_EQ(restarts[0].value("value", 0), 1);
            EXPECT_GE(Ms(restarts[0]), Ms(card.Entries("press")[0]));
        }
    }
}

TEST_F(LauncherRunTest, ChildLauncherPostsIntoItsParentsQueue) {
    Put("ROMDisk/Setup.exe");
    box.Install("queueprobe", "Windows/queueprobe.exe");
    auto r = box.Run("\\Windows\\queueprobe.exe", {"parent-of", "/CHILD", "/L9"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The child takes no record itself and writes no result line; its parent shows its texts.
    EXPECT_EQ(r.out, "child exit 0\ntext Checking the file format...\n");
    EXPECT_TRUE(box.Entries("beep").empty());
    EXPECT_TRUE(box.Entries("restart").empty());
    EXPECT_EQ(box.Entries("dialog_end").size(), 1u);
    EXPECT_TRUE(box.Entries("log").empty());
}

TEST_F(LauncherRunTest, PauseOptionsBesideTheStagingLauncherLeaveItsCopyToFinish) {
    for (const char* option : {"SUCCESSPAUSEOPT", "RESETPAUSEOPT"}) {
        SCOPED_TRACE(option);
        Instrument card;
        card.Configure("[operator]\npress_ok = true\npress_delay_ms = 100");
        PutOn(card, "Storage Card/Setup.exe");
        std::ofstream(card.Host(std::string("Storage Card/") + option));
        auto r = card.Run("\\Storage Card\\Setup.exe", {"/L9"});
        auto starts = card.Entries("program_start");
        ASSERT_EQ(starts.size(), 2u) << r.err;
        int first = starts[0]["pid"];
        int second = starts[1]["pid"];
        // The staging launcher closed after the hand-over: it showed no OK button to press.
        EXPECT_TRUE(card.Entries("press").empty());
        bool closed = false;
        for (auto& e : card.Entries("dialog_end")) {
            closed = closed || e["pid"] == first;
        }
        EXPECT_TRUE(closed);
        // Its copy ran the update to the end, and only then was the instrument restarted.
        auto copyLog = LogOf(card, second);
        ASSERT_FALSE(copyLog.empty());
        EXPECT_EQ(copyLog.back(), "SUCCESS\r\n");
        auto restarts = card.Entries("restart");
        ASSERT_EQ(restarts.size(), 1u);
        EXPECT_GE(Ms(restarts[0]), Ms(card.Entries("log").back()));
    }
}

TEST_F(LauncherRunTest, ChildOnTheStorageCardRunsThereAndEndsWithoutAnOperator) {
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        Instrument card;
        // Nobody presses anything: the child's window has no size.
        card.Configure("[operator]\npress_ok = false");
        if (damaged) {
            std::filesystem::create_directories(card.Host("Storage Card"));
            std::filesystem::copy_file(BinDir() / "launcher", card.Host("Storage Card/Setup.exe"));
        } else {
            PutOn(card, "Storage Card/Setup.exe");
        }
        auto r = card.Run("\\Storage Card\\Setup.exe", {"/CHILD", "/L9"}, {}, 20);
        EXPECT_EQ(r.err.find("[killed after time-out]"), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Nothing staged, nothing else started: the child ran the package where it was.
        EXPECT_EQ(card.Entries("program_start").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(card.Host("ROMDisk/Temp/SetupKVR")));
        EXPECT_EQ(card.Entries("dialog_end").size(), 1u);
        EXPECT_TRUE(card.Entries("restart").empty());
    }
}

TEST_F(LauncherRunTest, FoldersNamedLikeAPackageFileAreNotStaged) {
    struct Case {
        std::vector<std::string> folders;
        std::vector<std::string> files;
        std::vector<std::string> staged; // what the staging folder holds afterwards
    } cases[] = {
        {{"Maps.kvr"}, {}, {"SetupMain.exe"}},
        {{"A.kvr"}, {"B.kvr"}, {"B.kvr", "SetupMain.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders[0]);
        Instrument card;
        PutOn(card, "Storage Card/Setup.exe");
        for (const auto& folder : c.folders) {
            std::filesystem::create_directories(card.Host("Storage Card/" + folder + "/Tiles"));
        }
        for (const auto& file : c.files) {
            std::ofstream(card.Host("Storage Card/" + file)) << "package data";
        }
        auto r = card.Run("\\Storage Card\\Setup.exe", {"/L9", "/NR"});
        auto starts = card.Entries("program_start");
        ASSERT_EQ(starts.size(), 2u) << r.err;
        EXPECT_EQ(starts[1]["path"], "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe");
        EXPECT_EQ(LogOf(card, starts[0]["pid"]), (std::vector<std::string>{"Preparing..."}));
        EXPECT_EQ(LogOf(card, starts[1]["pid"]).back(), "SUCCESS\r\n");
        std::vector<std::string> staged;
        for (auto& e : std::filesystem::directory_iterator(card.Host("ROMDisk/Temp/SetupKVR"))) {
            staged.push_back(e.path().filename().string());
        }
        std::sort(staged.begin(), staged.end());
        EXPECT_EQ(staged, c.staged);
    }
}

} // namespace
