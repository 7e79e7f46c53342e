// Instrument time: the behaviours that depend on time give the same outcomes whether the clock
// is real or skips idle waits, and a program that waits for ever is reported, not waited for.
#include "instrument/link/instrument_clock.h"
#include "support/instrument_fixture.h"
#include "support/journal_watch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;

namespace {

const char* kModes[] = {"real", "skip-idle"};

// The words before the slots of the clock the last run made (its file stays in the state
// folder); magic 0 when there is none.
ce_clock::ClockData ClockHead(const Instrument& box) {
    std::ifstream in(box.Root() / ".instrument" / "clock", std::ios::binary);
    ce_clock::ClockData head{};
    if (!in.read(reinterpret_cast<char*>(&head), offsetof(ce_clock::ClockData, slots))) {
        head.magic = 0;
    }
    return head;
}

// The mode of that clock, -1 for none.
int ClockFileMode(const Instrument& box) {
    const ce_clock::ClockData head = ClockHead(box);
    return head.magic == 0 ? -1 : static_cast<int>(head.mode);
}

TEST(ClockCommandLine, ClockSetsTheModeOfOneRunOverTheConfiguration) {
    struct Case {
        const char* configured;
        std::vector<std::string> flag;
        int exitCode;
        int mode;          // of the clock the run made; -1: no run
        const char* error; // on stderr
    };
    const int real = static_cast<int>(ce_clock::Mode::Real);
    const int skip = static_cast<int>(ce_clock::Mode::SkipIdle);
    const Case cases[] = {
        {"real", {}, 3, real, ""},
        {"skip-idle", {}, 3, skip, ""},
        {"real", {"--clock", "skip-idle"}, 3, skip, ""},
        {"skip-idle", {"--clock", "real"}, 3, real, ""},
        {"real", {"--clock", "fast"}, 2, -1, "--clock takes real or skip-idle, not 'fast'"},
        {"real", {"--clock", ""}, 2, -1, "--clock takes real or skip-idle, not ''"},
        // The program's path is taken for the flag's value: no program is left to run.
        {"real", {"--clock"}, 2, -1, "run needs \"CE PATH\""},
    };
    for (const Case& c : cases) {
        std::string label = c.configured;
        for (const std::string& word : c.flag) {
            label += " " + word;
        }
        SCOPED_TRACE(label);
        Instrument box;
        box.Install("sampleprog", "Windows/quick.exe");
        std::ofstream(box.Host("Windows/quick.toml")) << "exit = 3\n";
        box.Configure(std::string("[clock]\nmode = \"") + c.configured + "\"\n");
        std::vector<std::string> argv = {(BinDir() / "instrument").string(), "--root",
                                         box.Root().string(), "run"};
        argv.insert(argv.end(), c.flag.begin(), c.flag.end());
        argv.push_back("\\Windows\\quick.exe");
        RunResult r = RunHost(argv, {"INSTRUMENT_FRONTEND=headless"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(ClockFileMode(box), c.mode);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

TEST(ClockDeadlock, AProgramThatWaitsForEverIsReportedByNameAndTheRunEnds) {
    Instrument box;
    box.Install("sampleprog", "Windows/stuck.exe");
    std::ofstream(box.Host("Windows/stuck.toml")) << "wait_forever = true\n";
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunHost({(BinDir() / "instrument").string(), "--root", box.Root().string(), "run",
                           "--clock", "skip-idle", "\\Windows\\stuck.exe"},
                          {"INSTRUMENT_FRONTEND=headless"}, 60);
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_LT(wall, std::chrono::seconds(10));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("deadlock"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\Windows\\stuck.exe: WaitForSingleObject on an event"),
              std::string::npos)
        << r.err;

    auto deadlocks = box.Entries("deadlock");
    ASSERT_EQ(deadlocks.size(), 1u);
    ASSERT_EQ(deadlocks[0]["waits"].size(), 1u);
    EXPECT_EQ(deadlocks[0]["waits"][0]["waits_on"],
              "\\Windows\\stuck.exe: WaitForSingleObject on an event");
    auto ended = box.Entries("program_terminate");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["exit_code"], 0xC0000194u);
}

TEST(ClockDeadlock, AProgramWaitingForAnotherThatSleepsIsNoDeadlock) {
    // The parent waits on a child that sleeps: every thread waits, yet one has a deadline;
    // time moves on to it and both end, with no report.
    Instrument box;
    box.Install("probe", "Windows/probe.exe");
    box.Install("sampleprog", "Windows/sleeper.exe");
    std::ofstream(box.Host("Windows/sleeper.toml")) << "duration_ms = 3000\nexit = 5\n";
    box.Configure("[clock]\nmode = \"skip-idle\"\n");
    RunResult r = box.Run("\\Windows\\probe.exe", {"spawn", "\\Windows\\sleeper.exe|"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "wait 0 exit 5 got 1\n");
    EXPECT_TRUE(box.Entries("deadlock").empty()) << r.err;
}

TEST(ClockSerial, AReadTimeOutWithNobodyAtTheLineIsSkipped) {
    Instrument box;
    box.Install("serialprobe", "Windows/serialprobe.exe");
    box.Configure("[clock]\nmode = \"skip-idle\"\n");
    RunResult r = box.Run("\\Windows\\serialprobe.exe", {"timeouts", "$device\\COM1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "read bytes=0 after 300 ms\n");
    // The program saw 300 ms pass; the instrument skipped most of them.
    EXPECT_GE(ClockHead(box).skipMs, 200u);
}

TEST(ClockJournalWatch, TimeSkipsNoEntryALiveWatcherHasNotActedOn) {
    enum class Watcher { None, Acting, Behind, Gone };
    struct Case {
        const char* name;
        Watcher watcher;
        bool skips;
    };
    const Case cases[] = {
        {"no watcher", Watcher::None, true},
        {"a watcher that acts on every entry", Watcher::Acting, true},
        {"a watcher that acts on none", Watcher::Behind, false},
        {"a watcher whose process is gone", Watcher::Gone, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instrument box;
        box.Install("sampleprog", "Windows/sleeper.exe");
        std::ofstream(box.Host("Windows/sleeper.toml")) << "duration_ms = 1000\nexit = 5\n";
        box.Configure("[clock]\nmode = \"skip-idle\"\n");
        std::optional<testing_support::JournalWatch> watch;
        if (c.watcher == Watcher::Acting || c.watcher == Watcher::Behind) {
            watch.emplace(box.Root());
            ASSERT_TRUE(watch->On());
        } else if (c.watcher == Watcher::Gone) {
            const pid_t gone = fork();
            if (gone == 0) {
                _exit(0);
            }
            ASSERT_GT(gone, 0);
            ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
            ASSERT_TRUE(instrument::WriteJournalWatch(box.Host(".instrument"), gone, 0));
        }
        std::atomic<bool> done{false};
        std::thread acting([&] {
            while (c.watcher == Watcher::Acting && !done) {
                watch->Next();
                watch->Acted();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        RunResult r = box.Run("\\Windows\\sleeper.exe");
        done = true;
        acting.join();
        EXPECT_EQ(r.exitCode, 5) << r.err;
        if (c.skips) {
            EXPECT_GE(ClockHead(box).skipMs, 500u);
        } else {
            EXPECT_EQ(ClockHead(box).skipMs, 0u);
        }
    }
}

// One timing-dependent behaviour: what it puts on a fresh instrument, and the program it runs.
struct TimedCase {
    const char* name;
    // The package given: work/Setup.exe; the OS image's is beside it as Os.exe.
    std::function<void(Instrument&, const std::filesystem::path& package)> put;
    std::string cePath;
    std::vector<std::string> args;
    const char* out; // what the program prints, when it prints anything
    const char* config = "";
};

class ClockModesTest : public ::testing::Test {
  protected:
    // An update file whose table holds only the stage-9 version text: a whole launcher run
    // that ends in the dialog's 1 s finish and close timers.
    void SetUp() override {
        work = std::filesystem::path(Instrument().Root().string() + "-clock-package");
        std::filesystem::create_directories(work);
        std::ofstream(work / "version.txt", std::ios::binary)
            << "SetupMain=3.55\r\nBootloader=2-0.01_02\r\nOS=2-1.02EN_07\r\n";
        std::ofstream(work / "manifest.toml")
            << "[[entry]]\ntype = 10\nstage = 9\norder = 0\nfile = \"version.txt\"\n";
        RunResult r = testing_support::BuildPackage((work / "manifest.toml").string(),
                                                    (work / "Setup.exe").string());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // An OS image written through the virtual file disk, which the launcher waits 3 s to
        // be mounted.
        std::ofstream(work / "os.toml")
            << "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfile = \"@packfolder\"\n"
            << "[[entry]]\ntype = 22\nstage = 0\norder = 1\n"
            << "files = { '\\Temp\\SetupKVR\\gioupbin.dll' = \"@gioupbin.dll\" }\n"
            << "[[os_image]]\ntype = 5\nstage = 0\norder = 2\nimage = \"@nk.bin\"\n";
        r = testing_support::BuildPackage((work / "os.toml").string(), (work / "Os.exe").string());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void TearDown() override { std::filesystem::remove_all(work); }

    std::filesystem::path work;
};

void PutPackage(Instrument& box, const std::filesystem::path& package, const std::string& at) {
    std::filesystem::create_directories(box.Host(at).parent_path());
    std::filesystem::copy_file(package, box.Host(at));
}

TEST_F(ClockModesTest, TimedBehavioursEndAlikeInRealAndSkippingTime) {
    const TimedCase cases[] = {
        // The launcher's 1 s finish timer, then its close timer and the restart.
        {"finish timer",
         [](Instrument& box, const std::filesystem::path& p) {
             PutPackage(box, p, "ROMDisk/Setup.exe");
         },
         "\\ROMDisk\\Setup.exe",
         {"/L9"},
         nullptr},
        // From the storage card: the 5 s hand-over window of staging, then the staged copy.
        {"hand-over",
         [](Instrument& box, const std::filesystem::path& p) {
             PutPackage(box, p, "Storage Card/Setup.exe");
         },
         "\\Storage Card\\Setup.exe",
         {"/L9"},
         nullptr},
        // A put into a full status queue waits its 500 ms and gives up.
        {"status queue full",
         [](Instrument& box, const std::filesystem::path&) {
             box.Install("queueprobe", "Windows/queueprobe.exe");
         },
         "\\Windows\\queueprobe.exe",
         {"full", "SETUPMRLTALL_CMNMEM"},
         "child exit 31\nput 0 after about 500 ms\nin order 31\n"},
        // A serial read with nobody at the line's far end ends at its total time-out.
        {"serial time-out",
         [](Instrument& box, const std::filesystem::path&) {
             box.Install("serialprobe", "Windows/serialprobe.exe");
         },
         "\\Windows\\serialprobe.exe",
         {"timeouts", "$device\\COM1"},
         "read bytes=0 after 300 ms\n"},
        // The mount wait before an OS image is written, and the firmware writer's phases.
        {"mount wait",
         [](Instrument& box, const std::filesystem::path& p) {
             PutPackage(box, p.parent_path() / "Os.exe", "ROMDisk/Setup.exe");
         },
         "\\ROMDisk\\Setup.exe",
         {},
         nullptr,
         "[driver.\"gioupbin.dll\"]\nphase_ms = 30\nos_phase_ms = 200\n"},
    };
    for (const TimedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RunResult> results;
        std::vector<std::filesystem::path> journals;
        for (const char* mode : kModes) {
            Instrument box;
            box.Configure(std::string(c.config) + "\n[clock]\nmode = \"" + mode + "\"\n");
            c.put(box, work / "Setup.exe");
            results.push_back(box.Run(c.cePath, c.args, {}, 90));
            journals.push_back(work / (std::string(mode) + ".jsonl"));
            std::filesystem::copy_file(box.Root() / ".instrument" / "journal.jsonl",
                                       journals.back(),
                                       std::filesystem::copy_options::overwrite_existing);
            EXPECT_TRUE(box.Entries("deadlock").empty()) << mode;
        }
        EXPECT_EQ(results[0].exitCode, results[1].exitCode) << results[1].err;
        EXPECT_EQ(results[0].out, results[1].out);
        if (c.out != nullptr) {
            EXPECT_EQ(results[1].out, c.out);
        }
        RunResult diff = RunHost({"/usr/bin/python3", SETUP_SOURCE_DIR "/scripts/journal-diff.py",
                                  journals[0].string(), journals[1].string()});
        EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
    }
}

} // namespace
