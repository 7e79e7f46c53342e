// The launcher's serial link on a real line: a program of the instrument drives a SerialLink on
// COM1 while the test is the PC on the other end of the pseudo-terminal pair
// (.instrument/COM1). Every byte the PC gets is checked against what was sent, in order.
#include "support/instrument_fixture.h"
#include "support/pc_line.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using testing_support::Field;
using testing_support::Instrument;
using testing_support::RunResult;
using testing_support::Steps;
using Pc = testing_support::PcLine;

namespace {

const char* kProbe = "\\Windows\\linkprobe.exe";

class SerialLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("linkprobe", "Windows/linkprobe.exe"); }
    std::filesystem::path Link() const { return box.Root() / ".instrument" / "COM1"; }
    std::future<RunResult> Start(const std::string& verb) {
        return std::async(std::launch::async, [this, verb] { return box.Run(kProbe, {verb}); });
    }
    // The test is the PC at the line's far end, in real time.
    Instrument box{testing_support::Clock::Real};
};

TEST_F(SerialLinkTest, LinksThatNeverOpenAndThePortNameOfEachSystem) {
    struct Case {
        const char* osMajor;
        const char* name;
    };
    const Case cases[] = {{"7", "$device\\COM1"}, {"4", "COM1:"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osMajor);
        box.Configure(std::string("[platform]\nos_major = ") + c.osMajor);
        RunResult r = box.Run(kProbe, {"names"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        auto steps = Steps(r.out);
        EXPECT_EQ(steps["port0"], "open=0 reopen=1");
        EXPECT_EQ(steps["port255"], "open=0 reopen=1");
        EXPECT_EQ(steps["setport0"], "1 setport255 1");
        // Nothing is queued while closed.
        EXPECT_EQ(steps["closed-send"], "1 room=9999 write=0 data=0");
        EXPECT_EQ(steps["rate12345"], "open=0");
        EXPECT_EQ(steps["port1"], "open=1");
        EXPECT_EQ(steps["name"], c.name);
        // The one open the links made went to the port under that name.
        int opens = 0;
        for (const auto& e : box.Entries("device_open")) {
            if (e["device"] == c.name && e["result"] == true) {
                ++opens;
            }
        }
        EXPECT_EQ(opens, 1);
    }
}

TEST_F(SerialLinkTest, TheQueueHoldsWhatItMayAndTheAreaWrapsAfterAWholeMessage) {
    auto run = Start("queue");
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    pc.Send("g");
    std::string expected;
    for (int i = 0; i < 9999; ++i) {
        expected += static_cast<char>('A' + i % 26);
    }
    expected += '!';
    for (int i = 0; i < 9999; ++i) {
        expected += static_cast<char>('0' + i % 10);
    }
    expected += '|';
    char piece[16];
    for (int i = 0; i < 999; ++i) {
        std::snprintf(piece, sizeof(piece), "w%08d\r", i);
        expected += piece;
    }
    expected += std::string(50, 'X') + std::string(20, 'Y');
    std::string got = pc.Receive(expected.size());
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ from what was sent";
    EXPECT_EQ(pc.ReceiveUntilQuiet(200), ""); // nothing more: the refused ones stayed out

    auto steps = Steps(r.out);
    EXPECT_EQ(steps["waiting"], "accepted=9999 next=1 room=0");
    EXPECT_EQ(steps["after-one"], "1");
    // The queue empties after each part; a wait that ran out shows here.
    for (const char* part : {"drained-one", "drained-largest", "drained-fill", "drained-wrap"}) {
        EXPECT_EQ(steps[part], "1") << part;
    }
    EXPECT_EQ(steps["largest"], "bigger=1 largest=0 one-more=1");
    EXPECT_EQ(steps["before-wrap"], "write=9990");
    // The 50 bytes run 40 past the wrap point in one piece; the next message starts at 0.
    EXPECT_EQ(steps["wrap"], "0 0 first=9990+50 write-after=0 second=0+20");
    EXPECT_EQ(steps["states"], "first=3 second=3");
}

TEST_F(SerialLinkTest, BytesBeyondTheRingWaitInTheDriverUntilItHasRoom) {
    auto run = Start("receive");
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    pc.Send("g");
    ASSERT_EQ(pc.Receive(5), "ready");
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(pc.SendAll(bytes));
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto steps = Steps(r.out);
    EXPECT_EQ(steps["stored"], "waiting=9999");
    EXPECT_EQ(steps["read"], "first=9999 rest=1 second=1 same=1");
}

TEST_F(SerialLinkTest, CloseEndsTheThreadsWaitAtOnceAndTheLinkOpensAgain) {
    auto run = Start("close");
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    pc.Send("g");
    EXPECT_EQ(pc.Receive(6), "again\r");
    EXPECT_EQ(pc.Receive(5), "last\r");
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto steps = Steps(r.out);
    // The thread ended on its own: the close did not give up on it after its 15 s. The bound
    // leaves room for a loaded machine and is far below those 15 s.
    EXPECT_EQ(Field(steps["close"], "abandoned"), 0);
    EXPECT_LT(Field(steps["close"], "ms"), 5000);
    EXPECT_EQ(Field(steps["close"], "open"), 0);
    EXPECT_EQ(steps["send-closed"], "1");
    EXPECT_EQ(steps["reopen"], "0");
    EXPECT_EQ(steps["send"], "0");
    EXPECT_EQ(steps["drained"], "1");
    EXPECT_EQ(steps["sent-while-held"], "0");
    EXPECT_EQ(steps["sent"], "1");
    EXPECT_EQ(Field(steps["close-busy"], "abandoned"), 0);
    EXPECT_LT(Field(steps["close-busy"], "ms"), 5000);
}

TEST_F(SerialLinkTest, AHangUpEndsTheThreadAndTheQueueFillsWithoutHarm) {
    auto run = Start("hangup");
    Pc pc;
    ASSERT_TRUE(pc.Open(Link()));
    pc.Send("g");
    ASSERT_EQ(pc.Receive(6), "hello\r");
    pc.Close();
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto steps = Steps(r.out);
    EXPECT_EQ(steps["thread-ended"], "1 open=1");
    // The thread marks a message written on its next transmit step. When the hang-up came
    // first, "hello\r" is still being written and holds its 6 bytes; the queue fills up to
    // the rest.
    const std::string hello = steps["hello"];
    ASSERT_TRUE(hello == "state=3" || hello == "state=2") << hello;
    EXPECT_EQ(steps["queued"], hello == "state=3" ? "9999 room=0" : "9993 room=0");
    EXPECT_EQ(steps["sent-after-hang-up"], "0 fast=1");
    EXPECT_EQ(steps["closed"], "open=0");
}

// A PC whose end of the line closed and opened again is reached once the link is reopened on
// the same port with the same settings.
TEST_F(SerialLinkTest, AfterAHangUpTheReopenedLinkReachesThePcThatCameBack) {
    auto run = Start("reopen");
    {
        Pc pc;
        ASSERT_TRUE(pc.Open(Link()));
        pc.Send("g");
        ASSERT_EQ(pc.Receive(6), "hello\r");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the cable is out a while
    Pc back;
    ASSERT_TRUE(back.Open(Link()));
    std::string answer;
    for (int i = 0; i < 40 && answer.empty(); ++i) {
        back.Send("g"); // until the reopened link reads it
        answer = back.Receive(6, 500);
    }
    EXPECT_EQ(answer, "again\r");
    RunResult r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto steps = Steps(r.out);
    EXPECT_EQ(steps["hung-up"], "1 1");
    EXPECT_EQ(steps["pc-back"], "1 reopened=1");
    EXPECT_EQ(steps["settings"], "115200 8 0 1 0");
}

} // namespace
