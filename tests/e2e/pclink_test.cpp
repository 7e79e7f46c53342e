// pclink against a stand-in for the instrument: the test holds the instrument's end of a
// pseudo-terminal pair of its own and plays the launcher; pclink runs on the other end.
#include "support/instrument_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using testing_support::RunHost;
using testing_support::RunResult;

namespace {

class PclinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128];
        ASSERT_EQ(openpty(&instrument_, &pcEnd_, name, nullptr, nullptr), 0);
        port_ = name;
        fcntl(instrument_, F_SETFL, fcntl(instrument_, F_GETFL) | O_NONBLOCK);
        // pclink must not inherit the instrument's end: closing it here pulls the cable.
        fcntl(instrument_, F_SETFD, FD_CLOEXEC);
        fcntl(pcEnd_, F_SETFD, FD_CLOEXEC);
    }
    void TearDown() override {
        CloseInstrument();
        if (pcEnd_ >= 0) {
            close(pcEnd_);
        }
    }

    // Starts pclink on the PC end with further arguments.
    void Start(std::vector<std::string> args) {
        std::vector<std::string> argv = {(testing_support::BinDir() / "pclink").string(), "--port",
                                         port_};
        argv.insert(argv.end(), args.begin(), args.end());
        pclink_ = std::async(std::launch::async, [argv] { return RunHost(argv, {}, 60); });
    }
    RunResult Finish() { return pclink_.get(); }

    // Reads what pclink sent until `expected` has come `count` times (or the time is up);
    // the number of times it came.
    int Expect(const std::string& expected, int count, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Count(expected) < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{instrument_, POLLIN, 0};
            poll(&p, 1, 50);
            char buffer[256];
            ssize_t n = read(instrument_, buffer, sizeof buffer);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return Count(expected);
    }
    int Count(const std::string& text) const {
        int n = 0;
        for (std::size_t at = received_.find(text); at != std::string::npos;
             at = received_.find(text, at + text.size())) {
            ++n;
        }
        return n;
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(write(instrument_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Answers pclink's first announcement.
    void Connect() {
        ASSERT_EQ(Expect("set_remote\r", 1), 1);
        Send("resp_ok\r");
    }
    void CloseInstrument() {
        if (instrument_ >= 0) {
            close(instrument_);
            instrument_ = -1;
        }
    }

    int instrument_ = -1;
    int pcEnd_ = -1; // kept open so that the line stays up until pclink has it
    std::string port_;
    std::string received_;
    std::future<RunResult> pclink_;
};

const std::string kRun = "resp_msgcr_Setup Launcher\r"
                         "resp_msg_Checking the file format...\r"
                         "resp_prog_0\rresp_prog_4217\rresp_prog_10000\r"
                         "resp_msgcr_End\r"
                         "resp_msgcr_Caf\xE9 \x80\r";

TEST_F(PclinkTest, AnnouncesEverySecondUntilAnsweredThenPrintsTheRun) {
    Start({"--timeout", "20"});
    // No launcher yet: the announcement comes again every second.
    ASSERT_EQ(Expect("set_remote\r", 2, 5000), 2);
    Send("resp_ok\r");
    Expect("set_remote\r", 99, 1500);
    const int announced = Count("set_remote\r");
    EXPECT_LE(announced, 3) << "announced again after the answer";
    Send(kRun);
    // The end of the run arrives in pieces.
    Send("resp_stat");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send("_ok\r");
    RunResult r = Finish();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Count("set_remote\r"), announced);
    // Not a terminal: plain lines; the step line closed by "End"; UTF-8 from Windows-1252.
    EXPECT_EQ(r.out, "Setup Launcher\n"
                     "progress 0.00%\nprogress 42.17%\nprogress 100.00%\n"
                     "Checking the file format...End\n"
                     "Caf\xC3\xA9 \xE2\x82\xAC\n"
                     "run 1: ok\n");
}

TEST_F(PclinkTest, EndsWithTheRunsStateATimeoutOrTheLostPort) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string sent; // after the answer; empty: nothing
        bool closePort;
        int exitCode;
        const char* err;
    };
    const Case cases[] = {
        {"failed run", {}, "resp_msg_Setting tool...\rresp_stat_ng\r", false, 1, ""},
        {"failed run with --follow", {"--follow"}, "resp_stat_ng\r", false, 1, ""},
        {"timeout", {"--timeout", "1"}, "resp_msg_Waiting...\r", false, 2, "nothing received"},
        {"port closed under it", {}, "resp_msgcr_a\r", true, 2, "was lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        received_.clear();
        SetUp();
        Start(c.args);
        Connect();
        if (!c.sent.empty()) {
            Send(c.sent);
        }
        if (c.closePort) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            CloseInstrument();
        }
        RunResult r = Finish();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(PclinkTest, FollowsTwoRunsAcrossAReset) {
    std::string record =
        (std::filesystem::temp_directory_path() / ("pclink-record-" + std::to_string(getpid())))
            .string();
    Start({"--follow", "--runs", "2", "--json", "--record", record, "--timeout", "20"});
    Connect();
    const std::string first = "resp_msgcr_Stage 1\rresp_prog_5000\rresp_stat_ok\r";
    Send(first);
    // After the final state pclink announces itself again, every second; the launcher that
    // just ended answers too, which is not yet the next run.
    ASSERT_EQ(Expect("set_remote\r", 2), 2);
    Send("resp_ok\r");
    ASSERT_EQ(Expect("set_remote\r", 3, 3000), 3);
    // The relaunched launcher answers and replays its log.
    const std::string second = "resp_ok\rresp_msgcr_Stage 2\rresp_stat_ok\r";
    Send(second);
    RunResult r = Finish();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("waiting for the next run"), std::string::npos) << r.err;

    std::vector<std::string> kinds;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json m = nlohmann::json::parse(line);
        EXPECT_TRUE(m.contains("time")) << line;
        kinds.push_back(m["kind"]);
        if (m["kind"] == "progress") {
            EXPECT_EQ(m["value"], 5000);
        }
        if (m["kind"] == "line") {
            EXPECT_EQ(m["text"].get<std::string>().rfind("Stage ", 0), 0u);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"ok", "line", "progress", "stat_ok", "ok", "ok",
                                               "line", "stat_ok"}));
    std::ifstream in(record, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "resp_ok\r" + first + "resp_ok\r" + second);
    std::filesystem::remove(record);
}

TEST(PclinkUsage, ErrorsGiveOneLineAndExit2) {
    const std::string pclink = (testing_support::BinDir() / "pclink").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--follow"},
        {"--port"},
        {"--port", "/dev/null", "--runs", "0"},
        {"--port", "/dev/null", "--timeout", "soon"},
        {"--port", "/dev/null", "--codepage", "437"},
        {"--port", "/dev/null", "--bogus"},
        {"--port", "/nonexistent/ttyUSB9"},
        {"--port", "/dev/null"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {pclink};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunHost(argv, {}, 10);
        EXPECT_EQ(r.exitCode, 2) << argv.back();
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("pclink: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

} // namespace
