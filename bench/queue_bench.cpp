// Status queue speed, measured against a pipe round trip between the same two processes:
//   PairPostTake   PostText plus TakeRecord, each copying the whole area out and back
//   WatcherWake    from PutRecord in the second process to the watcher's message here
//   PipeRoundTrip  one byte to the second process and back (the baseline)
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"
#include "ce_testing/runtime.h"
#include "channels/event_watcher.h"
#include "channels/status_queue.h"
#include "core/message_sink.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const WCHAR* kQueueName = u"BENCH_CMNMEM";
int toChild = -1;
int fromChild = -1;

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The second process: echoes 'e', and on 'p' puts a progress record stamped with the time.
[[noreturn]] void ChildLoop(int in, int out) {
    StatusQueue queue(kQueueName);
    char c;
    while (read(in, &c, 1) == 1) {
        if (c == 'e') {
            if (write(out, &c, 1) != 1) {
                break;
            }
        } else if (c == 'p') {
            std::int64_t now = NowNs();
            queue.PostProgress(static_cast<std::int32_t>(now & 0xFFFFFFFF),
                               static_cast<std::int32_t>(now >> 32), 0);
        }
    }
    _exit(0);
}

void PipeRoundTrip(benchmark::State& state) {
    char c = 'e';
    for (auto _ : state) {
        if (write(toChild, &c, 1) != 1 || read(fromChild, &c, 1) != 1) {
            state.SkipWithError("pipe failed");
            break;
        }
    }
}
BENCHMARK(PipeRoundTrip)->UseRealTime();

void PairPostTake(benchmark::State& state) {
    StatusQueue queue(kQueueName);
    StatusRecord record{};
    for (auto _ : state) {
        queue.PostText(u"Checking the file format...");
        queue.TakeRecord(record);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(PairPostTake)->UseRealTime();

class StampInbox : public ce_internal::MessageSink {
  public:
    explicit StampInbox(StatusQueue& q) : queue(q) {}
    bool Post(UINT, WPARAM, LPARAM) override {
        std::int64_t now = NowNs();
        StatusRecord r{};
        while (queue.TakeRecord(r)) {
            std::int64_t put = static_cast<std::uint32_t>(r.values[0]) |
                               (static_cast<std::int64_t>(r.values[1]) << 32);
            latencyNs.store(now - put);
        }
        arrived.fetch_add(1);
        arrived.notify_all();
        return true;
    }
    StatusQueue& queue;
    std::atomic<std::int64_t> latencyNs{0};
    std::atomic<int> arrived{0};
};

void WatcherWake(benchmark::State& state) {
    StatusQueue queue(kQueueName);
    std::u16string eventName = std::u16string(kQueueName) + u"_EVENT";
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    StampInbox inbox(queue);
    HWND window = ce_internal::RegisterMessageSink(&inbox);
    {
        EventWatcher watcher(event, window, WM_USER + 257);
        char c = 'p';
        for (auto _ : state) {
            int before = inbox.arrived.load();
            if (write(toChild, &c, 1) != 1) {
                state.SkipWithError("pipe failed");
                break;
            }
            while (inbox.arrived.load() == before) {
                inbox.arrived.wait(before);
            }
            state.SetIterationTime(static_cast<double>(inbox.latencyNs.load()) * 1e-9);
        }
    }
    ce_internal::UnregisterMessageSink(window);
    CloseHandle(event);
}
BENCHMARK(WatcherWake)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("queue-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / ".instrument");
    ce_internal::SetDeviceRootForTesting(root);
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
        return 1;
    }
    pid_t child = fork();
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        ChildLoop(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    close(toChild);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
