// The status queue and shared blocks within one process, on a temporary device root.
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"
#include "ce_testing/runtime.h"
#include "channels/event_watcher.h"
#include "channels/shared_block.h"
#include "channels/status_queue.h"
#include "core/handles.h"
#include "core/message_sink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("queue-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root / ".instrument");
        ce_internal::SetDeviceRootForTesting(root);
        // A name of its own per test keeps tests apart even within one root.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name = u"TESTQ_";
        for (char c : std::string(info->name())) {
            name += static_cast<char16_t>(c);
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    static StatusRecord Text(const std::u16string& text) {
        StatusRecord r{};
        r.kind = kStatusText;
        std::memcpy(r.text, text.c_str(), (text.size() + 1) * 2);
        return r;
    }

    std::filesystem::path root;
    std::u16string name;
};

TEST_F(QueueTest, FreshQueueIsEmpty) {
    StatusQueue q(name.c_str());
    ASSERT_TRUE(q.IsUsable());
    EXPECT_TRUE(q.IsCreator());
    StatusRecord r{};
    EXPECT_FALSE(q.TakeRecord(r));
}

TEST_F(QueueTest, ThirtyOneFitAndTheNextIsDroppedAfterRetries) {
    StatusQueue q(name.c_str());
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(q.PutRecord(Text(u"record " + std::u16string(1, char16_t(u'A' + i)))));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.PutRecord(Text(u"one too many")));
    auto waited = std::chrono::steady_clock::now() - start;
    // The writer waits 500 ms for room before it drops the record.
    EXPECT_GE(waited, std::chrono::milliseconds(480));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    for (int i = 0; i < 31; ++i) {
        StatusRecord r{};
        ASSERT_TRUE(q.TakeRecord(r));
        EXPECT_EQ(std::u16string(r.text), u"record " + std::u16string(1, char16_t(u'A' + i)));
    }
    StatusRecord r{};
    EXPECT_FALSE(q.TakeRecord(r));
}

TEST_F(QueueTest, IndicesWrapAndOrderHolds) {
    StatusQueue q(name.c_str());
    for (int i = 0; i < 70; ++i) {
        ASSERT_TRUE(q.PostProgress(i, 0, 0));
        StatusRecord r{};
        ASSERT_TRUE(q.TakeRecord(r));
        EXPECT_EQ(r.kind, kStatusProgress);
        EXPECT_EQ(r.values[0], i);
    }
    // With records waiting across the wrap point too.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(q.PostProgress(i, 0, 0));
    }
    for (int i = 0; i < 20; ++i) {
        StatusRecord r{};
        ASSERT_TRUE(q.TakeRecord(r));
        EXPECT_EQ(r.values[0], i);
    }
}

TEST_F(QueueTest, TextsUpTo254CharactersGoWholeLongerOnesEmpty) {
    struct Case {
        std::size_t length;
        std::size_t expected;
    } cases[] = {{0, 0}, {1, 1}, {254, 254}, {255, 0}, {400, 0}};
    StatusQueue q(name.c_str());
    for (const auto& c : cases) {
        std::u16string text(c.length, u'x');
        ASSERT_TRUE(q.PostText(text.c_str())) << c.length;
        StatusRecord r{};
        ASSERT_TRUE(q.TakeRecord(r));
        EXPECT_EQ(r.kind, kStatusText);
        EXPECT_EQ(std::u16string(r.text).size(), c.expected) << c.length;
    }
}

TEST_F(QueueTest, ProgressRecordLayout) {
    StatusQueue q(name.c_str());
    ASSERT_TRUE(q.PostProgress(10000, 0, 0));
    StatusRecord r{};
    ASSERT_TRUE(q.TakeRecord(r));
    unsigned char bytes[kStatusRecordSize];
    std::memcpy(bytes, &r, sizeof(bytes));
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[4] | (bytes[5] << 8), 10000);
    EXPECT_EQ(bytes[8] | bytes[9] | bytes[12] | bytes[13], 0);
}

TEST_F(QueueTest, SecondObjectAttachesWithoutClearing) {
    StatusQueue first(name.c_str());
    ASSERT_TRUE(first.PostText(u"before"));
    StatusQueue second(name.c_str());
    ASSERT_TRUE(second.IsUsable());
    EXPECT_FALSE(second.IsCreator());
    ASSERT_TRUE(second.PostText(u"after"));
    StatusRecord r{};
    ASSERT_TRUE(first.TakeRecord(r));
    EXPECT_EQ(std::u16string(r.text), u"before");
    ASSERT_TRUE(first.TakeRecord(r));
    EXPECT_EQ(std::u16string(r.text), u"after");
}

TEST_F(QueueTest, CorruptIndicesAreRefused) {
    // Any process can write the shared area; indices outside the ring must not be followed.
    StatusQueue q(name.c_str());
    ASSERT_TRUE(q.PostText(u"x"));
    SharedBlock raw(name.c_str(), kStatusAreaSize);
    ASSERT_TRUE(raw.IsUsable());
    std::vector<unsigned char> area(kStatusAreaSize);
    ASSERT_TRUE(raw.Load(area.data()));
    std::vector<unsigned char> before = area;
    for (auto [readIndex, writeIndex] :
         {std::pair{40, 1}, std::pair{0, 32}, std::pair{65535, 65535}}) {
        area[0] = static_cast<unsigned char>(readIndex);
        area[1] = static_cast<unsigned char>(readIndex >> 8);
        area[2] = static_cast<unsigned char>(writeIndex);
        area[3] = static_cast<unsigned char>(writeIndex >> 8);
        ASSERT_TRUE(raw.Store(area.data()));
        StatusRecord r{};
        EXPECT_FALSE(q.TakeRecord(r));
        EXPECT_FALSE(q.PostText(u"y"));
        std::vector<unsigned char> after(kStatusAreaSize);
        ASSERT_TRUE(raw.Load(after.data()));
        EXPECT_EQ(after, area); // nothing written
    }
    (void)before;
}

TEST_F(QueueTest, AttachingUsesTheSmallerSize) {
    SharedBlock creator(name.c_str(), 100);
    ASSERT_TRUE(creator.IsUsable());
    SharedBlock smaller(name.c_str(), 40);
    SharedBlock larger(name.c_str(), 400);
    ASSERT_TRUE(smaller.IsUsable());
    ASSERT_TRUE(larger.IsUsable());
    EXPECT_EQ(smaller.DataSize(), 40u);
    EXPECT_EQ(larger.DataSize(), 100u);
    std::vector<unsigned char> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    ASSERT_TRUE(creator.Store(data.data()));
    std::vector<unsigned char> seen(400, 0xEE);
    ASSERT_TRUE(larger.Load(seen.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), seen.begin()));
    EXPECT_EQ(seen[100], 0xEE); // only the creator's size is copied
}

TEST_F(QueueTest, SizeZeroIsUnusable) {
    SharedBlock block(name.c_str(), 0);
    EXPECT_FALSE(block.IsUsable());
    unsigned char b = 0;
    EXPECT_FALSE(block.Store(&b));
    EXPECT_FALSE(block.Load(&b));
}

TEST_F(QueueTest, NamesMustFitWithTheirSuffix) {
    // "_MUTEX_SUB" is the longest suffix (10 characters); the whole name must stay within 259.
    std::u16string fits(259 - 10, u'N');
    std::u16string tooLong(260 - 10, u'M');
    StatusQueue good(fits.c_str());
    EXPECT_TRUE(good.IsUsable());
    EXPECT_TRUE(good.PostText(u"fits"));
    StatusQueue bad(tooLong.c_str());
    EXPECT_FALSE(bad.PostText(u"does not fit"));

    // A block whose name and "_MUTEX" make 259 characters works; 260 do not.
    std::u16string block259(259 - 6, u'B');
    std::u16string block260(260 - 6, u'C');
    EXPECT_TRUE(SharedBlock(block259.c_str(), 16).IsUsable());
    EXPECT_FALSE(SharedBlock(block260.c_str(), 16).IsUsable());
}

TEST_F(QueueTest, SignalledBlockSendsAndReceives) {
    SignalledBlock a(name.c_str(), 8);
    SignalledBlock b(name.c_str(), 8);
    unsigned char out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char in[8] = {};
    EXPECT_FALSE(b.WaitReceive(in, nullptr, 10)); // nothing sent yet
    ASSERT_TRUE(a.Send(out));
    ASSERT_TRUE(b.WaitReceive(in, nullptr, 1000));
    EXPECT_EQ(std::memcmp(in, out, 8), 0);
    // The stop handle ends the wait without receiving.
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_FALSE(b.WaitReceive(in, stop, 1000));
    CloseHandle(stop);
}

// Collects posted messages for the watcher tests.
class Inbox : public ce_internal::MessageSink {
  public:
    bool Post(UINT message, WPARAM, LPARAM) override {
        std::lock_guard guard(lock);
        messages.push_back(message);
        arrived.notify_all();
        return true;
    }
    std::size_t WaitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, limit, [&] { return messages.size() >= count; });
        return messages.size();
    }
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<UINT> messages;
};

// The queue's event as the dialog makes it, and a window whose messages land in an inbox.
struct WatchedQueueEvent {
    explicit WatchedQueueEvent(const std::u16string& queueName)
        : window(ce_internal::RegisterMessageSink(&inbox)),
          event(CreateEventW(nullptr, TRUE, FALSE, (queueName + u"_EVENT").c_str())) {}
    ~WatchedQueueEvent() {
        ce_internal::UnregisterMessageSink(window);
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
    Inbox inbox;
    HWND window;
    HANDLE event;
};

TEST_F(QueueTest, WatcherGivesOneMessageForSeveralRecords) {
    WatchedQueueEvent watched(name);
    ASSERT_NE(watched.event, nullptr);
    StatusQueue q(name.c_str());
    // Records put before the watcher starts waiting: the event is already set once.
    ASSERT_TRUE(q.PostText(u"one"));
    ASSERT_TRUE(q.PostText(u"two"));
    ASSERT_TRUE(q.PostText(u"three"));
    {
        EventWatcher watcher(watched.event, watched.window, WM_USER + 257);
        ASSERT_TRUE(watcher.IsRunning());
        EXPECT_EQ(watched.inbox.WaitFor(1, std::chrono::seconds(5)), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(watched.inbox.WaitFor(2, std::chrono::milliseconds(1)), 1u);
        int taken = 0;
        StatusRecord r{};
        while (q.TakeRecord(r)) {
            ++taken;
        }
        EXPECT_EQ(taken, 3);
        // A record after the reset brings one more message.
        ASSERT_TRUE(q.PostText(u"four"));
        EXPECT_EQ(watched.inbox.WaitFor(2, std::chrono::seconds(5)), 2u);
        EXPECT_EQ(watched.inbox.messages[0], WM_USER + 257u);
    }
}

TEST_F(QueueTest, DestroyingAWaitingWatcherEndsItAtOnce) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    {
        EventWatcher watcher(event, nullptr, WM_USER + 257);
        ASSERT_TRUE(watcher.IsRunning());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Far below the 15 s after which the destructor would give the thread up; the room is for
    // a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    CloseHandle(event);
    // Without an event there is no thread.
    EventWatcher idle(nullptr, nullptr, 0);
    EXPECT_FALSE(idle.IsRunning());
}

// A writer far faster than the reader, as the item list construction of a large table is:
// each record it puts on the full queue waits for the one the reader takes, not for a fixed
// sleep, and the reader takes them as the dialog does (all it finds, on each watcher message).
TEST_F(QueueTest, AFastWriterOnAFullQueueGoesOnAsSoonAsTheReaderTakesEveryRecordInOrder) {
    WatchedQueueEvent watched(name);
    ASSERT_NE(watched.event, nullptr);
    StatusQueue q(name.c_str());
    // A hundred times the queue's slots: with a fixed wait of 100 ms a full queue, more than
    // ten seconds.
    constexpr int kRecords = 3200;
    std::atomic<int> dropped{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> received;
    {
        EventWatcher watcher(watched.event, watched.window, WM_USER + 257);
        ASSERT_TRUE(watcher.IsRunning());
        std::thread writer([&] {
            StatusQueue mine(name.c_str());
            for (int i = 0; i < kRecords; ++i) {
                if (!mine.PostProgress(i, 0, 0)) {
                    ++dropped;
                }
            }
        });
        std::size_t messages = 0;
        while (received.size() + static_cast<std::size_t>(dropped.load()) < kRecords &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            messages = watched.inbox.WaitFor(messages + 1, std::chrono::milliseconds(200));
            StatusRecord r{};
            while (q.TakeRecord(r)) {
                received.push_back(r.values[0]);
            }
        }
        writer.join();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dropped.load(), 0);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(received[i], i);
    }
    // Microseconds a record; the room is for a loaded machine and the sanitizers.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A watcher whose watched handle is closed ends its thread on the first, failed wait. The stop
// event stays open for the watcher all the same: destroying it later names no closed handle.
TEST_F(QueueTest, AWatcherWhoseWaitFailedIsDestroyedWithoutTouchingAClosedHandle) {
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const std::uint64_t start = ce_internal::ClosedHandleUses();
    auto watcher = std::make_unique<EventWatcher>(closed, nullptr, WM_USER + 257);
    ASSERT_TRUE(watcher->IsRunning());
    // The thread's wait names the closed event once, and the thread ends right after it.
    for (int i = 0; i < 500 && ce_internal::ClosedHandleUses() == start; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ce_internal::ClosedHandleUses(), start + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watcher.reset();
    EXPECT_EQ(ce_internal::ClosedHandleUses(), start + 1);
}

TEST_F(QueueTest, WritersOnManyThreadsKeepTheirOrder) {
    StatusQueue q(name.c_str());
    constexpr int kWriters = 4;
    constexpr int kEach = 200;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            StatusQueue mine(name.c_str());
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kEach; ++i) {
                while (!mine.PostProgress(w, i, 0)) {
                }
            }
        });
    }
    go = true;
    std::vector<int> next(kWriters, 0);
    int received = 0;
    while (received < kWriters * kEach) {
        StatusRecord r{};
        if (q.TakeRecord(r)) {
            ASSERT_EQ(r.values[1], next[r.values[0]]) << "writer " << r.values[0];
            ++next[r.values[0]];
            ++received;
        }
    }
    for (auto& t : writers) {
        t.join();
    }
}

} // namespace
