// The instrument's serial ports: a program of the instrument drives COM1 while the test is the
// PC on the other end of the pseudo-terminal pair that the instrument made (.instrument/COM1).
#include "support/instrument_fixture.h"
#include "support/pc_line.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

using testing_support::Instrument;
using testing_support::RunResult;
using Pc = testing_support::PcLine;
using testing_support::Field;
using testing_support::Steps;

namespace {

const char* kProbe = "\\Windows\\serialprobe.exe";

// Until the program has made the file; false after 30 s.
bool WaitFor(const std::filesystem::path& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class SerialPortsTest : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("serialprobe", "Windows/serialprobe.exe"); }
    std::filesystem::path Link() const { return box.Root() / ".instrument" / "COM1"; }
    std::future<RunResult> Start(std::vector<std::string> args) {
        return std::async(std::launch::async,
                          [this, args] { return box.Run(kProbe, args, {}, 90); });
    }
    // The test is the PC at the line's far end, in real time.
    Instrument box{testing_support::Clock::Real};
};

TEST_F(SerialPortsTest, PortNamesFollowTheSystemVersionAndAPortIsNotShared) {
    struct Case {
        const char* osMajor;
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {"7",
         {"$device\\COM1", "$device\\com1", "COM1:", "$device\\COM2", "$device\\COM0",
          "$device\\COM255"},
         "$device\\COM1 ok\n$device\\com1 error 12\nCOM1: error 2\n$device\\COM2 error 2\n"
         "$device\\COM0 error 2\n$device\\COM255 error 2\nagain ok\n"},
        {"4",
         {"COM1:", "com1:", "$device\\COM1", "COM2:"},
         "COM1: ok\ncom1: error 12\n$device\\COM1 error 2\nCOM2: error 2\nagain ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osMajor);
        box.Configure(std::string("[platform]\nos_major = ") + c.osMajor);
        std::vector<std::string> args = {"open"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        RunResult r = box.Run(kProbe, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
    // The opens are journalled as device opens, the busy one with its error.
    bool busy = false;
    for (const auto& e : box.Entries("device_open")) {
        busy = busy || (e["port"] == 1 && e["result"] == false && e["last_error"] == 12);
    }
    EXPECT_TRUE(busy);
    // The pair was made at each boot and its PC end published; the link goes with the
    // instrument.
    auto ports = box.Entries("serial_port");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["port"], 1);
    EXPECT_EQ(ports[0]["device"], "pty");
    EXPECT_EQ(ports[0]["link"], Link().string());
    EXPECT_EQ(ports[0]["host_path"].get<std::string>().rfind("/dev/pts/", 0), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(Link()));
}

TEST_F(SerialPortsTest, APortWithoutLineDoesNotExistAndEveryTableGetsItsOwnPair) {
    box.Configure("serial = [{ port = 2, device = \"pty\" }, { port = 9, device = \"pty\" }]");
    RunResult r = box.Run(kProbe, {"open", "$device\\COM1", "$device\\COM9", "$device\\COM2"});
    EXPECT_EQ(r.out, "$device\\COM1 error 2\n$device\\COM9 ok\n$device\\COM2 ok\nagain error 2\n");
    auto ports = box.Entries("serial_port");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0]["host_path"], ports[1]["host_path"]);
}

TEST_F(SerialPortsTest, AConfigurationErrorStopsTheBoot) {
    box.Configure("serial = [{ port = 3, device = \"/dev/null\" }]");
    RunResult r = box.Run(kProbe, {"open", "$device\\COM3"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("COM3: /dev/null is not a tty"), std::string::npos) << r.err;
}

TEST_F(SerialPortsTest, BytesTimeoutsEventsCountsPurgeAndHangUp) {
    auto run = Start({"exchange", "$device\\COM1"});
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    ASSERT_EQ(pc.Receive(5), "ready");
    pc.Send("hello");
    ASSERT_EQ(pc.Receive(6), "world!");
    ASSERT_EQ(pc.Receive(3), "gap");
    pc.Send("ab");
    // "cd" only after the program's first read has ended.
    ASSERT_EQ(pc.Receive(4), "more");
    pc.Send("cd");
    ASSERT_EQ(pc.Receive(5), "purge");
    pc.Send("junk!!");
    ASSERT_EQ(pc.Receive(5), "data?");
    // Paces the answer so that the program's wait has to sleep for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pc.Send("x");
    ASSERT_EQ(pc.Receive(3), "bye");
    pc.Close();
    // The cable is plugged in again once the program has seen the hang-up.
    ASSERT_TRUE(WaitFor(box.Host("hung-up")));
    ASSERT_TRUE(pc.Open(Link()));
    pc.Send("back");

    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto steps = Steps(r.out);
    EXPECT_EQ(steps["settings"], "1");
    EXPECT_EQ(steps["dsr-flow"], "0 error 87");
    EXPECT_EQ(steps["rate-7200"], "0 error 87");
    EXPECT_EQ(steps["state"], "rate=115200 bits=8 parity=0 stop=0 rts=1 dtr=1");
    EXPECT_EQ(Field(steps["at-once"], "bytes"), 0);
    // The time bounds below leave room for a loaded machine; each is far from what a wrong
    // wait would take (no end, or a time-out of seconds).
    EXPECT_LT(Field(steps["at-once"], "ms"), 2000);
    EXPECT_EQ(Field(steps["hello-wait"], "ok"), 1);
    EXPECT_EQ(Field(steps["hello-wait"], "events"), 1); // EV_RXCHAR
    EXPECT_EQ(steps["queued"], "errors=0 in=5 out=0");
    EXPECT_EQ(steps["read"], "hello");
    EXPECT_EQ(steps["write"], "1");
    EXPECT_EQ(Field(steps["sent-wait"], "events"), 4); // EV_TXEMPTY
    EXPECT_EQ(Field(steps["total-timeout"], "bytes"), 0);
    EXPECT_GE(Field(steps["total-timeout"], "ms"), 290);
    EXPECT_LT(Field(steps["total-timeout"], "ms"), 5000);
    // The 100 ms after "ab" ended the read: "cd" came only after it, and its 20 s were not up.
    EXPECT_EQ(steps["interval"].substr(0, 3), "ab ");
    EXPECT_LT(Field(steps["interval"], "ms"), 10000);
    EXPECT_EQ(steps["interval-rest"], "cd");
    EXPECT_EQ(steps["purge"], "1 before=6 after=0");
    // The mask changed after 200 ms on the other thread: the wait ended then, without event.
    EXPECT_EQ(Field(steps["mask-wait"], "ok"), 1);
    EXPECT_EQ(Field(steps["mask-wait"], "events"), 0);
    EXPECT_GE(Field(steps["mask-wait"], "ms"), 190);
    EXPECT_LT(Field(steps["mask-wait"], "ms"), 5000);
    EXPECT_EQ(steps["mask-thread"], "0"); // WAIT_OBJECT_0: it ended with the wait
    EXPECT_EQ(Field(steps["data-wait"], "events"), 1);
    EXPECT_GE(Field(steps["data-wait"], "ms"), 190);
    EXPECT_LT(Field(steps["data-wait"], "ms"), 5000);
    EXPECT_EQ(steps["data"], "x");
    // The PC closed its end: ERROR_NOT_READY, and the wait ended with the hang-up.
    EXPECT_EQ(Field(steps["hangup-wait"], "ok"), 0);
    EXPECT_EQ(Field(steps["hangup-wait"], "error"), 21);
    EXPECT_LT(Field(steps["hangup-wait"], "ms"), 5000);
    EXPECT_EQ(steps["hangup-write"], "0 error 21");
    EXPECT_EQ(steps["hangup-read"], "0 error 21");
    EXPECT_EQ(steps["hangup-clear"], "0 error 21");
    EXPECT_EQ(steps["back"], "back");
    EXPECT_EQ(steps["close"], "1");
}

TEST_F(SerialPortsTest, TheLineStaysAcrossAResetAndTheResetFreesThePort) {
    auto run = Start({"restart", "$device\\COM1"});
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    // "one" before the reset, "two" from the relaunched program, on the same open end.
    EXPECT_EQ(pc.Receive(6), "onetwo");
    pc.Send("k");
    RunResult r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(box.Entries("restart").size(), 1u);
    EXPECT_EQ(box.Entries("serial_port").size(), 1u);
}

// Bytes the PC's end was given stay there for the PC, as on a real line: neither clearing the
// driver's output queue nor the program's and the instrument's end takes them back.
TEST_F(SerialPortsTest, WhatThePcsEndWasGivenStaysForThePcAfterTheProgramEnds) {
    Pc pc;
    auto run = Start({"leave", "$device\\COM1"});
    ASSERT_TRUE(pc.Open(Link()));
    // The PC reads only once the program has ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (box.Entries("program_exit").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got = pc.Receive(10000);
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string expected(10000, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(SerialPortsTest, APortNobodyReadsTakesEveryWriteAndLosesWhatDoesNotFit) {
    auto run = Start({"flood", "$device\\COM1"});
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    pc.Send("g");
    // The PC reads nothing until the program has written 1 MB.
    ASSERT_TRUE(WaitFor(box.Host("flooded")));
    // After the "k" the program writes nothing more; the instrument closes its end of the line
    // once the PC's end has read all it was given.
    pc.Send("k");
    std::string got = pc.ReceiveUntilHangUp();
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto lost = box.Entries("serial_bytes_lost");
    ASSERT_EQ(lost.size(), 1u);
    const std::size_t lostBytes = lost[0]["bytes"].get<std::size_t>();
    auto steps = Steps(r.out);
    EXPECT_EQ(Field(steps["flood"], "ok"), 1);
    EXPECT_EQ(Field(steps["flood"], "written"), 1048576);
    // Only the write that starts the run of losses waits (its wire time and the 5 s grace); a
    // wait in every write would take minutes. The bound leaves room for a sanitizer build.
    EXPECT_LT(Field(steps["flood"], "ms"), 20000);
    // What the PC's end took arrives as written; the rest was lost, in one journalled run.
    ASSERT_FALSE(got.empty());
    std::string expected(got.size(), '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lost[0]["port"], 1);
    EXPECT_EQ(lostBytes + got.size(), 1048576u);
    EXPECT_EQ(lost[0]["total"], lost[0]["bytes"]);
}

} // namespace
