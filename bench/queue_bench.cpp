// Status queue speed, measured against a pipe round trip between the same two processes:
//   PairPostTake       PostText plus TakeRecord, each copying the whole area out and back
//   WatcherWake        from PutRecord in the second process to the watcher's message here, the
//                      record put right after the previous message, while the watcher still
//                      looks at its event before it sleeps
//   WatcherWakeAsleep  the same with the record put 1 ms after the previous message, when the
//                      watcher sleeps in the kernel (the usual case: progress comes seldom)
//   PipeRoundTrip      one byte to the second process and back (the baseline)
// The medians of 5 repetitions; the last line gives each one's ratio to the pipe round trip.
#include "bench/bench_ratio.h"
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"
#include "ce_testing/runtime.h"
#include "channels/event_watcher.h"
#include "channels/status_queue.h"
#include "core/message_sink.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Forks a helper process and drives it over two pipes with one-byte commands, so that queue and
// wake-up costs can be set beside a bare pipe round trip. Both processes open the status queue
// under this one name, and the watcher's event name is built from it. The device root is set
// before the fork so that both share it, and the pipe ends are stored before the benchmarks run.
// Closing the command pipe ends the helper.
const WCHAR* kQueueName = u"BENCH_CMNMEM";
int toChild = -1;
int fromChild = -1;

// The monotonic clock is common to all processes of the machine, so a stamp from the child can be
// subtracted from a reading here.
std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The second process: echoes 'e', and on 'p' puts a progress record stamped with the time.
[[noreturn]] void ChildLoop(int in, int out) {
    StatusQueue queue(kQueueName);
    char c;
    // The loop ends when the parent closes its write end and read returns 0.
    while (read(in, &c, 1) == 1) {
        if (c == 'e') {
            if (write(out, &c, 1) != 1) {
                break;
            }
        } else if (c == 'p') {
            std::int64_t now = NowNs();
            // The stamp is split into two 32-bit halves: 5,000,000,000 ns travels as 705,032,704
            // and 1.
            queue.PostProgress(static_cast<std::int32_t>(now & 0xFFFFFFFF),
                               static_cast<std::int32_t>(now >> 32), 0);
        }
    }
    // Leaves without running the exit handlers or flushing the stdio buffers inherited through the
    // fork.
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
BENCHMARK(PipeRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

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
BENCHMARK(PairPostTake)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

class StampInbox : public ce_internal::MessageSink {
  public:
    explicit StampInbox(StatusQueue& q) : queue(q) {}
    bool Post(UINT, WPARAM, LPARAM) override {
        // Read before the queue is drained, so that taking the records does not count as latency.
        std::int64_t now = NowNs();
        StatusRecord r{};
        while (queue.TakeRecord(r)) {
            // The low half may arrive negative; without the unsigned cast its sign would spread
            // over the high half.
            std::int64_t put = static_cast<std::uint32_t>(r.values[0]) |
                               (static_cast<std::int64_t>(r.values[1]) << 32);
            latencyNs.store(now - put);
        }
        // Raised after the latency is stored, so whoever sees the new count also reads the
        // matching latency.
        arrived.fetch_add(1);
        arrived.notify_all();
        return true;
    }
    StatusQueue& queue;
    std::atomic<std::int64_t> latencyNs{0};
    std::atomic<int> arrived{0};
};

// From the second process's PutRecord to the watcher's message here; each record is asked for
// `pause` after the previous message arrived.
void Wake(benchmark::State& state, std::chrono::microseconds pause) {
    StatusQueue queue(kQueueName);
    std::u16string eventName = std::u16string(kQueueName) + u"_EVENT";
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    StampInbox inbox(queue);
    HWND window = ce_internal::RegisterMessageSink(&inbox);
    {
        EventWatcher watcher(event, window, WM_USER + 257);
        char c = 'p';
        for (auto _ : state) {
            if (pause.count() > 0) {
                std::this_thread::sleep_for(pause);
            }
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

void WatcherWake(benchmark::State& state) {
    Wake(state, std::chrono::microseconds(0));
}
// A fixed count: the manual time is a small part of each iteration's, so that google-benchmark's
// own choice would run for minutes.
BENCHMARK(WatcherWake)
    ->UseManualTime()
    ->Iterations(20000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// 1 ms is far longer than the waiter's look at the event before it sleeps.
void WatcherWakeAsleep(benchmark::State& state) {
    Wake(state, std::chrono::microseconds(1000));
}
BENCHMARK(WatcherWakeAsleep)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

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
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("ratio%s%s%s\n",
                reporter.Ratio("post+take/pipe", "PairPostTake", "PipeRoundTrip").c_str(),
                reporter.Ratio("wake-spinning/pipe", "WatcherWake", "PipeRoundTrip").c_str(),
                reporter.Ratio("wake-asleep/pipe", "WatcherWakeAsleep", "PipeRoundTrip").c_str());

    close(toChild);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
