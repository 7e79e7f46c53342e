// The PC protocol over a fake port: what the launcher sends for log texts, progress and the end
// of a run, how it answers "set_remote" in each state, the replay of long logs, and bad input.
#include "app/pc_link.h"
#include "app/pc_protocol.h"
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce_testing/runtime.h"
#include "channels/byte_stream.h"
#include "support/fake_pc_port.h"
#include "util/owned_handle.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Messages = std::vector<std::string>;
using test_support::FakePcPort;

std::u16string Wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class PcProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override { savedConfig = ce_internal::InstrumentConfig(); }
    void TearDown() override { ce_internal::SetConfigForTesting(savedConfig); }

    // Under PC control (RM), Local (no option) or Pending (RM2), with or without a link.
    // withEvent: the worker has made the remote event (the fixture's).
    void Start(BOOL remote, BOOL pending, bool withLink = true, bool withEvent = true) {
        protocol.reset();
        if (control != nullptr) {
            control->LetGoEvent(); // the fixture's event stays open
        }
        control = std::make_unique<RemoteControl>(remote);
        if (withEvent) {
            control->PublishEvent(remoteEvent.Get());
        }
        remotePending = pending;
        protocol = std::make_unique<PcProtocol>(*control, remotePending, link, lineBuffer,
                                                [this] { return logText; });
        if (withLink) {
            port = new FakePcPort;
            link.reset(port);
        }
    }
    bool UnderControl() const { return control->UnderControl(); }
    void Poll(const std::string& fromPc) {
        port->Put(fromPc);
        protocol->PollPc();
    }
    void UseCodePage(UINT codePage) {
        instrument::Config config = savedConfig;
        config.ansiCodePage = codePage;
        ce_internal::SetConfigForTesting(config);
    }

    instrument::Config savedConfig;
    BOOL remotePending = FALSE;
    FakePcPort* port = nullptr;
    std::unique_ptr<PcPort> link;
    std::unique_ptr<ByteRing> lineBuffer = std::make_unique<ByteRing>();
    util::OwnedHandle remoteEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::u16string logText;
    // Made by Start; the control holds the fixture's event and lets go of it.
    std::unique_ptr<RemoteControl> control;
    std::unique_ptr<PcProtocol> protocol;

    ~PcProtocolTest() override {
        if (control != nullptr) {
            control->LetGoEvent();
        }
    }
};

TEST_F(PcProtocolTest, TextsGoOutLineByLine) {
    const std::string x1023(1023, 'x');
    const std::string y3000(3000, 'y');
    struct Case {
        std::string text;
        Messages sent;
    } cases[] = {
        {"Checking the file format...", {"resp_msg_Checking the file format...\r"}},
        {"one\r\ntwo\r\n", {"resp_msgcr_one\r", "resp_msgcr_two\r"}},
        {"\r\n", {}},
        {"", {}},
        {"a\r\n\r\nb", {"resp_msgcr_a\r", "resp_msg_b\r"}},
        {"a\rb\nc", {"resp_msgcr_a\r", "resp_msgcr_b\r", "resp_msg_c\r"}},
        // A line of the whole budget goes as one message; one byte more makes two pieces, the
        // first without a line end of its own.
        {x1023 + "\r\n", {"resp_msgcr_" + x1023 + "\r"}},
        {x1023 + "z\r\n", {"resp_msg_" + x1023 + "\r", "resp_msgcr_z\r"}},
        {y3000 + "\r\nnext",
         {"resp_msg_" + y3000.substr(0, 1023) + "\r", "resp_msg_" + y3000.substr(1023, 1023) + "\r",
          "resp_msgcr_" + y3000.substr(2046) + "\r", "resp_msg_next\r"}},
        {y3000,
         {"resp_msg_" + y3000.substr(0, 1023) + "\r", "resp_msg_" + y3000.substr(1023, 1023) + "\r",
          "resp_msg_" + y3000.substr(2046) + "\r"}},
    };
    Start(TRUE, FALSE);
    for (const auto& c : cases) {
        protocol->SendTextToPc(Wide(c.text).c_str());
        EXPECT_EQ(port->Take(), c.sent) << c.text.substr(0, 40);
    }
}

TEST_F(PcProtocolTest, PiecesOfALongLineKeepDoubleByteCharactersWhole) {
    UseCodePage(932);
    Start(TRUE, FALSE);
    std::u16string line(1500, u'\u3042'); // two bytes each
    protocol->SendTextToPc((u"a" + line + u"\r\n").c_str());
    Messages sent = port->Take();
    ASSERT_EQ(sent.size(), 3u);
    std::u16string joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::string prefix = i + 1 < sent.size() ? "resp_msg_" : "resp_msgcr_";
        ASSERT_EQ(sent[i].substr(0, prefix.size()), prefix);
        ASSERT_EQ(sent[i].back(), '\r');
        std::string text = sent[i].substr(prefix.size(), sent[i].size() - prefix.size() - 1);
        EXPECT_LE(text.size(), 1023u);
        WCHAR wide[1100];
        int n =
            MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide, 1100);
        ASSERT_GT(n, 0);
        joined.append(wide, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(joined, u"a" + line);
    EXPECT_EQ(sent[0].size(), 9u + 1023u + 1u); // "a" and 511 characters
    EXPECT_EQ(sent[1].size(), 9u + 1022u + 1u);
}

TEST_F(PcProtocolTest, OutputOnlyUnderPcControl) {
    struct Case {
        BOOL remote;
        BOOL pending;
        bool withLink;
        bool sends;
    } cases[] = {
        {TRUE, FALSE, true, true},
        {FALSE, FALSE, true, false}, // Local
        {TRUE, TRUE, true, false},   // Pending (RM2)
        {TRUE, FALSE, false, false}, // no link
    };
    for (const auto& c : cases) {
        link.reset();
        port = nullptr;
        Start(c.remote, c.pending, c.withLink);
        EXPECT_EQ(protocol->OutputEnabled(), c.sends);
        protocol->SendTextToPc(u"Step...");
        protocol->SendProgressToPc(0);
        protocol->SendProgressToPc(425);
        protocol->SendProgressToPc(10000);
        protocol->SendFinalStateToPc(true);
        protocol->SendFinalStateToPc(false);
        if (port != nullptr) {
            Messages expected;
            if (c.sends) {
                expected = {"resp_msg_Step...\r", "resp_prog_0\r",  "resp_prog_425\r",
                            "resp_prog_10000\r",  "resp_stat_ok\r", "resp_stat_ng\r"};
            }
            EXPECT_EQ(port->Take(), expected) << c.remote << c.pending;
        }
    }
}

TEST_F(PcProtocolTest, SetRemoteIsAnsweredAndBringsThePcUpToDate) {
    const std::u16string stepLog = u"Checking the file format...End\r\nCopying...";
    const Messages replay = {"resp_ok\r", "resp_msgcr_Checking the file format...End\r",
                             "resp_msg_Copying...\r"};
    struct Case {
        const char* what;
        BOOL remote;
        BOOL pending;
        std::u16string log;
        std::string fromPc;
        Messages sent;
        bool remoteAfter; // Remote afterwards (and the remote event set)
    } cases[] = {
        {"local", FALSE, FALSE, stepLog, "set_remote\r", replay, true},
        {"pending", TRUE, TRUE, stepLog, "set_remote\r", replay, true},
        {"zero byte", FALSE, FALSE, stepLog, std::string("set_remote\0", 11), replay, true},
        {"line feed", FALSE, FALSE, stepLog, "set_remote\n", replay, true},
        {"more behind", FALSE, FALSE, stepLog, "set_remote COM1\r", replay, true},
        {"after others", FALSE, FALSE, stepLog, "hello\r\n\r\nset_remote\r", replay, true},
        {"capitals", FALSE, FALSE, stepLog, "SET_REMOTE\r", {}, false},
        {"too short", FALSE, FALSE, stepLog, "set_remot\r", {}, false},
        {"not ended", FALSE, FALSE, stepLog, "set_remote", {}, false},
        {"empty log", FALSE, FALSE, u"", "set_remote\r", {"resp_ok\r"}, true},
        {"remote already", TRUE, FALSE, stepLog, "set_remote\r", {"resp_ok\r"}, true},
        {"second",
         FALSE,
         FALSE,
         u"a\r\n",
         "set_remote\rset_remote\r",
         {"resp_ok\r", "resp_msgcr_a\r", "resp_ok\r"},
         true},
        // The rest of a line cut at 127 characters is a message of its own.
        {"behind a cut",
         FALSE,
         FALSE,
         u"",
         std::string(127, 'x') + "set_remote\r",
         {"resp_ok\r"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link.reset();
        lineBuffer->Clear();
        ResetEvent(remoteEvent.Get());
        Start(c.remote, c.pending);
        logText = c.log;
        Poll(c.fromPc);
        EXPECT_EQ(port->Take(), c.sent);
        EXPECT_EQ(UnderControl(), c.remoteAfter || c.remote);
        EXPECT_EQ(remotePending != 0, !c.remoteAfter && c.pending);
        EXPECT_EQ(WaitForSingleObject(remoteEvent.Get(), 0) == WAIT_OBJECT_0, c.remoteAfter);
        // From now on texts follow, or not.
        protocol->SendTextToPc(u"later\r\n");
        protocol->SendProgressToPc(10000);
        const Messages later = {"resp_msgcr_later\r", "resp_prog_10000\r"};
        EXPECT_EQ(port->Take(), c.remoteAfter ? later : Messages());
    }
}

TEST_F(PcProtocolTest, PendingSendsNothingUntilThePcAnnouncesItself) {
    Start(TRUE, TRUE);
    logText = u"Preparing...";
    protocol->SendTextToPc(u"Preparing...");
    protocol->SendProgressToPc(0);
    Poll("hello\r");
    protocol->SendFinalStateToPc(true);
    EXPECT_EQ(port->Take(), Messages{});
    Poll("set_remote\r");
    EXPECT_EQ(port->Take(), (Messages{"resp_ok\r", "resp_msg_Preparing...\r"}));
}

TEST_F(PcProtocolTest, AfterTheHandOverSetRemoteIsNotAnswered) {
    Start(FALSE, FALSE);
    logText = u"a\r\n";
    ASSERT_TRUE(SetEventData(remoteEvent.Get(), 1));
    Poll("set_remote\r");
    EXPECT_EQ(port->Take(), Messages{});
    EXPECT_FALSE(UnderControl());
    EXPECT_NE(WaitForSingleObject(remoteEvent.Get(), 0), WAIT_OBJECT_0);
    // The announcement was consumed: it is not answered later either.
    ASSERT_TRUE(SetEventData(remoteEvent.Get(), 0));
    protocol->PollPc();
    EXPECT_EQ(port->Take(), Messages{});
}

TEST_F(PcProtocolTest, WithoutTheRemoteEventThePollStillAnswers) {
    Start(FALSE, FALSE, true, false); // the worker has not made the event yet
    Poll("set_remote\r");
    EXPECT_EQ(port->Take(), Messages{"resp_ok\r"});
    EXPECT_TRUE(UnderControl());
}

// The worker makes the remote event while the dialog's poll may take control: whichever comes
// second sees the other's part, so the event ends up signalled in every order. Under the thread
// sanitizer the rounds also show that the two share nothing unsynchronised.
TEST_F(PcProtocolTest, APcAnnouncingItselfAsTheWorkerMakesTheEventFindsItSignalled) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Start(FALSE, FALSE, true, false);
        util::OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(event);
        port->Put("set_remote\r");
        std::atomic<bool> go{false};
        std::thread worker([&] {
            while (!go) {
            }
            control->PublishEvent(event.Get());
        });
        go = true;
        protocol->PollPc();
        worker.join();
        EXPECT_EQ(port->Take(), Messages{"resp_ok\r"});
        EXPECT_TRUE(UnderControl());
        EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
        control->LetGoEvent();
    }
}

TEST_F(PcProtocolTest, APcJoiningLateGetsEveryLineOfALongLog) {
    Start(FALSE, FALSE);
    Messages expected = {"resp_ok\r"};
    for (int i = 0; i < 100; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(44, '.');
        logText += Wide(line) + u"\r\n";
        expected.push_back("resp_msgcr_" + line + "\r");
    }
    const std::string longLine(3000, 'q');
    logText += Wide(longLine) + u"\r\nCopying...";
    expected.push_back("resp_msg_" + longLine.substr(0, 1023) + "\r");
    expected.push_back("resp_msg_" + longLine.substr(1023, 1023) + "\r");
    expected.push_back("resp_msgcr_" + longLine.substr(2046) + "\r");
    expected.push_back("resp_msg_Copying...\r");
    ASSERT_GT(logText.size(), 5000u + 3000u);
    Poll("set_remote\r");
    EXPECT_EQ(port->Take(), expected);
}

TEST_F(PcProtocolTest, BadInputIsReadAndIgnored) {
    struct Case {
        const char* what;
        BOOL remote;
        std::string fromPc;
        std::size_t answers; // "resp_ok\r" messages, and nothing else
    } cases[] = {
        {"random bytes", FALSE, test_support::Noise(1 << 20, 7), 0},
        {"long lines", FALSE, std::string(10000, 'x') + "\r" + std::string(10000, 's') + "\n", 0},
        {"zeros", FALSE, std::string(100000, '\0'), 0},
        {"flood", TRUE, test_support::SetRemoteFlood(10000), 10000},
        // Not in the first 10 bytes.
        {"late word", FALSE, std::string(50, ' ') + "set_remote\r", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link.reset();
        lineBuffer->Clear();
        Start(c.remote, FALSE);
        logText = u"kept\r\n";
        Poll(c.fromPc);
        EXPECT_EQ(port->Available(), 0) << "every byte was read";
        EXPECT_EQ(port->Take(), Messages(c.answers, "resp_ok\r"));
        EXPECT_EQ(UnderControl(), c.remote != 0);
    }
}

// A link that opens at a given attempt; counts the pauses between attempts.
class OpeningLink : public FakePcPort {
  public:
    OpeningLink(int opensAt, bool* destroyed) : opensAt_(opensAt), destroyed_(destroyed) {}
    ~OpeningLink() override { *destroyed_ = true; }
    bool IsOpen() const { return attempts_ >= opensAt_; }
    int Open() {
        ++attempts_;
        return IsOpen() ? 0 : 1;
    }

  private:
    int opensAt_;
    int attempts_ = 0;
    bool* destroyed_;
};

int pauses = 0;
void CountPause(DWORD ms) {
    EXPECT_EQ(ms, kPcOpenRetryMs);
    ++pauses;
}

TEST(PcLinkOpenTest, RetriesTheOpenUntilItWorks) {
    struct Case {
        int opensAt; // 0: open at once
        int retries;
        bool kept;
        int pauses;
    } cases[] = {
        {0, 10, true, 0},    {3, 10, true, 3}, {10, 10, true, 10},
        {11, 10, false, 10}, {1, 0, false, 0}, {0, 0, true, 0},
    };
    for (const auto& c : cases) {
        pauses = 0;
        bool destroyed = false;
        std::unique_ptr<PcPort> kept = KeepWhenOpen(
            std::make_unique<OpeningLink>(c.opensAt, &destroyed), c.retries, CountPause);
        EXPECT_EQ(kept != nullptr, c.kept) << c.opensAt << " " << c.retries;
        EXPECT_EQ(destroyed, !c.kept);
        EXPECT_EQ(pauses, c.pauses);
    }
    EXPECT_EQ(KeepWhenOpen(std::unique_ptr<OpeningLink>(), 10, CountPause), nullptr);
}

} // namespace
