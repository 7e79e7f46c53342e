// Kernel objects within one process: names, events, mutexes, mappings, threads, waits and
// process handles as the instrument reports processes.
#include "ce/kernel.h"
#include "ce/sync.h"
#include "core/handles.h"
#include "kobjects/process_object.h"
#include "support/kobjects_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator HANDLE() const { return h; }
};

// Runs fn until it returns true or the time is up (for watching other threads).
bool Eventually(const std::function<bool()>& fn, milliseconds limit = milliseconds(5000)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (fn()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return fn();
}

// ---- Names ----

enum class Maker { Event, Mutex, Mapping };

HANDLE Make(Maker maker, const std::u16string& name) {
    switch (maker) {
    case Maker::Event:
        return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    case Maker::Mutex:
        return CreateMutexW(nullptr, FALSE, name.c_str());
    case Maker::Mapping:
        return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  name.c_str());
    }
    return nullptr;
}

std::string MakerName(Maker maker) {
    return maker == Maker::Event ? "Event" : maker == Maker::Mutex ? "Mutex" : "Mapping";
}

void PrintTo(Maker maker, std::ostream* out) {
    *out << MakerName(maker);
}

class NameTest : public KernelObjectsTest, public ::testing::WithParamInterface<Maker> {};

TEST_P(NameTest, CreatorGetsNoErrorAndSecondCreateGetsTheSameObject) {
    SetLastError(12345);
    Handle first(Make(GetParam(), Name("x")));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    Handle second(Make(GetParam(), Name("x")));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(first.h, second.h);
    // Names are compared exactly.
    Handle other(Make(GetParam(), Name("X")));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
}

TEST_P(NameTest, NamesUpTo259CharactersWork) {
    std::u16string longest = Name("");
    longest.resize(259, u'n');
    Handle ok(Make(GetParam(), longest));
    EXPECT_NE(ok, nullptr);
    SetLastError(0);
    Handle tooLong(Make(GetParam(), longest + u"n"));
    EXPECT_EQ(tooLong, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_P(NameTest, KindsShareOneNamespace) {
    for (Maker other : {Maker::Event, Maker::Mutex, Maker::Mapping}) {
        if (other == GetParam()) {
            continue;
        }
        std::u16string name = Name("taken" + std::to_string(static_cast<int>(other)));
        Handle owner(Make(other, name));
        ASSERT_NE(owner, nullptr);
        SetLastError(0);
        Handle clash(Make(GetParam(), name));
        EXPECT_EQ(clash, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_P(NameTest, ObjectEndsWithItsLastHandle) {
    HANDLE first = Make(GetParam(), Name("life"));
    Handle second(Make(GetParam(), Name("life")));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(first);
    Handle third(Make(GetParam(), Name("life")));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(second.h);
    second.h = nullptr;
    CloseHandle(third.h);
    third.h = nullptr;
    Handle fresh(Make(GetParam(), Name("life")));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NameTest,
                         ::testing::Values(Maker::Event, Maker::Mutex, Maker::Mapping),
                         [](const auto& testCase) { return MakerName(testCase.param); });

TEST_F(KernelObjectsTest, InstrumentsDoNotShareNames) {
    Handle mine(CreateEventW(nullptr, TRUE, TRUE, Name("e").c_str()));
    ASSERT_NE(mine, nullptr);
    auto otherRoot = root / "other";
    std::filesystem::create_directories(otherRoot / ".instrument");
    ce_internal::SetDeviceRootForTesting(otherRoot);
    {
        Handle theirs(CreateEventW(nullptr, TRUE, FALSE, Name("e").c_str()));
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(WaitForSingleObject(theirs, 0), WAIT_TIMEOUT);
    }
    ce_internal::SetDeviceRootForTesting(root);
    Handle again(CreateEventW(nullptr, TRUE, FALSE, Name("e").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
}

TEST_F(KernelObjectsTest, ResetClearsEveryObject) {
    Handle before(CreateEventW(nullptr, TRUE, TRUE, Name("e").c_str()));
    ce_reap::ResetKernelObjects(stateDir);
    Handle after(CreateEventW(nullptr, TRUE, FALSE, Name("e").c_str()));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(after, 0), WAIT_TIMEOUT);
}

TEST_F(KernelObjectsTest, NamedObjectsNeedAnInstrumentUnnamedOnesDoNot) {
    ce_internal::SetDeviceRootForTesting("");
    Handle named(CreateEventW(nullptr, FALSE, FALSE, Name("e").c_str()));
    EXPECT_EQ(named, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    Handle unnamed(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    EXPECT_NE(unnamed, nullptr);
    EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_OBJECT_0);
    ce_internal::SetDeviceRootForTesting(root);
}

// ---- Events ----

TEST_F(KernelObjectsTest, OpenEventFindsOnlyExistingEvents) {
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, Name("missing").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Handle mutex(CreateMutexW(nullptr, FALSE, Name("mutex").c_str()));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, Name("mutex").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    Handle created(CreateEventW(nullptr, FALSE, FALSE, Name("e").c_str()));
    Handle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, Name("e").c_str()));
    ASSERT_NE(opened, nullptr);
    // The opened handle names the same auto-reset event.
    ASSERT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
}

TEST_F(KernelObjectsTest, EventDataIsSharedByName) {
    Handle a(CreateEventW(nullptr, TRUE, FALSE, Name("e").c_str()));
    Handle b(CreateEventW(nullptr, TRUE, FALSE, Name("e").c_str()));
    EXPECT_EQ(GetEventData(a), 0u);
    ASSERT_TRUE(SetEventData(a, 0xCAFEF00D));
    EXPECT_EQ(GetEventData(b), 0xCAFEF00Du);
    Handle unnamed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(SetEventData(unnamed, 7));
    EXPECT_EQ(GetEventData(unnamed), 7u);
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    SetLastError(0);
    EXPECT_FALSE(SetEventData(mutex, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(KernelObjectsTest, ExistingEventKeepsItsResetModeAndState) {
    Handle manual(CreateEventW(nullptr, TRUE, TRUE, Name("e").c_str()));
    Handle again(CreateEventW(nullptr, FALSE, FALSE, Name("e").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(again));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
}

struct ResetCase {
    const char* name;
    bool manual;
    bool named;
};

void PrintTo(const ResetCase& c, std::ostream* out) {
    *out << c.name;
}

class ResetModeTest : public KernelObjectsTest, public ::testing::WithParamInterface<ResetCase> {};

// Four threads wait; each SetEvent of a manual event releases all of them and stays set, while
// an auto-reset event releases exactly one waiter per SetEvent.
TEST_P(ResetModeTest, SeveralWaiters) {
    const ResetCase& c = GetParam();
    Handle event(CreateEventW(nullptr, c.manual, FALSE, c.named ? Name("e").c_str() : nullptr));
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            waiting.fetch_add(1);
            if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) {
                woken.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(Eventually([&] { return waiting.load() == kWaiters; }));
    std::this_thread::sleep_for(milliseconds(20)); // let them reach the wait
    ASSERT_TRUE(SetEvent(event));
    if (c.manual) {
        EXPECT_TRUE(Eventually([&] { return woken.load() == kWaiters; }));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    } else {
        ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(woken.load(), 1);
        for (int expected = 2; expected <= kWaiters; ++expected) {
            ASSERT_TRUE(SetEvent(event));
            ASSERT_TRUE(Eventually([&] { return woken.load() == expected; }));
        }
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), kWaiters);
}

INSTANTIATE_TEST_SUITE_P(Events, ResetModeTest,
                         ::testing::Values(ResetCase{"ManualNamed", true, true},
                                           ResetCase{"AutoNamed", false, true},
                                           ResetCase{"ManualUnnamed", true, false},
                                           ResetCase{"AutoUnnamed", false, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Mutexes ----

TEST_F(KernelObjectsTest, MutexIsRecursiveAndOwnedByOneThread) {
    Handle mutex(CreateMutexW(nullptr, TRUE, Name("m").c_str()));
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // held twice now
    DWORD otherWait = 0;
    DWORD otherRelease = 0;
    std::thread([&] {
        otherWait = WaitForSingleObject(mutex, 50);
        SetLastError(0);
        ReleaseMutex(mutex);
        otherRelease = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_EQ(otherRelease, ERROR_NOT_OWNER);

    ASSERT_TRUE(ReleaseMutex(mutex));
    std::thread([&] { otherWait = WaitForSingleObject(mutex, 50); }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT); // still held once
    ASSERT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    std::thread([&] {
        otherWait = WaitForSingleObject(mutex, 1000);
        ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);
}

TEST_F(KernelObjectsTest, OpeningAnExistingMutexNeverGivesOwnership) {
    Handle created(CreateMutexW(nullptr, FALSE, Name("m").c_str()));
    Handle opened(CreateMutexW(nullptr, TRUE, Name("m").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(opened));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(KernelObjectsTest, MutexHandedOverReleasesOneWaiterAtATime) {
    Handle mutex(CreateMutexW(nullptr, TRUE, Name("m").c_str()));
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
                int now = inside.fetch_add(1) + 1;
                int seen = maxInside.load();
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                inside.fetch_sub(1);
                ASSERT_TRUE(ReleaseMutex(mutex));
            }
            done.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(ReleaseMutex(mutex));
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(maxInside.load(), 1);
}

DWORD TakeMutexAndReturn(LPVOID parameter) {
    return WaitForSingleObject(static_cast<HANDLE>(parameter), 0) == WAIT_OBJECT_0 ? 3 : 4;
}

TEST_F(KernelObjectsTest, MutexOfAnEndedThreadIsAbandoned) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        Handle mutex(CreateMutexW(nullptr, FALSE, named ? Name("m").c_str() : nullptr));
        Handle thread(CreateThread(nullptr, 0, TakeMutexAndReturn, mutex.h, 0, nullptr));
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 3u);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
        ASSERT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(ReleaseMutex(mutex));
    }
    // Threads not made by CreateThread abandon theirs too.
    Handle mutex(CreateMutexW(nullptr, FALSE, Name("std").c_str()));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
    HANDLE handles[2] = {mutex.h, mutex.h};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0);
    ReleaseMutex(mutex);
}

// ---- Waits ----

TEST_F(KernelObjectsTest, WaitAnyReportsTheFirstSignalledObject) {
    Handle a(CreateEventW(nullptr, FALSE, FALSE, Name("a").c_str()));
    Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle m(CreateMutexW(nullptr, FALSE, Name("m").c_str()));
    HANDLE handles[3] = {a.h, b.h, m.h};
    std::thread([&] { WaitForSingleObject(m, 0); }).join(); // abandoned, then free
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_ABANDONED_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(b);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    ReleaseMutex(m);

    // A later signal ends a wait that is already sleeping.
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(50));
        SetEvent(b);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
    setter.join();
}

TEST_F(KernelObjectsTest, WaitTimesOutWithoutSpinning) {
    Handle a(CreateEventW(nullptr, TRUE, FALSE, Name("a").c_str()));
    Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE handles[2] = {a.h, b.h};
    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    auto start = Clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 300), WAIT_TIMEOUT);
    auto waited = Clock::now() - start;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, milliseconds(2000));
    double cpuMs =
        (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 30.0);
}

TEST_F(KernelObjectsTest, WaitRefusesWhatItCannotDo) {
    Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    Handle mapping(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    HANDLE two[2] = {event.h, event.h};
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) {
        h = event.h;
    }
    struct Case {
        const char* what;
        std::function<DWORD()> wait;
        DWORD error;
    };
    const Case cases[] = {
        {"closed handle", [] { return WaitForSingleObject(reinterpret_cast<HANDLE>(0x7770), 0); },
         ERROR_INVALID_HANDLE},
        {"null handle", [] { return WaitForSingleObject(nullptr, 0); }, ERROR_INVALID_HANDLE},
        {"not waitable", [&] { return WaitForSingleObject(mapping, 0); }, ERROR_INVALID_HANDLE},
        {"no handles", [&] { return WaitForMultipleObjects(0, two, FALSE, 0); },
         ERROR_INVALID_PARAMETER},
        {"too many",
         [&] { return WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0); },
         ERROR_INVALID_PARAMETER},
        {"wait for all", [&] { return WaitForMultipleObjects(2, two, TRUE, 0); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.wait(), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
}

// ---- Threads ----

struct ThreadProbe {
    std::atomic<bool> ran{false};
    std::atomic<DWORD> id{0};
    HANDLE release = nullptr; // when set, the thread waits for it before returning
    std::atomic<bool> finished{false};
};

DWORD ProbeThread(LPVOID parameter) {
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->id.store(GetCurrentThreadId());
    probe->ran.store(true);
    if (probe->release != nullptr) {
        WaitForSingleObject(probe->release, 10000);
    }
    probe->finished.store(true);
    return 7;
}

// Calls that name a handle after it was closed are counted; values never given out are not.
TEST_F(KernelObjectsTest, UsesOfClosedHandlesAreCounted) {
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    Handle open(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Case {
        const char* what;
        std::function<void()> call;
        std::uint64_t counted;
    } cases[] = {
        {"set on a closed event", [&] { SetEvent(closed); }, 1},
        {"wait on a closed event", [&] { WaitForSingleObject(closed, 0); }, 1},
        {"second close", [&] { CloseHandle(closed); }, 1},
        {"set on an open event", [&] { SetEvent(open); }, 0},
        {"a value never given out", [] { SetEvent(reinterpret_cast<HANDLE>(0x3)); }, 0},
        {"null", [] { CloseHandle(nullptr); }, 0},
    };
    for (const auto& c : cases) {
        std::uint64_t before = ce_internal::ClosedHandleUses();
        c.call();
        EXPECT_EQ(ce_internal::ClosedHandleUses() - before, c.counted) << c.what;
    }
}

TEST_F(KernelObjectsTest, SuspendedThreadRunsAfterResumeAndReportsItsExitCode) {
    ThreadProbe probe;
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, ProbeThread, &probe, CREATE_SUSPENDED, &id));
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(probe.ran.load());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(probe.ran.load());
    EXPECT_EQ(probe.id.load(), id);
    EXPECT_NE(id, GetCurrentThreadId());
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ResumeThread(thread), 0u);
}

TEST_F(KernelObjectsTest, TerminatedThreadCountsAsEndedButRunsOn) {
    ThreadProbe probe;
    Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    probe.release = release;
    Handle thread(CreateThread(nullptr, 0, ProbeThread, &probe, 0, nullptr));
    ASSERT_TRUE(Eventually([&] { return probe.ran.load(); }));
    ASSERT_TRUE(TerminateThread(thread, 5));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(thread.h);
    thread.h = nullptr;
    EXPECT_FALSE(probe.finished.load());
    // The thread still has all it uses: it finishes by itself.
    SetEvent(release);
    EXPECT_TRUE(Eventually([&] { return probe.finished.load(); }));

    // A thread terminated before it was resumed never runs.
    ThreadProbe never;
    Handle suspended(CreateThread(nullptr, 0, ProbeThread, &never, CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(TerminateThread(suspended, 9));
    ASSERT_TRUE(GetExitCodeThread(suspended, &code));
    EXPECT_EQ(code, 9u);
    ResumeThread(suspended);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(never.ran.load());
}

// A thread's exit cleanup that takes its time: a C++ thread_local destructor, or a pthread-key
// destructor, which is where libcrypto frees a thread's error queue.
struct SlowCleanup {
    std::atomic<bool>* done = nullptr;
    ~SlowCleanup() {
        if (done != nullptr) {
            std::this_thread::sleep_for(milliseconds(50));
            done->store(true);
        }
    }
};

pthread_key_t slowCleanupKey;

DWORD ThreadWithSlowThreadLocal(LPVOID done) {
    static thread_local SlowCleanup cleanup;
    cleanup.done = static_cast<std::atomic<bool>*>(done);
    return 3;
}

DWORD ThreadWithSlowKeyDestructor(LPVOID done) {
    pthread_setspecific(slowCleanupKey, new SlowCleanup{static_cast<std::atomic<bool>*>(done)});
    return 3;
}

// Whoever sees a thread ended may end the process: what the thread's exit cleanup frees would
// be lost if it had not run by then.
TEST_F(KernelObjectsTest, ThreadCountsAsEndedOnlyAfterItsExitCleanup) {
    // A thread has ended first, so that the platform's key is older than this test's: within a
    // round of key destructors the older key's runs first.
    ThreadProbe probe;
    Handle first(CreateThread(nullptr, 0, ProbeThread, &probe, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(pthread_key_create(&slowCleanupKey,
                                 [](void* keyed) { delete static_cast<SlowCleanup*>(keyed); }),
              0);
    const struct {
        const char* what;
        LPTHREAD_START_ROUTINE run;
    } cases[] = {
        {"thread_local destructor", ThreadWithSlowThreadLocal},
        {"pthread-key destructor", ThreadWithSlowKeyDestructor},
    };
    for (const auto& c : cases) {
        std::atomic<bool> done{false};
        Handle thread(CreateThread(nullptr, 0, c.run, &done, 0, nullptr));
        ASSERT_NE(thread, nullptr) << c.what;
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << c.what;
        EXPECT_TRUE(done.load()) << c.what;
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code)) << c.what;
        EXPECT_EQ(code, 3u) << c.what;
    }
    pthread_key_delete(slowCleanupKey);
}

TEST_F(KernelObjectsTest, ThreadCallsRefuseOtherHandles) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(event, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ResumeThread(event), 0xFFFFFFFFu);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelObjectsTest, CriticalSectionExcludesOtherThreadsAndNests) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0; // guarded by section only
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            EnterCriticalSection(&section);
            EnterCriticalSection(&section);
            ++counter;
            LeaveCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
    DeleteCriticalSection(&section);
}

// ---- File mappings ----

TEST_F(KernelObjectsTest, NamedMappingIsSharedAndKeepsTheCreatorsSize) {
    Handle first(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100,
                                    Name("map").c_str()));
    ASSERT_NE(first, nullptr);
    auto* a = static_cast<char*>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 100));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(a[i], 0) << "a new mapping is zero";
    }
    std::strcpy(a, "shared");
    Handle second(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 5000,
                                     Name("map").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(second, FILE_MAP_WRITE, 0, 0, 5000), nullptr); // still 100 bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    auto* b = static_cast<char*>(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "shared");
    a[0] = 'S';
    EXPECT_EQ(b[0], 'S');
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(KernelObjectsTest, ViewKeepsItsMappingAliveAndANewCreatorStartsFromZero) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        Name("map").c_str());
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "kept");
    CloseHandle(mapping);
    {
        Handle again(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        Name("map").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        auto* seen = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(seen, nullptr);
        EXPECT_STREQ(seen, "kept");
        UnmapViewOfFile(seen);
    }
    UnmapViewOfFile(view);
    Handle fresh(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    Name("map").c_str()));
    EXPECT_EQ(GetLastError(), 0u);
    auto* zero = static_cast<char*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero[0], 0);
    UnmapViewOfFile(zero);
}

TEST_F(KernelObjectsTest, MappingsRefuseWhatTheyCannotDo) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle big(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x30000, nullptr));
    Handle readOnly(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr));
    ASSERT_NE(big, nullptr);
    struct Case {
        const char* what;
        std::function<void*()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"file-backed",
         [&] { return CreateFileMappingW(event, nullptr, PAGE_READWRITE, 0, 16, nullptr); },
         ERROR_NOT_SUPPORTED},
        {"size 0",
         [] {
             return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0,
                                       nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"protection",
         [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, 0x40, 0, 16, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"not a mapping", [&] { return MapViewOfFile(event, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"unaligned offset", [&] { return MapViewOfFile(big, FILE_MAP_WRITE, 0, 4096, 16); },
         ERROR_MAPPED_ALIGNMENT},
        {"offset past the end", [&] { return MapViewOfFile(big, FILE_MAP_WRITE, 0, 0x30000, 0); },
         ERROR_INVALID_PARAMETER},
        {"view past the end",
         [&] { return MapViewOfFile(big, FILE_MAP_WRITE, 0, 0x20000, 0x10001); },
         ERROR_INVALID_PARAMETER},
        {"copy on write", [&] { return MapViewOfFile(big, FILE_MAP_COPY, 0, 0, 0); },
         ERROR_INVALID_PARAMETER},
        {"write to read-only", [&] { return MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A view at an aligned offset sees the memory behind it.
    auto* whole = static_cast<char*>(MapViewOfFile(big, FILE_MAP_WRITE, 0, 0, 0));
    auto* tail = static_cast<char*>(MapViewOfFile(big, FILE_MAP_READ, 0, 0x20000, 0));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(tail, nullptr);
    whole[0x20000 + 5] = 'x';
    EXPECT_EQ(tail[5], 'x');
    UnmapViewOfFile(tail);
    UnmapViewOfFile(whole);
}

// ---- Process handles, as the instrument reports processes ----

class ProcessHandleTest : public KernelObjectsTest {
  protected:
    // Process ids that no real process has here: the table does not care.
    static constexpr int kChild = 4100001;
    static constexpr int kOtherOwner = 4100002;
    int me = static_cast<int>(GetCurrentProcessId());
};

TEST_F(ProcessHandleTest, SignalledWithItsExitCodeWhenTheProcessEnds) {
    ce_reap::ProcessStarted(stateDir, kChild, me);
    Handle process(ce_internal::OpenProcessHandle(kChild));
    ASSERT_NE(process, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0); });
    std::this_thread::sleep_for(milliseconds(20));
    ce_reap::ProcessExited(stateDir, kChild, 42);
    ce_reap::ReapProcess(stateDir, kChild);
    waiter.join();
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 42u);
}

TEST_F(ProcessHandleTest, ProcessThatEndedBeforeItsOwnerLookedIsStillThere) {
    ce_reap::ProcessStarted(stateDir, kChild, me);
    ce_reap::ProcessExited(stateDir, kChild, 3);
    ce_reap::ReapProcess(stateDir, kChild);
    HANDLE process = ce_internal::OpenProcessHandle(kChild);
    HANDLE thread = ce_internal::OpenProcessHandle(kChild);
    ASSERT_NE(process, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(thread, &code));
    EXPECT_EQ(code, 3u);
    CloseHandle(process);
    CloseHandle(thread);
    // With its last handle the object is gone.
    SetLastError(0);
    EXPECT_EQ(ce_internal::OpenProcessHandle(kChild), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessHandleTest, ReferenceHeldForAnOwnerThatDiedIsDropped) {
    ce_reap::ProcessStarted(stateDir, kChild, kOtherOwner);
    ce_reap::ReapProcess(stateDir, kOtherOwner);
    EXPECT_EQ(ce_internal::OpenProcessHandle(kChild), nullptr);
}

TEST_F(ProcessHandleTest, ReusedProcessIdNamesTheNewProcess) {
    ce_reap::ProcessStarted(stateDir, kChild, me);
    Handle old(ce_internal::OpenProcessHandle(kChild));
    ce_reap::ProcessExited(stateDir, kChild, 1);
    ce_reap::ReapProcess(stateDir, kChild);
    ce_reap::ProcessStarted(stateDir, kChild, me);
    Handle current(ce_internal::OpenProcessHandle(kChild));
    Handle second(ce_internal::OpenProcessHandle(kChild));
    EXPECT_EQ(WaitForSingleObject(current, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    ce_reap::ProcessExited(stateDir, kChild, 2);
    DWORD code = 0;
    GetExitCodeProcess(old, &code);
    EXPECT_EQ(code, 1u);
    GetExitCodeProcess(second, &code);
    EXPECT_EQ(code, 2u);
}

TEST_F(ProcessHandleTest, UnknownProcessAndWrongHandles) {
    SetLastError(0);
    EXPECT_EQ(ce_internal::OpenProcessHandle(kChild), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(event, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
