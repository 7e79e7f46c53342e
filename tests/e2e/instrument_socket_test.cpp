// The instrument's socket as outside input: malformed messages, processes the instrument did
// not start, journal kinds a program may not write, and many connections one after another.
#include "host/unique_fd.h"
#include "instrument/server/socket_server.h"
#include "support/instrument_fixture.h"
#include "wire/gio.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using testing_support::Instrument;
using testing_support::RunResult;

namespace {

const char* kRawClient = "\\Windows\\rawclient.exe";

// "NAME: VALUE" lines of a program's output.
std::map<std::string, std::string> Lines(const std::string& out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            lines[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return lines;
}

class InstrumentSocketTest : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("rawclient", "Windows/rawclient.exe"); }

    int ProgramPid() {
        auto starts = box.Entries("program_start");
        return starts.empty() ? 0 : starts.back().value("pid", 0);
    }

    Instrument box;
};

TEST_F(InstrumentSocketTest, MalformedMessagesAreRefusedAndTheRunEndsNormally) {
    RunResult r = box.Run(kRawClient, {"garbage"});
    // Neither an abort (134) nor a crash (139): the program's own exit code.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto lines = Lines(r.out);
    const std::string invalid = "error 87"; // ERROR_INVALID_PARAMETER
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"op-number", invalid},
        // A request the instrument does not know, or one without a name, is not supported
        // (ERROR_NOT_SUPPORTED), and answered with its tag all the same.
        {"op-unknown", R"({"error":50,"ok":false,"tag":7})"},
        {"op-missing", "error 50"},
        {"journal-entry-text", invalid},
        {"journal-kind-number", invalid},
        {"spawn-module-number", invalid},
        {"terminate-pid-text", invalid},
        {"exit-code-negative", invalid},
        {"activate-context-float", invalid},
        {"device-open-name-array", invalid},
        {"serial-open-port-text", invalid},
        {"device-close-handle-text", invalid},
        {"device-close-unknown", "error 6"}, // ERROR_INVALID_HANDLE
        {"ioctl-after-malformed", "ok," + invalid + ",ok"},
        {"ioctl-unknown-handle", "error 6"},
        {"ioctl-closed-handle", "error 6"},
        {"ioctl-sizes", "closed"},
        {"close-frame-then-ioctl", "tag 3 error 6"}, // the close answers nothing
        // GIO1's answered open allows posted ones; those refused leave the handle as it was.
        {"posted-open", "opens-always 1, tag 3 ok, tag 7 ok, tag 8 error 6"},
        // Frames that cannot be decoded end their connection.
        {"truncated-frame", "closed"},
        {"deep-nesting", "closed"},
        {"deep-objects", "closed"},
        {"huge-length", "closed"},
        {"huge-count", "closed"},
        {"random-bytes", "closed"},
        {"random-body", "closed"},
        {"not-an-object", "closed"},
        {"afterwards", "ok"},
    };
    for (const Case& c : cases) {
        auto it = lines.find(c.name);
        ASSERT_NE(it, lines.end()) << c.name << "\n" << r.out;
        EXPECT_EQ(it->second, c.answer) << c.name;
    }
    // No malformed request reached a part of the instrument.
    EXPECT_EQ(box.Entries("program_start").size(), 1u);
    EXPECT_TRUE(box.Entries("activate_device").empty());
    EXPECT_EQ(box.Entries("program_exit").size(), 1u);
    EXPECT_EQ(box.Entries("program_exit")[0].value("exit_code", 99u), 0u);

    // A posted open is journalled as an answered one is; the refused ones as failed opens.
    auto withoutOrder = [](instrument::Json e) {
        e.erase("seq");
        e.erase("ms");
        e.erase("access");
        return e;
    };
    std::vector<instrument::Json> answered;
    std::vector<instrument::Json> posted;
    for (const auto& e : box.Entries("device_open")) {
        const std::uint32_t access = e.value("access", 0u);
        if (access == 0x40000000u) {
            answered.push_back(withoutOrder(e));
        } else if (access == 0x80000000u) {
            posted.push_back(e);
        }
    }
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(withoutOrder(posted[0]), answered[0]);
    struct Refused {
        const char* device;
        std::uint32_t error;
    } refused[] = {{"NOPE1:", 6}, {"GIO1:", 6}, {"NOPE1:", 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(posted[i + 1].value("device", ""), refused[i].device) << i;
        EXPECT_EQ(posted[i + 1].value("result", true), false) << i;
        EXPECT_EQ(posted[i + 1].value("last_error", 0u), refused[i].error) << i;
    }
}

TEST_F(InstrumentSocketTest, ProgramsJournalOnlyTheirOwnKinds) {
    struct Case {
        const char* kind;
        const char* answer;
    } cases[] = {
        {"log", "ok"},
        {"progress", "ok"},
        {"program_exit", "error 5"}, // ERROR_ACCESS_DENIED
        {"program_start", "error 5"},
        {"device_request", "error 5"},
        {"device_open", "error 5"},
        {"restart", "error 5"},
        {"boot", "error 5"},
        {"", "error 87"}, // no kind at all
    };
    for (const Case& c : cases) {
        RunResult r = box.Run(kRawClient, {"journal", c.kind});
        ASSERT_EQ(r.exitCode, 0) << c.kind << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.kind;
        int forged = 0;
        for (const auto& e : box.Journal()) {
            if (e.value("text", "") == "SUCCESS" && e.value("kind", "") == c.kind) {
                ++forged;
                // The pid is the program's, whatever its hello said.
                EXPECT_EQ(e.value("pid", 0), ProgramPid()) << c.kind;
            }
        }
        EXPECT_EQ(forged, std::string(c.answer) == "ok" ? 1 : 0) << c.kind;
    }
}

TEST_F(InstrumentSocketTest, OnlyTheInstrumentsProgramsAndItsCommandAreServed) {
    // Under umask 000 the socket and its folder are the owner's alone all the same.
    const std::string instrumentBin = (testing_support::BinDir() / "instrument").string();
    RunResult run;
    std::thread running([&] {
        run = testing_support::RunHost({"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"",
                                        instrumentBin, "--root", box.Root().string(), "run",
                                        kRawClient, "wait", "\\ROMDisk\\go"},
                                       {"INSTRUMENT_FRONTEND=headless"});
    });
    const auto socketPath = box.Host(".instrument/kernel.sock");
    for (int i = 0; i < 500 && box.Entries("program_start").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct stat folder {};
    struct stat socket {};
    EXPECT_EQ(stat(box.Host(".instrument").c_str(), &folder), 0);
    EXPECT_EQ(stat(socketPath.c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    // This test is no program of the instrument: it is refused before it has said anything,
    // and what it sends is not served.
    host::UniqueFd fd(instrument::ConnectToInstrument(box.Host(".instrument")));
    ASSERT_TRUE(fd);
    instrument::Json reply;
    ASSERT_TRUE(instrument::ReceiveMessage(fd.Get(), reply));
    EXPECT_EQ(reply, (instrument::Json{{"ok", false}, {"error", 5}}));
    instrument::SendMessage(fd.Get(), {{"op", "hello"}, {"pid", ProgramPid()}});
    instrument::SendMessage(fd.Get(),
                            {{"op", "journal"}, {"entry", {{"kind", "log"}, {"text", "SUCCESS"}}}});
    EXPECT_FALSE(instrument::ReceiveMessage(fd.Get(), reply));
    fd.Reset();

    // The instrument command of the same user is served: it starts a program on the running
    // instrument (and waits until that is idle, so the first program ends after).
    RunResult second;
    std::thread command([&] { second = box.Run(kRawClient, {"journal", "log"}); });
    for (int i = 0; i < 500 && box.Entries("program_exit").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    { std::ofstream(box.Host("ROMDisk/go")) << "go"; }
    command.join();
    running.join();
    EXPECT_EQ(second.exitCode, 0) << "[" << second.out << "][" << second.err << "]";
    EXPECT_EQ(run.out, "ok\n"); // the second program's output goes to the first run's
    ASSERT_EQ(box.Entries("program_start").size(), 2u);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    int successes = 0;
    for (const auto& e : box.Entries("log")) {
        successes += e.value("text", "") == "SUCCESS" ? 1 : 0;
        EXPECT_NE(e.value("pid", 0), box.Entries("program_start")[0].value("pid", 0));
    }
    EXPECT_EQ(successes, 1); // the second program's alone
}

// The threads of a program share its connection: their requests and answers do not mix, and
// every request is journalled with the status word it read.
TEST_F(InstrumentSocketTest, ThreadsOfAProgramRequestAtOnce) {
    RunResult r = box.Run(kRawClient, {"threads", "6", "150"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "requests 1800 0\n");
    std::size_t status = 0;
    std::size_t startup = 0;
    for (const auto& e : box.Entries("device_request")) {
        EXPECT_TRUE(e.value("result", false));
        status += e.value("code", 0u) == IOCTL_GIO_STATUS ? 1 : 0;
        startup += e.value("code", 0u) == IOCTL_GIO_STARTUP_STATUS ? 1 : 0;
    }
    EXPECT_EQ(status, 900u);
    EXPECT_EQ(startup, 900u);
    EXPECT_EQ(box.Entries("device_open").size(), 906u);
}

TEST_F(InstrumentSocketTest, ManyDeviceOpensLeaveThreadsAndMemoryFlat) {
    RunResult r = box.Run(kRawClient, {"soak", "100000"}, {}, 280);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::map<std::string, std::pair<long, long>> figures;
    std::istringstream in(r.out);
    std::string name;
    long first = 0;
    long last = 0;
    while (in >> name >> first >> last) {
        figures[name] = {first, last};
    }
    ASSERT_EQ(figures.size(), 3u) << r.out;
    EXPECT_GT(figures["threads"].first, 0);
    // Workers are reused; at most a few wait idle besides those serving.
    EXPECT_LE(figures["threads"].second, figures["threads"].first + 4) << r.out;
    EXPECT_LE(figures["vmsize"].second, figures["vmsize"].first + 64 * 1024) << r.out;
#ifdef SETUP_SANITIZED
    // The sanitizers keep freed memory in quarantine or shadow, so the resident size of a
    // sanitized instrument grows with every allocation; the threads and the address space
    // above still tell whether connections are reclaimed.
#else
    EXPECT_LE(figures["rss"].second, figures["rss"].first + 8 * 1024) << r.out;
#endif
}

// Stalled connections (that send nothing) hold a thread each: beyond the bound of their
// process, or of all, the instrument refuses new ones at once and goes on serving the
// connections it has; a new one is served again once the stalled ones are gone. Each refused
// process is journalled once.
TEST_F(InstrumentSocketTest, ConnectionsBeyondTheBoundsAreRefusedAndTheOthersServed) {
    constexpr int kPerPeer = static_cast<int>(instrument::SocketServer::kConnectionsPerPeer);
    constexpr int kAll = static_cast<int>(instrument::SocketServer::kConnections);
    // The program's own connection counts: it holds one before it stalls any.
    constexpr int kHeld = kPerPeer - 1;
    // Five processes of kPerPeer each: the total bound, less the program's own connection.
    constexpr int kCrowd = 5 * kPerPeer - (kAll - 1);
    static_assert(kCrowd > 0 && 5 * kPerPeer > kAll);
    struct Case {
        const char* name;
        int processes;
        int count;
        int refused;
        const char* port;  // the program's new connection
        const char* other; // another process's new connection
    } cases[] = {
        {"one program, its bound less one", 0, kHeld - 1, 0, "served", "served"},
        {"one program, its bound", 0, kHeld, 0, "refused", "served"},
        {"one program, far beyond its bound", 0, 300, 300 - kHeld, "refused", "served"},
        {"five processes, beyond the total bound", 5, kPerPeer, kCrowd, "refused", "refused"},
    };
    for (const Case& c : cases) {
        const std::size_t journalled = box.Journal().size();
        RunResult r =
            box.Run(kRawClient, {"stall", std::to_string(c.processes), std::to_string(c.count)});
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
        const auto lines = Lines(r.out);
        ASSERT_EQ(lines.count("port after"), 1u) << c.name << "\n" << r.out;
        EXPECT_EQ(lines.at("refused"), std::to_string(c.refused)) << c.name;
        EXPECT_EQ(lines.at("port"), c.port) << c.name;
        EXPECT_EQ(lines.at("other"), c.other) << c.name;
        EXPECT_EQ(lines.at("gio"), "ok") << c.name;
        EXPECT_EQ(lines.at("port after"), "served") << c.name;
        // A thread for each stalled connection served, and none for a refused one; besides
        // them at most the few idle workers that the program's other connections leave.
        const long served = c.processes == 0 ? std::min(c.count, kHeld) : kAll - 1;
        EXPECT_LE(std::stol(lines.at("threads")), served + 5) << c.name << "\n" << r.out;
        // Each refused process once.
        std::map<int, int> refusals;
        const auto journal = box.Journal();
        for (std::size_t i = journalled; i < journal.size(); ++i) {
            if (journal[i].value("kind", "") == "connection_refused") {
                ++refusals[journal[i].value("pid", 0)];
            }
        }
        // The program is refused when its port was; a retry after the stalled connections
        // closed may be refused too while the instrument has not yet seen them end.
        const bool refusedAfter = lines.at("refused after") != "0";
        EXPECT_EQ(refusals.empty(), std::string(c.port) == "served" && !refusedAfter)
            << c.name << "\n"
            << r.out;
        for (const auto& [pid, times] : refusals) {
            EXPECT_EQ(times, 1) << c.name << ": pid " << pid;
        }
    }
}

} // namespace
