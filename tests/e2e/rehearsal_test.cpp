// The sample update package rehearsed from the storage card of a fresh instrument: staging,
// stages 0 and 1, the reset asked for by the stage-1 setup program, the relaunch at stage 2
// and the end that the last setup program chose; faults of the package's programs; and
// launchers killed part way, after which a new start from the storage card completes.
#include "instrument/link/config.h"
#include "support/instrument_fixture.h"
#include "support/journal_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;

namespace {

namespace fs = std::filesystem;
using instrument::Json;

constexpr const char* kStaged = "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe";
constexpr const char* kSetupProgram = "\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe";
constexpr int kRunLimitSeconds = 240;

struct Step {
    std::string what;
    std::function<bool(const Json&)> matches;
};

Step Entry(const std::string& what, const std::string& kind,
           std::function<bool(const Json&)> more = {}) {
    return {what, [kind, more](const Json& e) {
                return e.value("kind", "") == kind && (!more || more(e));
            }};
}

Step Start(const std::string& path, const std::string& commandLine) {
    return Entry(
        "start of " + path + " '" + commandLine + "'", "program_start", [=](const Json& e) {
            return e.value("path", "") == path && e.value("command_line", "") == commandLine;
        });
}

Step Log(const std::string& text) {
    return Entry("log '" + text + "'", "log",
                 [=](const Json& e) { return e.value("text", "") == text; });
}

Step Restart(int value) {
    return Entry("restart " + std::to_string(value), "restart",
                 [=](const Json& e) { return e.value("value", -1) == value; });
}

// The journal's programs, device requests, restarts and dialog ends, for a failed test.
void PrintJournal(const Instrument& box) {
    for (const Json& e : box.Journal()) {
        const std::string kind = e.value("kind", "");
        if (kind.rfind("program_", 0) == 0 || kind.rfind("re", 0) == 0 || kind == "dialog_end" ||
            kind == "device_request") {
            std::printf("%s\n", e.dump().c_str());
        }
    }
}

class RehearsalTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        package = new fs::path(fs::temp_directory_path() /
                               ("rehearsal-" + std::to_string(getpid()) + "-Setup.exe"));
        RunResult r = testing_support::BuildSamplePackage(*package);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        fs::remove(*package);
        delete package;
        package = nullptr;
    }

    void SetUp() override { fs::copy_file(*package, box.Host("Storage Card/Setup.exe")); }
    void TearDown() override {
        if (HasFailure()) {
            PrintJournal(box);
        }
    }

    // Settings of the package's programs, by program name.
    void Samples(const std::string& toml) {
        std::ofstream(box.Host("ROMDisk/samples.toml")) << toml;
    }

    RunResult Rehearse() {
        RunResult r = box.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds);
        EXPECT_EQ(r.err.find("[killed after time-out]"), std::string::npos) << r.err;
        return r;
    }

    // Walks the journal: every step must match an entry after the one before it. Returns the
    // matched entries.
    std::vector<Json> InOrder(const std::vector<Step>& steps) {
        std::vector<Json> journal = box.Journal();
        std::vector<Json> matched;
        std::size_t at = 0;
        for (const Step& step : steps) {
            while (at < journal.size() && !step.matches(journal[at])) {
                ++at;
            }
            if (at == journal.size()) {
                ADD_FAILURE() << "journal lacks, in order: " << step.what;
                return matched;
            }
            matched.push_back(journal[at++]);
        }
        return matched;
    }

    int Count(const Step& step) {
        int n = 0;
        for (const Json& e : box.Journal()) {
            n += step.matches(e) ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> LogOf(int pid) {
        std::vector<std::string> texts;
        for (const Json& e : box.Entries("log")) {
            if (e.value("pid", 0) == pid) {
                texts.push_back(e.value("text", ""));
            }
        }
        return texts;
    }

    static fs::path* package;
    Instrument box;
};

fs::path* RehearsalTest::package = nullptr;

TEST_F(RehearsalTest, WholeUpdateAcrossTheResetBetweenItsStages) {
    // The run's exit code is the relaunched launcher's, which the final restart may end after
    // its dialog closed: the journal tells the outcome.
    RunResult run = Rehearse();
    // The run's report tells the launcher that the reset ended from one that failed.
    EXPECT_NE(run.err.find(std::string(kStaged) + "           /NOCONFIRM                    "
                                                  "ended by reset\n"),
              std::string::npos)
        << run.err;
    const std::string child = "/child /ntfrst /nomkver";
    std::vector<Json> m = InOrder({
        Start("\\Storage Card\\Setup.exe", ""),
        Log("Preparing..."),
        Entry("the staging copy", "file_copy",
              [](const Json& e) {
                  return e.value("from", "") == "\\Storage Card\\Setup.exe" &&
                         e.value("to", "") == kStaged && e.value("result", false);
              }),
        Start(kStaged, " /NOCONFIRM"),
        Start("\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe", ""),
        Start(kSetupProgram, child),
        Entry("relaunch registration", "relaunch_registration",
              [](const Json& e) {
                  return e.value("path", "") == kStaged &&
                         e.value("command_line", "") == " /NOCONFIRM /l2";
              }),
        Log("SUCCESS\r\n"),
        Restart(1),
        Entry("relaunch", "relaunch",
              [](const Json& e) { return e.value("command_line", "") == " /NOCONFIRM /l2"; }),
        Start(kStaged, " /NOCONFIRM /l2"),
        Start(kSetupProgram, child),
        Start(kSetupProgram, child),
        Start(kSetupProgram, "/child_lc"),
        Start(kSetupProgram, "/restart-after-launcher"),
        Log("SUCCESS\r\n"),
        Entry("the relaunched launcher closing its dialog", "dialog_end"),
        Restart(1),
    });
    ASSERT_EQ(m.size(), 18u);
    const int first = m[3].value("pid", 0);
    const int second = m[10].value("pid", 0);
    // The stage-1 copy ran its one setup program and stopped after the registration: the
    // stage-2 programs ran only after the reset, in the relaunched launcher.
    EXPECT_EQ(m[2].value("pid", 0), m[0].value("pid", 0));
    EXPECT_EQ(m[5].value("owner", 0), first);
    for (int i : {11, 12, 13}) {
        EXPECT_EQ(m[i].value("owner", 0), second);
    }
    EXPECT_EQ(Count(Start(kSetupProgram, child)), 3);
    EXPECT_EQ(m[7].value("pid", 0), first);
    EXPECT_EQ(m[15].value("pid", 0), second);
    // The relaunched launcher shows its result, then closes instead of restarting: the last
    // setup program's helper restarts the instrument after it has gone.
    EXPECT_EQ(LogOf(second).back(), "SUCCESS\r\n");
    EXPECT_EQ(m[16].value("pid", 0), second);
    EXPECT_EQ(box.Entries("restart").size(), 2u);
    for (const char* file :
         {"Windows/packfolder.exe", "Windows/ChkKvrProd.exe", "ROMDisk2/PROGRAM/Sample/stage1.txt",
          "ROMDisk2/PROGRAM/Sample/stage2-1.txt", "ROMDisk2/PROGRAM/Sample/stage2-2.txt",
          "ROMDisk2/PROGRAM/Sample/stage2-3.txt"}) {
        EXPECT_TRUE(fs::exists(box.Host(file))) << file;
    }
    // The registration was used by the reset and nothing is left for a later one.
    EXPECT_FALSE(fs::exists(box.Host(".instrument/relaunch.json")));

    RunResult summary =
        RunHost({(BinDir() / "instrument").string(), "--root", box.Root().string(), "summary"});
    EXPECT_EQ(summary.exitCode, 0) << summary.out;
    for (const char* line :
         {"launcher runs: 3\n", "staged the update onto the internal disk",
          "from stage 0: SUCCESS, relaunch registered; restart 1", "from stage 2: SUCCESS; closed",
          "restarts: 2\n", "result: SUCCESS\n"}) {
        EXPECT_NE(summary.out.find(line), std::string::npos) << line << "\n" << summary.out;
    }
}

TEST_F(RehearsalTest, WithoutAskedResetStageTwoFollowsInTheSameRun) {
    Samples("[stage1-setup]\nset_events = []\n");
    Rehearse();
    EXPECT_EQ(Count(Entry("relaunch registration", "relaunch_registration")), 0);
    std::vector<Json> m = InOrder({
        Start(kStaged, " /NOCONFIRM"),
        Start(kSetupProgram, "/child /ntfrst /nomkver"),
        Start(kSetupProgram, "/child /ntfrst /nomkver"),
        Start(kSetupProgram, "/child /ntfrst /nomkver"),
        Start(kSetupProgram, "/child_lc"),
        Log("SUCCESS\r\n"),
        Restart(1),
    });
    ASSERT_EQ(m.size(), 7u);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(m[i].value("owner", 0), m[0].value("pid", 0));
    }
    EXPECT_EQ(Count(Start(kStaged, " /NOCONFIRM /l2")), 0);
    EXPECT_EQ(box.Entries("restart").size(), 1u);
}

// Every exit code but 0 of the product check stops the update, also those whose low 8 bits
// are 0.
class FailingProductCheckTest : public RehearsalTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailingProductCheckTest, StopsTheUpdate) {
    Samples("[ChkKvrProd]\nexit = " + std::to_string(GetParam()) + "\n");
    Rehearse();
    std::vector<Json> m = InOrder({
        Start(kStaged, " /NOCONFIRM"),
        Log("Checking Product..."),
        Log("End\r\n"),
        Log("ERROR\r\n"),
        Entry("the operator's OK", "press"),
    });
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(Count(Start(kSetupProgram, "/child /ntfrst /nomkver")), 0);
    EXPECT_TRUE(box.Entries("relaunch_registration").empty());
    // The operator's OK after the failure restarts the instrument, which starts nothing.
    EXPECT_EQ(box.Entries("restart").size(), 1u);
    EXPECT_TRUE(box.Entries("relaunch").empty());
    // The tools of stage 0 stay installed; nothing of the later stages is.
    EXPECT_TRUE(fs::exists(box.Host("Windows/ChkKvrProd.exe")));
    EXPECT_FALSE(fs::exists(box.Host("ROMDisk2/PROGRAM/Sample")));
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, FailingProductCheckTest, ::testing::Values(1, 256),
                         [](const ::testing::TestParamInfo<int>& testCase) {
                             return "Exit" + std::to_string(testCase.param);
                         });

TEST_F(RehearsalTest, SystemAreaTooSmallFailsAfterFiveChecks) {
    // Exactly 65 MiB is not enough: the free space must exceed it.
    std::string config = instrument::DefaultConfigText();
    const std::string romDisk2 = "path = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 134217728";
    ASSERT_NE(config.find(romDisk2), std::string::npos);
    config.replace(config.find(romDisk2), romDisk2.size(),
                   "path = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 68157440");
    box.Configure(config);
    // The whole default text sets the real clock; the five checks' waits need no real time.
    box.Configure("[clock]\nmode = \"skip-idle\"\n");
    Rehearse();
    std::vector<Json> m = InOrder({
        Start(kStaged, " /NOCONFIRM"),
        Log("Setup for Installer..."),
        Log("ERROR: Not enough space on the system area"),
    });
    ASSERT_EQ(m.size(), 3u);
    // The failing step's own text is the last line: no "ERROR" line follows.
    EXPECT_EQ(LogOf(m[0].value("pid", 0)).back(), "ERROR: Not enough space on the system area");
    const auto waited = m[2].value("ms", 0) - m[1].value("ms", 0);
    EXPECT_GE(waited, 4500);
    EXPECT_LT(waited, 20000);
    EXPECT_FALSE(fs::exists(box.Host("Windows/packfolder.exe")));
}

TEST_F(RehearsalTest, SecondStartWhileTheStagedCopyRunsLeavesTheUpdateAlone) {
    // The product check keeps the staged copy busy while the operator starts the update again.
    Samples("[ChkKvrProd]\nduration_ms = 4000\n");
    // Time skipping idle waits stays held from the entry the second start waits for, so that
    // the product check's run is still going on when it comes.
    testing_support::JournalWatch watch(box.Root());
    EXPECT_TRUE(watch.On());
    std::thread first([this] { Rehearse(); });
    // The second start comes once the first staging launcher has closed (two staging
    // launchers at once share their status channel) and while the product check runs.
    bool checking = false;
    bool checkStarted = false;
    bool stagingEnded = false;
    for (int i = 0; i < 3000 && !checking; ++i) {
        for (const Json& e : watch.Next()) {
            checkStarted = checkStarted ||
                           (e.value("kind", "") == "program_start" &&
                            e.value("path", "") == "\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe");
            stagingEnded = stagingEnded || e.value("kind", "") == "dialog_end";
        }
        checking = checkStarted && stagingEnded;
        if (!checking) {
            watch.Acted();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (checking) {
        box.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds);
    }
    watch.Stop();
    first.join();
    ASSERT_TRUE(checking);
    std::vector<Json> starts;
    for (const Json& e : box.Entries("program_start")) {
        if (e.value("path", "") == "\\Storage Card\\Setup.exe") {
            starts.push_back(e);
        }
    }
    ASSERT_EQ(starts.size(), 2u);
    // The second launcher says why it stops, and its OK only closes it.
    const int second = starts[1].value("pid", 0);
    EXPECT_EQ(LogOf(second),
              (std::vector<std::string>{"Preparing...", "End\r\n",
                                        "ERROR: The update is already running\r\n"}));
    int closed = 0;
    for (const Json& e : box.Entries("dialog_end")) {
        closed += e.value("pid", 0) == second ? 1 : 0;
    }
    EXPECT_EQ(closed, 1);
    // The first update went on to its end, across its reset, as if it had been alone.
    std::vector<Json> m = InOrder({
        Start(kStaged, " /NOCONFIRM"),
        Start("\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe", ""),
        Start(kSetupProgram, "/child /ntfrst /nomkver"),
        Log("SUCCESS\r\n"),
        Restart(1),
        Start(kStaged, " /NOCONFIRM /l2"),
        Start(kSetupProgram, "/restart-after-launcher"),
        Log("SUCCESS\r\n"),
        Restart(1),
    });
    EXPECT_EQ(m.size(), 9u);
    EXPECT_EQ(box.Entries("restart").size(), 2u);
    EXPECT_EQ(Count(Log("ERROR: Unexpected\r\n")), 0);
}

// ---- Kill tests ----

// Everything that an update leaves on the instrument: the files (outside the instrument's
// own journal and locks) with their contents, the registry and the relaunch record.
std::map<std::string, std::string> FinalState(const Instrument& box) {
    std::map<std::string, std::string> state;
    for (const auto& e : fs::recursive_directory_iterator(box.Root())) {
        const std::string relative = fs::relative(e.path(), box.Root()).string();
        if (relative.rfind(".instrument", 0) == 0) {
            continue;
        }
        if (e.is_directory()) {
            state[relative + "/"] = "";
        } else if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            state[relative] = std::to_string(bytes.str().size()) + ":" +
                              std::to_string(std::hash<std::string>{}(bytes.str()));
        }
    }
    for (const char* file : {".instrument/registry.json", ".instrument/relaunch.json"}) {
        std::ifstream in(box.Host(file), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        state[file] = in ? bytes.str() : "(none)";
    }
    return state;
}

// The state an undisturbed rehearsal of the package leaves: rehearsed once for all the kill and
// power-loss cases (each runs in a process of its own) and kept beside the programs.
std::map<std::string, std::string> UndisturbedState(const fs::path& package) {
    const fs::path folder =
        testing_support::SharedSampleFolder("undisturbed-state", [&](const fs::path& into) {
            Instrument box;
            fs::copy_file(package, box.Host("Storage Card/Setup.exe"));
            RunResult r = box.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds);
            if (r.exitCode != 0) {
                ADD_FAILURE() << "the undisturbed rehearsal failed: " << r.err;
                return false;
            }
            std::ofstream(into / "state.json") << Json(FinalState(box)).dump();
            return true;
        });
    if (folder.empty()) {
        ADD_FAILURE() << "no undisturbed state";
        return {};
    }
    std::ifstream in(folder / "state.json");
    return Json::parse(in).get<std::map<std::string, std::string>>();
}

// The host parent of a process, 0 when it is gone.
int ParentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent;
}

// The host process of the instrument that serves the root now (its run marker holds it), 0
// when none does.
int InstrumentPid(const Instrument& box) {
    std::ifstream in(box.Host(".instrument/running"));
    int pid = 0;
    in >> pid;
    return pid;
}

struct KillPoint {
    const char* name;
    // The entry at which a launcher is killed: the one the entry names (its pid, else the
    // launcher started last), or with killOwner the owner of the program the entry starts.
    std::function<bool(const Json&)> trigger;
    bool killOwner;
    // The step the entry begins waits (a program's duration, a timer): the kill lands before
    // the killed launcher logs its next step. A step of work alone may end first.
    bool waits;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
    *out << point.name;
}

std::function<bool(const Json&)> LogTrigger(const char* text) {
    return [text](const Json& e) {
        return e.value("kind", "") == "log" && e.value("text", "") == text;
    };
}

std::function<bool(const Json&)> StartTrigger(const char* path, const char* commandLine) {
    return [=](const Json& e) {
        return e.value("kind", "") == "program_start" && e.value("path", "") == path &&
               e.value("command_line", "") == commandLine;
    };
}

// Rehearses the package from the storage card of `fresh`, its check and stage-1 programs taking
// a little time so that each point lasts long enough to be hit, and kills the process that
// `whom` names as soon as the journal has the point's entry (whom gets the entry and the
// launcher started last). The journal is watched, so that time skips past no entry before the
// killer has seen it. Only the instrument or a program of it is killed: a pid read from the
// journal may belong to another process once its program has ended. Returns the run and the pid
// killed (0: the point was not reached).
std::pair<RunResult, int> RehearseAndKill(Instrument& fresh, const fs::path& package,
                                          const KillPoint& point,
                                          const std::function<int(const Json&, int)>& whom) {
    fs::copy_file(package, fresh.Host("Storage Card/Setup.exe"));
    std::ofstream(fresh.Host("ROMDisk/samples.toml"))
        << "[ChkKvrProd]\nduration_ms = 1500\n[stage1-setup]\nduration_ms = 1500\n";
    std::atomic<bool> done{false};
    std::atomic<int> killed{0};
    std::uint64_t hitSeq = 0;
    bool killedInstrument = false;
    testing_support::JournalWatch watch(fresh.Root());
    EXPECT_TRUE(watch.On());
    std::thread killer([&] {
        int lastLauncher = 0;
        std::optional<Json> hit; // the point's entry, once it came
        while (!done && killed == 0) {
            if (!hit) {
                for (const Json& e : watch.Next()) {
                    if (e.value("kind", "") == "program_start" &&
                        (e.value("path", "") == kStaged ||
                         e.value("path", "") == "\\Storage Card\\Setup.exe")) {
                        lastLauncher = e.value("pid", 0);
                    }
                    if (point.trigger(e)) {
                        hit = e;
                        break;
                    }
                }
            }
            // Time stays held from the point's entry until the kill.
            if (!hit) {
                watch.Acted();
            } else if (const int pid = whom(*hit, lastLauncher), instrument = InstrumentPid(fresh);
                       pid > 1 && (pid == instrument || ParentOf(pid) == instrument) &&
                       ::kill(pid, SIGKILL) == 0) {
                hitSeq = hit->value("seq", std::uint64_t{0});
                killedInstrument = pid == instrument;
                killed = pid;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        watch.Stop();
    });
    RunResult run = fresh.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds);
    done = true;
    killer.join();
    if (point.waits && killed != 0) {
        for (const Json& e : fresh.Entries("log")) {
            EXPECT_FALSE(e.value("seq", std::uint64_t{0}) > hitSeq &&
                         (killedInstrument || e.value("pid", 0) == killed))
                << "the kill landed after the point's step: " << e.dump();
        }
    }
    return {run, killed.load()};
}

const KillPoint kKillPoints[] = {
    {"Staging", LogTrigger("Preparing..."), false, true},
    {"InstallingTheUnpacker", LogTrigger("Setting tool..."), false, false},
    {"ProductCheckRunning", StartTrigger("\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe", ""), true,
     true},
    {"StageOneSetupRunning", StartTrigger(kSetupProgram, "/child /ntfrst /nomkver"), true, true},
    {"RelaunchRegistered",
     [](const Json& e) { return e.value("kind", "") == "relaunch_registration"; }, false, true},
};

class KillTest : public RehearsalTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KillTest, KilledLauncherThenStartedAgainCompletes) {
    const KillPoint& point = GetParam();
    const std::map<std::string, std::string> undisturbed = UndisturbedState(*package);
    ASSERT_FALSE(undisturbed.empty());

    Instrument fresh;
    const auto [lost, killed] =
        RehearseAndKill(fresh, *package, point, [&](const Json& e, int lastLauncher) {
            return point.killOwner ? e.value("owner", 0)
                                   : (e.contains("pid") ? e.value("pid", 0) : lastLauncher);
        });
    ASSERT_NE(killed, 0) << "the kill point was not reached";
    // Killed before its end, the launcher restarted nothing.
    EXPECT_TRUE(fresh.Entries("restart").empty());

    // The operator starts the update again from the storage card.
    fs::remove(fresh.Host("ROMDisk/samples.toml"));
    fresh.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds);
    int successes = 0;
    for (const Json& e : fresh.Entries("log")) {
        successes += e.value("text", "") == "SUCCESS\r\n" ? 1 : 0;
    }
    EXPECT_EQ(successes, 2);
    EXPECT_EQ(fresh.Entries("restart").size(), 2u);
    EXPECT_EQ(FinalState(fresh), undisturbed);
    if (HasFailure()) {
        PrintJournal(fresh);
    }
}

INSTANTIATE_TEST_SUITE_P(Points, KillTest, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& testCase) {
                             return std::string(testCase.param.name);
                         });

// ---- The instrument killed (its power lost) part way ----

// The host processes that run a program file of the instrument's root.
std::vector<int> ProgramsRunningFrom(const fs::path& root) {
    std::vector<int> pids;
    const std::string prefix = fs::canonical(root).string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ec;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string().rfind(prefix, 0) == 0) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

class PowerLossTest : public RehearsalTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(PowerLossTest, InstrumentKilledThenStartedAgainFromTheCardCompletes) {
    const KillPoint& point = GetParam();
    const std::map<std::string, std::string> undisturbed = UndisturbedState(*package);
    ASSERT_FALSE(undisturbed.empty());

    Instrument fresh;
    const auto [lost, killed] = RehearseAndKill(
        fresh, *package, point, [&](const Json&, int) { return InstrumentPid(fresh); });
    ASSERT_NE(killed, 0) << "the kill point was not reached";
    EXPECT_EQ(lost.exitCode, 128 + SIGKILL);
    EXPECT_EQ(lost.err.find("killed after time-out"), std::string::npos);
    // No program outlives its instrument.
    for (int i = 0; i < 100 && !ProgramsRunningFrom(fresh.Root()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ProgramsRunningFrom(fresh.Root()).empty());
    EXPECT_TRUE(fresh.Entries("restart").empty());

    fs::remove(fresh.Host("ROMDisk/samples.toml"));
    RunResult again = fresh.Run("\\Storage Card\\Setup.exe", {}, {}, kRunLimitSeconds);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    std::vector<Json> boots = fresh.Entries("boot");
    ASSERT_GE(boots.size(), 2u);
    EXPECT_FALSE(boots[0].contains("after"));
    EXPECT_EQ(boots[1].value("after", ""), "power loss");
    for (std::size_t i = 2; i < boots.size(); ++i) {
        EXPECT_FALSE(boots[i].contains("after")) << "boot " << i;
    }
    std::vector<std::string> logs = fresh.LogTexts();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "SUCCESS\r\n"), 2);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "ERROR: Unexpected\r\n"), 0);
    EXPECT_EQ(fresh.Entries("restart").size(), 2u);
    EXPECT_EQ(FinalState(fresh), undisturbed);
    EXPECT_TRUE(ProgramsRunningFrom(fresh.Root()).empty());
    RunResult summary =
        RunHost({(BinDir() / "instrument").string(), "--root", fresh.Root().string(), "summary"});
    EXPECT_NE(summary.out.find("boot after power loss\n"), std::string::npos) << summary.out;
    if (HasFailure()) {
        PrintJournal(fresh);
    }
}

// A cut between writing a temporary beside its target and renaming it leaves the temporary; the
// cold boot that follows removes every one of ours, wherever it lies, and nothing else.
TEST(ColdBootTest, RemovesTheTemporariesACutLeftAndNothingElse) {
    struct File {
        const char* path; // below the root
        bool removed;
    };
    const File kFiles[] = {
        {"Windows/.~copy.Ab12Cd", true},                  // the file copy's, on the system folder
        {"ROMDisk/Data/.~copy.x0Y9zZ", true},             // deeper, on another volume
        {"ROMDisk2/Temp/SetupKVR/App/~pf1a-3.tmp", true}, // the unpacker's
        {"Storage Card/~PF7.TMP", true},                  // its names carry no case
        {"Windows/.~copy.short", false},                  // not six characters: not a copy's
        {"Windows/.~copy.toolong1", false},
        {"ROMDisk/Data/~pf1a-3.old", false}, // a file the unpacker moved aside is no temporary
        {"ROMDisk/Data/notes.tmp", false},
        {"ROMDisk/Data/~pfnotes.txt", false},
        // A folder the unpacker made under a temporary name goes with all in it.
        {"ROMDisk/Data/~pf2b-4.tmp", true},
        {"ROMDisk/Data/~pfdata", false},
    };
    Instrument box;
    for (const File& f : kFiles) {
        fs::create_directories(box.Host(f.path).parent_path());
        std::ofstream(box.Host(f.path)) << "bytes";
    }
    // The unpacker's folder and another folder of such a name hold files and folders.
    for (const char* folder : {"ROMDisk/Data/~pf2b-4.tmp", "ROMDisk/Data/~pfdata"}) {
        fs::remove(box.Host(folder));
        fs::create_directories(box.Host(folder) / "App");
        std::ofstream(box.Host(folder) / "App" / "Main.exe") << "bytes";
    }
    box.Install("exitcode", "Windows/exitcode.exe");
    // A clean run first: its boot removes nothing.
    ASSERT_EQ(box.Run("\\Windows\\exitcode.exe", {"0"}).exitCode, 0);
    for (const File& f : kFiles) {
        EXPECT_TRUE(fs::exists(box.Host(f.path))) << f.path;
    }
    // The run marker of an instrument that did not shut down: the next boot is a cold one.
    std::ofstream(box.Host(".instrument/running")) << "1\n";
    ASSERT_EQ(box.Run("\\Windows\\exitcode.exe", {"0"}).exitCode, 0);
    ASSERT_EQ(box.Entries("boot").back().value("after", ""), "power loss");
    std::vector<std::string> journalled;
    for (const Json& e : box.Entries("temporary_removed")) {
        journalled.push_back(e.value("path", ""));
    }
    std::vector<std::string> expected;
    for (const File& f : kFiles) {
        EXPECT_EQ(fs::exists(box.Host(f.path)), !f.removed) << f.path;
        if (f.removed) {
            std::string cePath = "\\" + std::string(f.path);
            std::replace(cePath.begin(), cePath.end(), '/', '\\');
            expected.push_back(cePath);
        }
    }
    std::sort(journalled.begin(), journalled.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(journalled, expected);
}

const KillPoint kPowerLossPoints[] = {
    {"Staging", LogTrigger("Preparing..."), false, true},
    {"InstallingTheUnpacker", LogTrigger("Setting tool..."), false, false},
    {"ProductCheckRunning", StartTrigger("\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe", ""), false,
     true},
    {"StageOneSetupRunning", StartTrigger(kSetupProgram, "/child /ntfrst /nomkver"), false, true},
    {"RelaunchRegistered",
     [](const Json& e) { return e.value("kind", "") == "relaunch_registration"; }, false, true},
};

INSTANTIATE_TEST_SUITE_P(Points, PowerLossTest, ::testing::ValuesIn(kPowerLossPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& testCase) {
                             return std::string(testCase.param.name);
                         });

} // namespace
