// The instrument's power switch (`instrument --root DIR boot`): a cold boot after a power loss
// with its cleanups, journalled as the boot, and no program started; the flash keeps what it
// holds.
#include "support/instrument_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;
namespace fs = std::filesystem;

namespace {

RunResult Boot(const fs::path& root) {
    return RunHost({(BinDir() / "instrument").string(), "--root", root.string(), "boot"});
}

TEST(PowerOn, IsAColdBootThatStartsNoProgramAndKeepsTheFlash) {
    Instrument box;
    box.Install("probe", "Windows/probe.exe");
    // A relaunch registered in the flash, then a clean shutdown: the RAM still holds \Temp.
    ASSERT_EQ(box.Run("\\Windows\\probe.exe", {"relaunch", "\\Windows\\probe.exe|status"}).exitCode,
              0);
    std::ofstream(box.Host("Temp/ram.txt")) << "RAM";
    std::ofstream(box.Host("Windows/.~copy.Ab12Cd")) << "a cut copy";
    std::ofstream(box.Host("ROMDisk/flash.txt")) << "flash";
    const std::size_t before = box.Journal().size();

    RunResult r = Boot(box.Root());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("booted"), std::string::npos) << r.out;

    const std::vector<instrument::Json> journal = box.Journal();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < journal.size(); ++i) {
        kinds.push_back(journal[i].value("kind", ""));
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds[0], "boot");
    EXPECT_EQ(journal[before].value("after", ""), "power loss");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "boot"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "temporary_removed"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "program_start"), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "relaunch"), 0);
    EXPECT_FALSE(fs::exists(box.Host("Temp/ram.txt")));
    EXPECT_FALSE(fs::exists(box.Host("Windows/.~copy.Ab12Cd")));
    EXPECT_TRUE(fs::exists(box.Host("ROMDisk/flash.txt")));
    // The instrument is off again, shut down cleanly, and its flash kept the registration.
    EXPECT_FALSE(fs::exists(box.Host(".instrument/running")));
    EXPECT_TRUE(fs::exists(box.Host(".instrument/relaunch.json")));
    RunResult summary = RunHost(
        {(BinDir() / "instrument").string(), "--root", box.Root().string(), "summary", "--json"});
    EXPECT_NE(summary.out.find("\"boots_after_power_loss\": 1"), std::string::npos) << summary.out;
}

// An instrument that is on (its state folder locked by the one that serves it) is not powered
// on again under its programs: nothing is cleaned up.
TEST(PowerOn, IsRefusedWhileTheInstrumentIsOn) {
    Instrument box;
    std::ofstream(box.Host("Temp/ram.txt")) << "RAM";
    const int lock = open(box.Host(".instrument/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    RunResult r = Boot(box.Root());
    close(lock);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("another instrument is running"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(box.Host("Temp/ram.txt")));
    EXPECT_TRUE(box.Entries("boot").empty());
}

TEST(PowerOn, IsRefusedOnAFolderThatIsNoInstrument) {
    const fs::path folder = fs::temp_directory_path() / ("power-on-" + std::to_string(getpid()));
    fs::create_directories(folder);
    RunResult r = Boot(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("an instrument?"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

} // namespace
