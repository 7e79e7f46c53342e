// The instrument's own access to the programs' named kernel objects (a loaded driver's events,
// mutexes and mappings): it opens what a program made, sees and changes the same state, never
// waits without bound, and keeps an object alive until it closes its handle.
#include "ce/kernel.h"
#include "ce/sync.h"
#include "instrument/link/host_objects.h"
#include "support/kobjects_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

using ce_kobj::HostObjects;
using ce_kobj::kHostWaitFailed;
using ce_kobj::kHostWaitTimeout;

class HostObjectsTest : public KernelObjectsTest {};

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

TEST_F(HostObjectsTest, OpensOnlyWhatExistsWithItsKind) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Name("event").c_str());
    ASSERT_NE(event, nullptr);
    HostObjects host(stateDir);
    std::uint32_t error = 0;
    EXPECT_NE(host.OpenEvent(Name("event"), &error), 0u);
    EXPECT_EQ(host.OpenEvent(Name("missing"), &error), 0u);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(host.OpenMutex(Name("event"), &error), 0u);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(HostObjectsTest, EventsAndMappingsAreSharedWithThePrograms) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, Name("auto").c_str());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        Name("map").c_str());
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    HostObjects host(stateDir);
    std::uint32_t error = 0;
    const std::uint32_t e = host.OpenEvent(Name("auto"), &error);
    void* memory = nullptr;
    std::uint64_t size = 0;
    const std::uint32_t m = host.OpenMapping(Name("map"), &memory, &size, &error);
    ASSERT_NE(e, 0u);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(size, 4096u);
    std::memcpy(memory, "from the instrument", 20);
    EXPECT_STREQ(view, "from the instrument");

    // The program's set ends the instrument's wait, which takes the auto-reset event.
    SetEvent(event);
    EXPECT_EQ(host.Wait(&e, 1, 1000), 0u);
    EXPECT_EQ(host.Wait(&e, 1, 0), kHostWaitTimeout);
    // And the other way round.
    EXPECT_TRUE(host.SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(event);
}

TEST_F(HostObjectsTest, WaitsAreBoundedAndEndWhenAProgramSets) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Name("late").c_str());
    HostObjects host(stateDir);
    std::uint32_t error = 0;
    const std::uint32_t e = host.OpenEvent(Name("late"), &error);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(host.Wait(&e, 1, 0xFFFFFFFFu), kHostWaitFailed); // no wait without end
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = ThreadCpuMs();
    EXPECT_EQ(host.Wait(&e, 1, 300), kHostWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_LT(ThreadCpuMs() - cpuBefore, 30.0); // it looks briefly, then sleeps
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(event);
    });
    EXPECT_EQ(host.Wait(&e, 1, 5000), 0u);
    setter.join();
    CloseHandle(event);
}

// Request and answer in turn, as a disk driver and the launcher do: every signal ends the
// other side's wait, whether it comes while that side still looks or once it sleeps.
TEST_F(HostObjectsTest, ExchangesInTurnWithAProgramLoseNoSignal) {
    HANDLE request = CreateEventW(nullptr, FALSE, FALSE, Name("request").c_str());
    HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, Name("answer").c_str());
    ASSERT_NE(request, nullptr);
    ASSERT_NE(answer, nullptr);
    HostObjects host(stateDir);
    std::uint32_t error = 0;
    const std::uint32_t r = host.OpenEvent(Name("request"), &error);
    const std::uint32_t a = host.OpenEvent(Name("answer"), &error);
    ASSERT_NE(r, 0u);
    ASSERT_NE(a, 0u);
    constexpr int kRounds = 2000;
    std::atomic<int> answered{0};
    std::thread program([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(request, 5000) != WAIT_OBJECT_0) {
                return;
            }
            // Every 100th answer comes late, after the instrument's wait has gone to sleep.
            if (i % 100 == 99) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            answered = i + 1;
            SetEvent(answer);
        }
    });
    int done = 0;
    for (; done < kRounds; ++done) {
        if (!host.SetEvent(r) || host.Wait(&a, 1, 5000) != 0u || answered != done + 1) {
            break;
        }
    }
    program.join();
    EXPECT_EQ(done, kRounds);
    CloseHandle(answer);
    CloseHandle(request);
}

TEST_F(HostObjectsTest, MutexIsTakenInTurnWithThePrograms) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, Name("mutex").c_str()); // owned by this thread
    HostObjects host(stateDir);
    std::uint32_t error = 0;
    const std::uint32_t m = host.OpenMutex(Name("mutex"), &error);
    ASSERT_NE(m, 0u);
    std::uint32_t taken = kHostWaitFailed;
    std::atomic<bool> timedOut{false};
    std::thread other([&] {
        taken = host.Wait(&m, 1, 50);
        if (taken != kHostWaitTimeout) {
            return;
        }
        timedOut = true;
        taken = host.Wait(&m, 1, 5000); // after the release below
        host.ReleaseMutex(m);
    });
    // The release comes only once the first wait has timed out on the held mutex, however
    // late that thread runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!timedOut && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReleaseMutex(mutex);
    other.join();
    EXPECT_TRUE(timedOut); // the mutex was not the other side's while this thread held it
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST_F(HostObjectsTest, ObjectLivesUntilTheInstrumentClosesItsHandle) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Name("kept").c_str());
    HostObjects host(stateDir);
    std::uint32_t error = 0;
    const std::uint32_t e = host.OpenEvent(Name("kept"), &error);
    ASSERT_NE(e, 0u);
    CloseHandle(event); // the program's last handle
    HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, Name("kept").c_str());
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    host.Close(e);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, Name("kept").c_str()), nullptr);
    EXPECT_EQ(host.OpenCount(), 0u);
}

} // namespace
