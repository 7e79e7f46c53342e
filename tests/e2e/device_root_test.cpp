// Which folders the instrument treats as its own: `init` makes a device root only in a new or
// empty folder and `init --force` re-initialises only a root it made; a reset and the cold boot
// remove files only in such a root, so that a folder of the user's named by mistake keeps them.
#include "support/instrument_fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;
namespace fs = std::filesystem;

namespace {

// Every path below a folder, relative to it.
std::set<std::string> Tree(const fs::path& folder) {
    std::set<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        paths.insert(fs::relative(it->path(), folder).string());
    }
    return paths;
}

void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

RunResult Init(const fs::path& root, bool force) {
    std::vector<std::string> argv = {(BinDir() / "instrument").string(), "--root", root.string(),
                                     "init"};
    if (force) {
        argv.push_back("--force");
    }
    return RunHost(argv);
}

struct InitCase {
    const char* label;
    std::function<void(const fs::path&)> prepare; // makes what the folder holds before init
    bool force;
    int exitCode;
    const char* error; // a part of stderr; empty for a root made
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.label;
}

void MakeRoot(const fs::path& root) {
    ASSERT_EQ(Init(root, false).exitCode, 0);
}

class InitTest : public testing::TestWithParam<InitCase> {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("device-root-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

constexpr const char* kNotOurs = "is not empty and is not an instrument root";

TEST_P(InitTest, MakesARootOnlyWhereNothingOfTheUsersIsAndRefusesWithoutTouchingAnything) {
    const InitCase& c = GetParam();
    const fs::path root = dir_ / "root";
    c.prepare(root);
    const std::set<std::string> before = Tree(root);
    RunResult r = Init(root, c.force);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.exitCode != 0) {
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(Tree(root), before) << "a refused init changed the folder";
        return;
    }
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (const char* folder : {"ROMDisk", "ROMDisk2", "Storage Card", "Windows", "Temp"}) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    // The instrument's own system programs are there from the start.
    ASSERT_TRUE(fs::is_regular_file(root / "Windows" / "wceload.exe"));
    EXPECT_EQ(fs::file_size(root / "Windows" / "wceload.exe"), fs::file_size(BinDir() / "wceload"));
    // The root is the instrument's now: a second init takes --force, and that one is done.
    EXPECT_EQ(Init(root, false).exitCode, 1);
    EXPECT_EQ(Init(root, true).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, InitTest,
    testing::Values(InitCase{"ANewFolder", [](const fs::path&) {}, false, 0, ""},
                    InitCase{"AnEmptyFolder", [](const fs::path& r) { fs::create_directories(r); },
                             false, 0, ""},
                    InitCase{"AFolderWithAFileOfTheUsers",
                             [](const fs::path& r) { Write(r / "notes.txt", "mine"); }, false, 1,
                             kNotOurs},
                    InitCase{"AFolderWithATempOfItsOwn",
                             [](const fs::path& r) { Write(r / "Temp" / "notes.txt", "mine"); },
                             false, 1, kNotOurs},
                    InitCase{"AFolderOfTheUsersWithForce",
                             [](const fs::path& r) { Write(r / "Temp" / "notes.txt", "mine"); },
                             true, 1, "--force re-initialises only a folder the instrument made"},
                    InitCase{"AFolderWithAConfigurationPutInByHand",
                             [](const fs::path& r) {
                                 Write(r / ".instrument" / "instrument.toml", "");
                                 Write(r / "Temp" / "notes.txt", "mine");
                             },
                             true, 1, kNotOurs},
                    InitCase{"AFileInsteadOfAFolder", [](const fs::path& r) { Write(r, "mine"); },
                             false, 1, "is not a folder"},
                    InitCase{"ARootAlready", MakeRoot, false, 1, "is an instrument already"},
                    InitCase{"ARootWithForce", MakeRoot, true, 0, ""},
                    InitCase{"ARootOfAnEarlierBuildWithForce",
                             [](const fs::path& r) {
                                 MakeRoot(r);
                                 fs::remove(r / ".instrument" /
                                            "device-root"); // earlier builds wrote none
                             },
                             true, 0, ""}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

// What a root holds besides the instrument's own folders.
enum class RootKind { MadeByInit, MadeByAnEarlierBuild, ConfigurationPutInByHand };

struct CleanupCase {
    const char* label;
    RootKind kind;
    bool coldBoot; // else a restart the firmware driver asks for
};

void PrintTo(const CleanupCase& c, std::ostream* os) {
    *os << c.label;
}

class TempCleanupTest : public testing::TestWithParam<CleanupCase> {};

TEST_P(TempCleanupTest, EmptiesTempOnlyInARootTheInstrumentMade) {
    const CleanupCase& c = GetParam();
    Instrument box;
    box.Install("probe", "Windows/probe.exe");
    if (c.kind != RootKind::MadeByInit) {
        fs::remove(box.Host(".instrument/device-root"));
    }
    if (c.kind == RootKind::ConfigurationPutInByHand) {
        // A folder of the user's that someone gave the instrument's configuration.
        fs::remove_all(box.Host("ROMDisk2"));
    }
    Write(box.Host("Temp/notes.txt"), "mine");
    Write(box.Host("Windows/.~copy.Ab12Cd"), "a copy's temporary");
    RunResult r;
    if (c.coldBoot) {
        Write(box.Host(".instrument/running"), "1\n");
        r = box.Run("\\Windows\\probe.exe", {"status"});
        ASSERT_EQ(box.Entries("boot").back().value("after", ""), "power loss");
    } else {
        r = box.Run("\\Windows\\probe.exe", {"restart", "1"});
        ASSERT_EQ(box.Entries("restart").size(), 1u) << r.err;
    }
    const bool ours = c.kind != RootKind::ConfigurationPutInByHand;
    EXPECT_EQ(fs::exists(box.Host("Temp/notes.txt")), !ours);
    if (c.coldBoot) {
        EXPECT_EQ(fs::exists(box.Host("Windows/.~copy.Ab12Cd")), !ours);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, TempCleanupTest,
    testing::Values(
        CleanupCase{"RestartInARootMadeByInit", RootKind::MadeByInit, false},
        CleanupCase{"ColdBootInARootMadeByInit", RootKind::MadeByInit, true},
        CleanupCase{"RestartInARootOfAnEarlierBuild", RootKind::MadeByAnEarlierBuild, false},
        CleanupCase{"ColdBootInARootOfAnEarlierBuild", RootKind::MadeByAnEarlierBuild, true},
        CleanupCase{"RestartInAFolderOfTheUsers", RootKind::ConfigurationPutInByHand, false},
        CleanupCase{"ColdBootInAFolderOfTheUsers", RootKind::ConfigurationPutInByHand, true}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

} // namespace
