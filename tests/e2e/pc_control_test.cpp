// The sample update under PC control, end to end: the real launcher on a simulated instrument,
// the PC on the other end of COM1 (.instrument/COM1) played by pclink, by an independent
// pyserial client, or by the test itself. What the PC gets is checked against the journal's
// log entries, which are what the instrument's screen showed.
#include "host/spawn.h"
#include "support/instrument_fixture.h"
#include "support/pc_line.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;
using Pc = testing_support::PcLine;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using instrument::Json;
using Messages = std::vector<std::string>; // messages without their carriage return

constexpr const char* kStaged = "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe";
constexpr const char* kStartingSetup = "Starting Setup Program...";

// A host program running beside the test, its output (stdout and stderr together) gathered as
// it comes; ended with SIGKILL when the test lets it go. The instrument's programs die with it.
// The gathering thread may lag behind the program: once the program has ended, Wait lets it
// reach the pipe's end, so that the output is whole.
class Background {
  public:
    Background(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        host::SpawnOptions options;
        options.argv = std::move(argv);
        options.setVariables = env;
        options.in = host::Stream::Null();
        options.out = host::Stream::Capture();
        options.err = host::Stream::ToOut();
        host::Started started = host::Spawn(options);
        pid_ = started.pid;
        if (!started) {
            return;
        }
        reader_ = std::thread([this, fd = started.out.Release()] {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    break;
                }
                std::lock_guard guard(lock_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
            std::lock_guard guard(lock_);
            outputEnded_ = true;
            ended_.notify_all();
        });
    }
    ~Background() {
        Stop();
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool Started() const { return pid_ > 0; }
    std::string Output() const {
        std::lock_guard guard(lock_);
        return output_;
    }
    // Waits until the output contains text; false when the time is up.
    bool WaitForOutput(const std::string& text, int timeoutSeconds) const {
        auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        while (Output().find(text) == std::string::npos) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The exit code once it ended by itself, its output then gathered to the pipe's end;
    // nullopt when the time was up first. A program it left behind may hold the pipe: the
    // output is taken as it is after kOutputEndWait.
    std::optional<int> Wait(int timeoutSeconds) {
        if (!exitCode_ && pid_ > 0) {
            exitCode_ = host::WaitExit(pid_, std::chrono::seconds(timeoutSeconds));
            if (exitCode_) {
                std::unique_lock guard(lock_);
                ended_.wait_for(guard, kOutputEndWait, [this] { return outputEnded_; });
            }
        }
        return exitCode_;
    }
    bool Running() { return pid_ > 0 && !Wait(0); }
    void Stop() {
        if (Running()) {
            exitCode_ = host::KillAndWait(pid_);
        }
    }

  private:
    static constexpr auto kOutputEndWait = std::chrono::seconds(10);

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    mutable std::mutex lock_;
    std::condition_variable ended_;
    bool outputEnded_ = false; // the reader has seen the pipe's end
    std::string output_;
    std::thread reader_;
};

// The messages a log text goes to the PC as: every non-empty line followed by a line break as
// "resp_msgcr_", a rest without line break as "resp_msg_" (texts here are ASCII).
Messages TextMessages(const std::string& text) {
    Messages out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (i > start) {
                out.push_back("resp_msgcr_" + text.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        out.push_back("resp_msg_" + text.substr(start));
    }
    return out;
}

Messages TextMessages(const std::vector<std::string>& texts) {
    Messages out;
    for (const std::string& t : texts) {
        Messages m = TextMessages(t);
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

// Messages one a line, for a failure's report.
std::string Joined(const Messages& messages) {
    std::string out;
    for (const std::string& m : messages) {
        out += "\n  " + m;
    }
    return out;
}

bool IsProgress(const std::string& m) {
    return m.rfind("resp_prog_", 0) == 0;
}

bool IsText(const std::string& m) {
    return m.rfind("resp_msg", 0) == 0;
}

Messages Without(const Messages& all, bool (*drop)(const std::string&)) {
    Messages out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [drop](const std::string& m) { return !drop(m); });
    return out;
}

// Raw bytes cut at their carriage returns.
Messages Split(const std::string& bytes) {
    Messages out;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\r', start)) != std::string::npos; start = end + 1) {
        out.push_back(bytes.substr(start, end - start));
    }
    return out;
}

// pclink's --json lines as the messages they stand for.
Messages FromJson(const std::string& out) {
    Messages messages;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '{') {
            continue; // pclink's notes on stderr
        }
        nlohmann::json m = nlohmann::json::parse(line);
        const std::string kind = m["kind"];
        if (kind == "line") {
            messages.push_back("resp_msgcr_" + m["text"].get<std::string>());
        } else if (kind == "step") {
            messages.push_back("resp_msg_" + m["text"].get<std::string>());
        } else if (kind == "progress") {
            messages.push_back("resp_prog_" + std::to_string(m["value"].get<long>()));
        } else {
            messages.push_back("resp_" + kind);
        }
    }
    return messages;
}

// The pyserial client's "msg"/"early" lines with their \xHH escapes undone; "bad" lines are
// kept as they are, so that a comparison shows them.
Messages FromHelper(const std::string& out, const std::string& label = "msg") {
    Messages messages;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bad ", 0) == 0) {
            messages.push_back(line);
            continue;
        }
        if (line.rfind(label + " ", 0) != 0) {
            continue;
        }
        std::string bytes;
        for (std::size_t i = label.size() + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x') {
                bytes += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                bytes += line[i];
            }
        }
        messages.push_back(bytes);
    }
    return messages;
}

class PcControlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        package = new fs::path(fs::temp_directory_path() /
                               ("pc-control-" + std::to_string(getpid()) + "-Setup.exe"));
        RunResult r = testing_support::BuildSamplePackage(*package);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        fs::remove(*package);
        delete package;
        package = nullptr;
    }

    fs::path Link() const { return box->Root() / ".instrument" / "COM1"; }
    // Settings of the package's programs, by program name.
    void Samples(const std::string& toml) {
        std::ofstream(box->Host("ROMDisk/samples.toml")) << toml;
    }

    // Starts the instrument with the package at a CE path (given with "/" below the root) and
    // waits until COM1's PC end is there.
    void Start(const std::string& place, const std::string& cePath,
               const std::vector<std::string>& options) {
        fs::create_directories(box->Host(place).parent_path());
        fs::copy_file(*package, box->Host(place), fs::copy_options::overwrite_existing);
        std::vector<std::string> argv = {(BinDir() / "instrument").string(), "--root",
                                         box->Root().string(), "run", cePath};
        argv.insert(argv.end(), options.begin(), options.end());
        running = std::make_unique<Background>(
            argv, std::vector<std::string>{"INSTRUMENT_FRONTEND=headless"});
        ASSERT_TRUE(running->Started());
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!fs::exists(Link()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(fs::exists(Link()));
    }

    std::unique_ptr<Background> Pclink(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(BinDir() / "pclink").string(), "--port", Link().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Background>(argv);
    }

    // Waits until the journal has an entry that matches; false when the time is up.
    bool WaitForEntry(const std::function<bool(const Json&)>& matches, int timeoutSeconds = 60) {
        auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        while (Clock::now() < deadline) {
            for (const Json& e : box->Journal()) {
                if (matches(e)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool WaitForLog(const std::string& text, int timeoutSeconds = 60) {
        return WaitForEntry(
            [&](const Json& e) {
                return e.value("kind", "") == "log" && e.value("text", "") == text;
            },
            timeoutSeconds);
    }

    // The pid of the launcher started with this command line.
    int LauncherPid(const std::string& commandLine) const {
        for (const Json& e : box->Entries("program_start")) {
            if (e.value("command_line", "") == commandLine) {
                return e.value("pid", 0);
            }
        }
        return 0;
    }
    std::vector<std::string> LogOf(int pid) const {
        std::vector<std::string> texts;
        for (const Json& e : box->Entries("log")) {
            if (e.value("pid", 0) == pid) {
                texts.push_back(e.value("text", ""));
            }
        }
        return texts;
    }
    // The positions the launcher's progress bar took.
    std::vector<long> ProgressOf(int pid) const {
        std::vector<long> positions;
        for (const Json& e : box->Entries("progress")) {
            if (e.value("pid", 0) == pid) {
                positions.push_back(e.value("pos", -1L));
            }
        }
        return positions;
    }

    // Every progress value the PC got is one the launcher's bar showed, in the bar's order
    // (the display sends at most about five a second and every 0 and 10000), and each time
    // the bar reached 10000 the PC heard of it (when it followed the whole run).
    void ExpectProgressOf(int pid, const Messages& received, bool wholeRun = true) {
        std::vector<long> shown = ProgressOf(pid);
        std::size_t at = 0;
        int fulls = 0;
        for (const std::string& m : received) {
            if (!IsProgress(m)) {
                continue;
            }
            long value = std::stol(m.substr(std::strlen("resp_prog_")));
            EXPECT_GE(value, 0);
            EXPECT_LE(value, 10000);
            fulls += value == 10000 ? 1 : 0;
            if (value == 0) {
                continue; // every text record resets the display, whether the bar moved or not
            }
            while (at < shown.size() && shown[at] != value) {
                ++at;
            }
            EXPECT_LT(at, shown.size()) << "the bar never showed " << value << " after the "
                                        << "values before it";
        }
        if (wholeRun) {
            EXPECT_GE(fulls, std::count(shown.begin(), shown.end(), 10000L));
        }
    }

    void TearDown() override {
        if (running != nullptr) {
            // Under PC control the launcher stays open after its run: the test ends it.
            if (HasFailure()) {
                std::printf("instrument output:\n%s\n", running->Output().c_str());
                for (const Json& e : box->Journal()) {
                    const std::string kind = e.value("kind", "");
                    if (kind.rfind("program_", 0) == 0 || kind == "log" || kind == "restart") {
                        std::printf("%s\n", e.dump().c_str());
                    }
                }
            }
            running.reset();
        }
        if (expectNoLoss) {
            EXPECT_TRUE(box->Entries("serial_bytes_lost").empty());
        }
        box.reset();
    }

    // pclinkOptions: how pclink is told to follow the runs (the final-state count among them).
    void FollowTwoStages(const std::vector<std::string>& options, const std::string& copyLine,
                         const std::string& relaunchedLine,
                         const std::vector<std::string>& pclinkOptions);

    // A launcher started from "\\ROMDisk\\" (no staging) whose stage-1 setup program takes
    // its time, so that the PC can join while it runs.
    void StartSlowRun(const std::vector<std::string>& options, int setupMs) {
        Samples("[stage1-setup]\nduration_ms = " + std::to_string(setupMs) + "\n");
        Start("ROMDisk/Temp/SetupKVR/SetupMain.exe", kStaged, options);
    }

    // What a PC that announced itself while the launcher showed `lastShown` gets: the answer,
    // the whole log so far line by line, every later text and the final state.
    Messages Replayed(int pid, const std::string& lastShown) const {
        std::vector<std::string> log = LogOf(pid);
        auto joined = std::find(log.begin(), log.end(), lastShown);
        EXPECT_NE(joined, log.end());
        if (joined == log.end()) {
            return {};
        }
        std::string before;
        for (auto it = log.begin(); it <= joined; ++it) {
            before += *it;
        }
        Messages expected = {"resp_ok"};
        Messages replay = TextMessages(before);
        Messages after = TextMessages(std::vector<std::string>(joined + 1, log.end()));
        expected.insert(expected.end(), replay.begin(), replay.end());
        expected.insert(expected.end(), after.begin(), after.end());
        expected.push_back("resp_stat_ok");
        return expected;
    }

    static fs::path* package;
    bool expectNoLoss = true;
    // A PC holds the line's far end, in real time.
    std::unique_ptr<Instrument> box = std::make_unique<Instrument>(testing_support::Clock::Real);
    std::unique_ptr<Background> running;
};

fs::path* PcControlTest::package = nullptr;

// The options behind the port in the README's pclink recipe for the main job.
std::vector<std::string> ReadmePclinkOptions() {
    std::ifstream readme(std::string(SETUP_SOURCE_DIR) + "/README.md");
    std::string line;
    while (std::getline(readme, line)) {
        const std::size_t at = line.find("bin/pclink --port build/main-job/");
        if (at == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(at));
        std::vector<std::string> options;
        std::string word;
        words >> word >> word >> word; // pclink, --port and the port
        while (words >> word) {
            options.push_back(word);
        }
        return options;
    }
    return {};
}

TEST_F(PcControlTest, PclinkFollowsTheWholeTwoStageUpdateAcrossTheReset) {
    // Under remote control from the start, or taken over by the PC's announcement, which the
    // staging launcher then answers and passes on to its copy as "/RM"; pclink as the tests
    // run it, and as the README tells a user to.
    const std::vector<std::string> readme = ReadmePclinkOptions();
    ASSERT_FALSE(readme.empty());
    struct Case {
        std::vector<std::string> options;
        const char* copy;
        const char* relaunched;
        std::vector<std::string> pclink;
    };
    const Case cases[] = {
        {{"/RM"}, "/RM /NOCONFIRM /RM", "/RM /NOCONFIRM /RM /l2", {"--follow", "--runs", "2"}},
        {{}, " /NOCONFIRM /RM", " /NOCONFIRM /RM /l2", {"--follow", "--runs", "2"}},
        {{"/RM"}, "/RM /NOCONFIRM /RM", "/RM /NOCONFIRM /RM /l2", readme},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.copy) + ", pclink " + Joined(c.pclink));
        running.reset();
        box = std::make_unique<Instrument>(testing_support::Clock::Real);
        FollowTwoStages(c.options, c.copy, c.relaunched, c.pclink);
    }
}

void PcControlTest::FollowTwoStages(const std::vector<std::string>& options,
                                    const std::string& copyLine, const std::string& relaunchedLine,
                                    const std::vector<std::string>& pclinkOptions) {
    ASSERT_NO_FATAL_FAILURE(Start("Storage Card/Setup.exe", "\\Storage Card\\Setup.exe", options));
    std::string record =
        (fs::temp_directory_path() / ("pc-control-record-" + std::to_string(getpid()))).string();
    std::vector<std::string> arguments = pclinkOptions;
    for (const char* more : {"--json", "--timeout", "120", "--record"}) {
        arguments.push_back(more);
    }
    arguments.push_back(record);
    auto pclink = Pclink(arguments);
    // The first run's final state: the technician presses the reset button.
    ASSERT_TRUE(pclink->WaitForOutput("\"kind\":\"stat_ok\"", 240)) << pclink->Output();
    RunResult reset =
        RunHost({(BinDir() / "instrument").string(), "--root", box->Root().string(), "reset"});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    std::optional<int> exitCode = pclink->Wait(240);
    ASSERT_TRUE(exitCode.has_value()) << pclink->Output();
    EXPECT_EQ(*exitCode, 0) << pclink->Output();

    const Messages received = FromJson(pclink->Output());
    SCOPED_TRACE("received: " + Joined(received));
    // pclink's JSON tells the bytes apart as they came.
    std::ifstream in(record, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(record);
    EXPECT_EQ(Split(bytes), received);

    const int staging = LauncherPid(options.empty() ? "" : options[0]);
    const int copy = LauncherPid(copyLine);
    const int relaunched = LauncherPid(relaunchedLine);
    ASSERT_NE(staging, 0);
    ASSERT_NE(copy, 0);
    ASSERT_NE(relaunched, 0);
    auto firstFinal = std::find(received.begin(), received.end(), "resp_stat_ok");
    ASSERT_NE(firstFinal, received.end());
    const Messages first(received.begin(), firstFinal + 1);
    const Messages second(firstFinal + 1, received.end());

    // Run 1: the staging launcher answered; what it showed after pclink had the line came
    // next, then every text of the copy's run and its final state.
    const Messages copyTexts = TextMessages(LogOf(copy));
    const Messages texts = Without(first, [](const std::string& m) { return !IsText(m); });
    ASSERT_GE(texts.size(), copyTexts.size());
    EXPECT_EQ(Messages(texts.end() - static_cast<long>(copyTexts.size()), texts.end()), copyTexts);
    const Messages stagingTexts = TextMessages(LogOf(staging));
    const std::size_t fromStaging = texts.size() - copyTexts.size();
    ASSERT_LE(fromStaging, stagingTexts.size());
    EXPECT_EQ(Messages(texts.begin(), texts.begin() + static_cast<long>(fromStaging)),
              Messages(stagingTexts.end() - static_cast<long>(fromStaging), stagingTexts.end()));
    ASSERT_FALSE(copyTexts.empty());
    // Where the copy's messages begin: after the staging launcher's texts.
    auto copyStart = first.begin();
    for (std::size_t seen = 0; copyStart != first.end(); ++copyStart) {
        if (IsText(*copyStart) && seen++ == fromStaging) {
            break;
        }
    }
    // Taken over by the announcement, the staging launcher answered it. (With "/RM" from the
    // start it hands over at once, and the announcements may all miss it.)
    if (options.empty()) {
        EXPECT_NE(std::find(first.begin(), copyStart, "resp_ok"), copyStart)
            << "the staging launcher did not answer";
    }
    ExpectProgressOf(copy, Messages(copyStart, first.end()));
    EXPECT_EQ(copyTexts.back(), "resp_msgcr_SUCCESS");

    // Run 2: the relaunched launcher's every text, then its final state. Before it the PC may
    // have been answered by the launchers that heard its announcements.
    EXPECT_EQ(
        Without(Without(second, IsProgress), [](const std::string& m) { return m == "resp_ok"; }),
        [&] {
            Messages m = TextMessages(LogOf(relaunched));
            m.push_back("resp_stat_ok");
            return m;
        }());
    ExpectProgressOf(relaunched, second);
    EXPECT_EQ(std::count(received.begin(), received.end(), "resp_stat_ok"), 2);
}

TEST_F(PcControlTest, APcThatJoinsLateGetsTheReplayAndEverythingAfterOnAnotherSerialStack) {
    ASSERT_EQ(RunHost({"/usr/bin/python3", "-c", "import serial"}).exitCode, 0)
        << "python3-serial is missing (scripts/deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(StartSlowRun({"/NOCONFIRM"}, 3000));
    ASSERT_TRUE(WaitForLog(kStartingSetup));
    RunResult r = RunHost({"/usr/bin/python3", SETUP_SOURCE_DIR "/tests/support/pyserial_pc.py",
                           Link().string(), "--timeout", "60"},
                          {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const int launcher = LauncherPid("/NOCONFIRM");
    ASSERT_NE(launcher, 0);
    const Messages received = FromHelper(r.out);
    EXPECT_EQ(Without(received, IsProgress), Replayed(launcher, kStartingSetup)) << r.out;
    ExpectProgressOf(launcher, received, false);
}

TEST_F(PcControlTest, StartedWithRm2NothingReachesThePcUntilItAnnouncesItself) {
    ASSERT_NO_FATAL_FAILURE(StartSlowRun({"/NOCONFIRM", "/RM2"}, 2000));
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    ASSERT_TRUE(WaitForLog(kStartingSetup));
    // Longer than the launcher's poll of the line.
    EXPECT_EQ(pc.ReceiveUntilQuiet(700), "");
    pc.Send("set_remote\r");
    std::string bytes;
    for (auto deadline = Clock::now() + std::chrono::seconds(60);
         bytes.find("resp_stat_ok\r") == std::string::npos && Clock::now() < deadline;) {
        bytes += pc.ReceiveUntilQuiet(200);
    }
    const int launcher = LauncherPid("/NOCONFIRM /RM2");
    ASSERT_NE(launcher, 0);
    // Byte for byte: each message ends with one carriage return and nothing else.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\r');
    EXPECT_EQ(bytes.find_first_of(std::string("\n\0", 2)), std::string::npos);
    EXPECT_EQ(Without(Split(bytes), IsProgress), Replayed(launcher, kStartingSetup)) << bytes;
    ExpectProgressOf(launcher, Split(bytes), false);
}

TEST_F(PcControlTest, AFailedRunEndsWithStatNgAndPclinkExits1) {
    Samples("[ChkKvrProd]\nexit = 1\n");
    ASSERT_NO_FATAL_FAILURE(
        Start("ROMDisk/Temp/SetupKVR/SetupMain.exe", kStaged, {"/NOCONFIRM", "/RM"}));
    auto pclink = Pclink({"--follow", "--json", "--timeout", "60"});
    std::optional<int> exitCode = pclink->Wait(120);
    ASSERT_TRUE(exitCode.has_value()) << pclink->Output();
    EXPECT_EQ(*exitCode, 1) << pclink->Output();
    const Messages received = FromJson(pclink->Output());
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), "resp_stat_ng");
    EXPECT_EQ(std::count(received.begin(), received.end(), "resp_stat_ok"), 0);
    std::vector<std::string> log = LogOf(LauncherPid("/NOCONFIRM /RM"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR\r\n");
    EXPECT_NE(std::find(received.begin(), received.end(), "resp_msgcr_ERROR"), received.end());
}

TEST_F(PcControlTest, BadInputFromThePcLeavesTheRunAsItWas) {
    // The PC reads nothing here: the launcher's messages that do not fit are lost, as they may.
    expectNoLoss = false;
    std::string random(1 << 20, '\0');
    std::mt19937 generator(20240613);
    for (char& c : random) {
        c = static_cast<char>(generator());
    }
    std::string longLines;
    for (int i = 0; i < 20; ++i) {
        longLines += std::string(10000, static_cast<char>('a' + i)) + "\r";
    }
    std::string flood;
    for (int i = 0; i < 5000; ++i) {
        flood += "set_remote\r";
    }
    struct Case {
        const char* what;
        std::string bytes;
        bool closeDuringRun;
    };
    const Case cases[] = {
        {"nothing", "", false},
        {"1 MB of random bytes", random, false},
        {"lines of 10000 characters", longLines, false},
        {"set_remote floods", flood, false},
        {"binary zeros", std::string(1 << 16, '\0'), false},
        {"the PC end closed in the middle of the run", "set_remote\r", true},
    };
    std::vector<std::string> plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running.reset();
        box = std::make_unique<Instrument>(testing_support::Clock::Real);
        ASSERT_NO_FATAL_FAILURE(StartSlowRun({"/NOCONFIRM", "/RM"}, 1500));
        auto pc = std::make_unique<Pc>();
        ASSERT_TRUE(pc->Open(Link()));
        // The launcher takes the PC's bytes at its poll, some 28 KB a second from a
        // pseudo-terminal: the bytes go for as long as the run lasts, up to all of them.
        std::atomic<bool> runEnded{false};
        std::thread sender([&] {
            std::size_t done = 0;
            while (done < c.bytes.size() && !runEnded) {
                ssize_t n = write(pc->Fd(), c.bytes.data() + done, c.bytes.size() - done);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                pollfd p{pc->Fd(), POLLOUT, 0};
                poll(&p, 1, 20);
            }
        });
        if (c.closeDuringRun) {
            EXPECT_TRUE(WaitForLog(kStartingSetup));
            sender.join();
            pc.reset();
        }
        EXPECT_TRUE(WaitForLog("SUCCESS\r\n", 120));
        runEnded = true;
        if (sender.joinable()) {
            sender.join();
        }
        // The launcher is still there, as under PC control it stays after its run.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const int launcher = LauncherPid("/NOCONFIRM /RM");
        ASSERT_NE(launcher, 0);
        EXPECT_TRUE(running->Running());
        for (const Json& e : box->Entries("program_exit")) {
            EXPECT_EQ(e.value("pid", 0) == launcher || e.contains("signal"), false) << e.dump();
            EXPECT_EQ(e.value("exit_code", 1), 0) << e.dump();
        }
        std::vector<std::string> log = LogOf(launcher);
        if (plain.empty()) {
            plain = log;
            EXPECT_EQ(plain.back(), "SUCCESS\r\n");
        } else {
            EXPECT_EQ(log, plain);
        }
    }
}

} // namespace
