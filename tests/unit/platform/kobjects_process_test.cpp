// Kernel objects across processes of one instrument. The children are the kobjects_child
// program run with a role; the test plays the instrument's part (ce_reap) for them.
#include "ce/kernel.h"
#include "ce/sync.h"
#include "host/spawn.h"
#include "kobjects/process_object.h"
#include "support/kobjects_fixture.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The other process, running tests/programs/kobjects_child.cpp in the given role.
class Child {
  public:
    Child(const std::string& role, const std::filesystem::path& root, const std::u16string& name) {
        host::SpawnOptions options;
        options.argv = {SETUP_BIN_DIR "/kobjects_child", role, root.string(),
                        std::string(name.begin(), name.end())};
        pid_ = host::Spawn(options).pid;
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait(10000);
        }
    }
    int Pid() const { return pid_; }
    void Kill() const { kill(pid_, SIGKILL); }
    // The exit code (128 + signal for a killed child), or -1 when it did not end in time.
    int Wait(int timeoutMs) {
        const std::optional<int> code = host::WaitExit(pid_, milliseconds(timeoutMs));
        if (!code) {
            return -1;
        }
        reaped_ = true;
        return *code;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

using CrossProcessTest = KernelObjectsTest;

TEST_F(CrossProcessTest, ObjectsAreSharedByName) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, Name("EV").c_str());
    ASSERT_TRUE(SetEventData(done, 1234));
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, Name("GO").c_str());
    HANDLE mutex = CreateMutexW(nullptr, TRUE, Name("MX").c_str());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                        Name("MAP").c_str());
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "from parent");

    Child child("share", root, Name(""));
    ASSERT_GT(child.Pid(), 0);
    ASSERT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0) << "child: " << child.Wait(0);
    EXPECT_EQ(GetEventData(done), 5678u);
    EXPECT_STREQ(view, "from child");
    ASSERT_TRUE(SetEvent(go));
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(child.Wait(20000), 0);
    ce_reap::ReapProcess(stateDir, child.Pid());

    // The parent's handles keep everything alive after the child is gone.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_STREQ(view, "from child");
    ReleaseMutex(mutex);
    UnmapViewOfFile(view);
    for (HANDLE h : {done, go, mutex, mapping}) {
        CloseHandle(h);
    }
}

TEST_F(CrossProcessTest, KilledHoldersMutexIsAbandonedAndItsObjectsGo) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, Name("READY").c_str());
    Child child("hold", root, Name(""));
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "child: " << child.Wait(0);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Name("MX").c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(mutex, 100), WAIT_TIMEOUT);
    {
        // While its holder lives, the mapping is there with what it wrote.
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                            Name("MAP").c_str());
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        EXPECT_STREQ(view, "left behind");
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }

    DWORD waitResult = 0;
    BOOL released = FALSE;
    Clock::time_point returned;
    std::thread waiter([&] {
        waitResult = WaitForSingleObject(mutex, 20000);
        returned = Clock::now();
        released = ReleaseMutex(mutex); // an abandoned mutex is the waiter's all the same
    });
    child.Kill();
    EXPECT_EQ(child.Wait(20000), 128 + SIGKILL);
    std::this_thread::sleep_for(milliseconds(50));
    auto reaped = Clock::now();
    ce_reap::ReapProcess(stateDir, child.Pid());
    waiter.join();
    EXPECT_EQ(waitResult, WAIT_ABANDONED_0);
    EXPECT_LT(returned - reaped, milliseconds(500));
    EXPECT_TRUE(released);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);

    // Nobody holds the mapping any more: a new creator gets fresh, cleared memory.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        Name("MAP").c_str());
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(ready);
}

TEST_F(CrossProcessTest, ProcessKilledInsideATableChangeBlocksNobody) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, Name("READY").c_str());
    Child child("lock-table", root, Name(""));
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "child: " << child.Wait(0);
    child.Kill();
    EXPECT_EQ(child.Wait(20000), 128 + SIGKILL);
    // No reaping needed: the next process to change the table takes the lock over.
    auto start = Clock::now();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Name("after").c_str());
    EXPECT_NE(event, nullptr);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    CloseHandle(event);
    CloseHandle(ready);
}

TEST_F(CrossProcessTest, ProcessHandleOfARealChild) {
    Child child("exit", root, Name(""));
    ce_reap::ProcessStarted(stateDir, child.Pid(), static_cast<int>(GetCurrentProcessId()));
    HANDLE process = ce_internal::OpenProcessHandle(child.Pid());
    ASSERT_NE(process, nullptr);
    DWORD waitResult = 0;
    std::thread waiter([&] { waitResult = WaitForSingleObject(process, 20000); });
    int code = child.Wait(20000);
    EXPECT_EQ(code, 42);
    ce_reap::ProcessExited(stateDir, child.Pid(), code);
    ce_reap::ReapProcess(stateDir, child.Pid());
    waiter.join();
    EXPECT_EQ(waitResult, WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    CloseHandle(process);
}

} // namespace
