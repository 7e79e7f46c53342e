// Power cuts through the instrument with the write cache modelled: `instrument power-cut` on an
// instrument that is off, and `[power] cut_at = N` in the middle of a program's writes. What was
// not flushed is lost, what was flushed stays, and the next boot is a cold boot after power loss.
#include "support/instrument_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;
namespace fs = std::filesystem;

namespace {

std::string Text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

RunResult PowerCut(const Instrument& box) {
    return RunHost(
        {(BinDir() / "instrument").string(), "--root", box.Root().string(), "power-cut"});
}

// A box with the probe and a file it had before the run (durable: nothing recorded it).
void Prepare(Instrument& box, const std::string& power) {
    box.Configure(power);
    box.Install("probe", "Windows/probe.exe");
    std::ofstream(box.Host("ROMDisk2/kept.txt")) << "old";
}

// The next program's boot is a cold one after the power loss.
void ExpectColdBootNext(Instrument& box) {
    const std::size_t boots = box.Entries("boot").size();
    ASSERT_EQ(box.Run("\\Windows\\probe.exe", {"status"}).exitCode, 0);
    const auto after = box.Entries("boot");
    ASSERT_EQ(after.size(), boots + 1);
    EXPECT_EQ(after.back().value("after", ""), "power loss");
}

TEST(PowerCut, LosesWhatWasNotFlushedAndKeepsWhatWas) {
    Instrument box;
    Prepare(box, "[power]\nmodel = true\n");
    const std::vector<std::vector<std::string>> runs = {
        {"write", "\\ROMDisk2\\kept.txt new"},
        {"write", "\\ROMDisk2\\fresh.txt unflushed"},
        {"write-durable", "\\Windows\\durable.txt flushed"},
        {"write", "\\Temp\\ram.txt RAM"},
    };
    for (const auto& run : runs) {
        ASSERT_EQ(box.Run("\\Windows\\probe.exe", run).exitCode, 0) << run[1];
    }
    ASSERT_EQ(Text(box.Host("ROMDisk2/kept.txt")), "new");
    ASSERT_TRUE(fs::exists(box.Host("ROMDisk2/fresh.txt")));

    const RunResult cut = PowerCut(box);
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    EXPECT_EQ(Text(box.Host("ROMDisk2/kept.txt")), "old");
    EXPECT_FALSE(fs::exists(box.Host("ROMDisk2/fresh.txt")));
    EXPECT_EQ(Text(box.Host("Windows/durable.txt")), "flushed");
    const auto cuts = box.Entries("power_cut");
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].value("by", ""), "operator");
    const auto lost = box.Entries("power_lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_GE(lost[0].value("files_restored", -1), 1) << lost[0].dump();
    EXPECT_EQ(lost[0].value("names_undone", -1), 1) << lost[0].dump();

    ExpectColdBootNext(box);
    EXPECT_FALSE(fs::exists(box.Host("Temp/ram.txt")));
    EXPECT_EQ(Text(box.Host("ROMDisk2/kept.txt")), "old");
}

// Without the model a cut loses nothing: the write cache is not modelled.
TEST(PowerCut, WithoutTheModelKeepsEveryWrite) {
    Instrument box;
    Prepare(box, "");
    ASSERT_EQ(box.Run("\\Windows\\probe.exe", {"write", "\\ROMDisk2\\kept.txt new"}).exitCode, 0);
    ASSERT_EQ(PowerCut(box).exitCode, 0);
    EXPECT_EQ(Text(box.Host("ROMDisk2/kept.txt")), "new");
    ExpectColdBootNext(box);
}

// [power] cut_at = N: the power goes at the N-th durability event of the run, the program ends
// there, and nothing it had not flushed survives, whichever event it was.
struct CutPoint {
    const char* name;
    const char* file; // under \ROMDisk2: kept.txt was there before the run
    int at;
    const char* event;
};

class CutAtTest : public ::testing::TestWithParam<CutPoint> {};

TEST_P(CutAtTest, EndsTheRunAtThatEventAndLosesTheUnflushed) {
    const CutPoint& p = GetParam();
    Instrument box;
    Prepare(box, "[power]\ncut_at = " + std::to_string(p.at) + "\n");
    const std::string file = p.file;
    const RunResult run =
        box.Run("\\Windows\\probe.exe", {"write", "\\ROMDisk2\\" + file + " new"});

    const auto cuts = box.Entries("power_cut");
    ASSERT_EQ(cuts.size(), 1u) << run.out << run.err;
    EXPECT_EQ(cuts[0].value("n", 0), p.at);
    EXPECT_EQ(cuts[0].value("event", ""), p.event);
    EXPECT_EQ(cuts[0].value("path", ""), "\\ROMDisk2\\" + file);
    ASSERT_EQ(box.Entries("power_lost").size(), 1u);
    // The program did not finish: the power went before it could say so.
    EXPECT_EQ(run.out.find("ok\n"), std::string::npos) << run.out;
    EXPECT_EQ(Text(box.Host("ROMDisk2/kept.txt")), "old");
    EXPECT_EQ(fs::exists(box.Host("ROMDisk2/" + file)), file == "kept.txt");
    ExpectColdBootNext(box);
    // The cut is made once: the next run's writes stay.
    ASSERT_EQ(box.Run("\\Windows\\probe.exe", {"write", "\\ROMDisk2\\kept.txt again"}).exitCode, 0);
    EXPECT_EQ(Text(box.Host("ROMDisk2/kept.txt")), "again");
    EXPECT_EQ(box.Entries("power_cut").size(), 1u);
}

const CutPoint kCutPoints[] = {
    {"AtTheTruncation", "kept.txt", 1, "write"},
    {"AtTheWrite", "kept.txt", 2, "write"},
    {"AtTheCreate", "fresh.txt", 1, "create"},
    {"AtTheWriteOfANewFile", "fresh.txt", 2, "write"},
};

INSTANTIATE_TEST_SUITE_P(Events, CutAtTest, ::testing::ValuesIn(kCutPoints),
                         [](const ::testing::TestParamInfo<CutPoint>& point) {
                             return std::string(point.param.name);
                         });

// The registry's store follows the write cache's rule: a change is durable once the state
// folder is flushed after the store's file was renamed into place. A cut at the change's event
// (the rename made, the folder not yet flushed) puts the value back; a cut after the call
// returned keeps it.
struct RegistryCut {
    const char* name;
    const char* power; // [power] of the run that changes the value
    bool operatorCut;  // `instrument power-cut` once the run has ended
    const char* after; // the value after the cut
};

class RegistryCutTest : public ::testing::TestWithParam<RegistryCut> {};

TEST_P(RegistryCutTest, KeepsWhatTheStoreMadeDurable) {
    const RegistryCut& p = GetParam();
    Instrument box;
    box.Install("probe", "Windows/probe.exe");
    const std::vector<std::string> get = {"reg-get", "Software\\Probe Value"};
    ASSERT_EQ(box.Run("\\Windows\\probe.exe", {"reg-set", "Software\\Probe Value old"}).out,
              "ok\n");
    box.Configure(p.power);
    const RunResult set = box.Run("\\Windows\\probe.exe", {"reg-set", "Software\\Probe Value new"});
    if (p.operatorCut) {
        ASSERT_EQ(set.out, "ok\n") << set.err;
        ASSERT_EQ(PowerCut(box).exitCode, 0);
    } else {
        const auto cuts = box.Entries("power_cut");
        ASSERT_EQ(cuts.size(), 1u) << set.out << set.err;
        EXPECT_EQ(cuts[0].value("event", ""), "registry");
        EXPECT_EQ(cuts[0].value("path", ""), "HKEY_LOCAL_MACHINE\\Software\\Probe");
        EXPECT_EQ(set.out, "") << "the program ended at the cut";
    }
    ASSERT_EQ(box.Entries("power_lost").size(), 1u);
    EXPECT_EQ(box.Run("\\Windows\\probe.exe", get).out, std::string(p.after) + "\n");
}

const RegistryCut kRegistryCuts[] = {
    {"AtTheChangesEvent", "[power]\ncut_at = 1\n", false, "old"},
    {"AfterTheCallReturned", "[power]\nmodel = true\n", true, "new"},
};

INSTANTIATE_TEST_SUITE_P(Registry, RegistryCutTest, ::testing::ValuesIn(kRegistryCuts),
                         [](const ::testing::TestParamInfo<RegistryCut>& cut) {
                             return std::string(cut.param.name);
                         });

// A cut while the firmware writer erases the boot loader's flash: the write stops there, as a
// flash's does. The old image is erased and no new one lands after the power went.
TEST(PowerCut, StopsTheFlashWriteWhereItIs) {
    // The operator cuts the power during the erase, in real time.
    Instrument box{testing_support::Clock::Real};
    box.Install("imageprobe", "Windows/imageprobe.exe");
    box.Install("gioupbin.dll", "Windows/gioupbin.dll");
    // Erasing takes 3 s: the cut, 1 s after the probe put its image file down, comes in it.
    box.Configure("[power]\nmodel = true\n[driver.\"gioupbin.dll\"]\nphase_ms = 3000\n");
    fs::create_directories(box.Host(".instrument/flash"));
    std::ofstream(box.Host(".instrument/flash/bootloader.bin")) << "old!";
    RunResult run;
    std::thread program([&] { run = box.Run("\\Windows\\imageprobe.exe", {"boot"}); });
    for (int i = 0; i < 600 && !fs::exists(box.Host("Temp/SetupKVR/eboot.bin")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RunResult cut = PowerCut(box);
    program.join();
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    EXPECT_EQ(run.out.find("written 1"), std::string::npos) << run.out;
    EXPECT_EQ(Text(box.Host(".instrument/flash/bootloader.bin")), "");
    EXPECT_FALSE(fs::exists(box.Host(".instrument/flash/bootloader.bin.new")));
    for (const auto& write : box.Entries("image_write")) {
        EXPECT_FALSE(write.value("result", true)) << write.dump();
    }
}

} // namespace
