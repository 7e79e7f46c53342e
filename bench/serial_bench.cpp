// The serial link on a real line: a program of a booted instrument (linkprobe bench) holds a
// SerialLink on COM1 while this process is the PC at the pseudo-terminal's other end.
//
//   SendToPc          one message from a request on the program's stdin, through Send, to its
//                     bytes at the PC's end
//   PipeRoundTrip     the baseline in the same run: the same request, the program writes the
//                     message to its stdout pipe instead
//   ProgressMessages  10000 "resp_prog_N\r" through Send (pacing on the transmit room), every
//                     one checked at the PC's end
//
// The last line gives the message's ratio to the pipe round trip (medians of 5 repetitions).
//
//   serial_bench [benchmark options]
#include "bench/bench_ratio.h"
#include "bench/bench_spawn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kProgressCount = 10000;

using bench::BinDir;

pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
    return bench::SpawnHeadless(argv, in, out);
}

// Reads exactly size bytes from fd (fewer when 10 s pass).
std::string ReadExactly(int fd, std::size_t size) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        char buffer[65536];
        // Asking for no more than is still missing leaves the bytes of a following message in the
        // descriptor.
        ssize_t n = read(fd, buffer, std::min(sizeof(buffer), size - got.size()));
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

// Reads one line (up to '\n') from fd.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        if (read(fd, &c, 1) == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }
    return line;
}

// A booted instrument running linkprobe, its stdin and stdout, and the PC's end of COM1.
class Bench {
  public:
    bool Start() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("serial-bench-" + std::to_string(rd()));
        const std::string instrument = (BinDir() / "instrument").string();
        pid_t init = Spawn({instrument, "--root", root_.string(), "init"}, -1, -1);
        int status = 0;
        // A raw wait status of 0 means a normal exit with code 0.
        if (init < 0 || waitpid(init, &status, 0) != init || status != 0) {
            return false;
        }
        fs::create_directories(root_ / "Windows");
        fs::copy_file(BinDir() / "linkprobe", root_ / "Windows" / "linkprobe.exe");
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return false;
        }
        pid_ = Spawn({instrument, "--root", root_.string(), "run", "\\Windows\\linkprobe.exe",
                      "bench", std::to_string(kProgressCount)},
                     in[0], out[1]);
        // With the parent's copies of the child's ends closed, a write to a program that has ended
        // fails instead of filling the pipe.
        close(in[0]);
        close(out[1]);
        toProgram_ = in[1];
        fromProgram_ = out[0];
        fcntl(fromProgram_, F_SETFL, O_NONBLOCK);
        const fs::path link = root_ / ".instrument" / "COM1";
        // COM1 appears only some time after the spawn, so opening is retried for about 20 s (2000
        // tries, 10 ms apart).
        for (int i = 0; i < 2000 && pc_ < 0; ++i) {
            pc_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (pc_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (pc_ < 0) {
            return false;
        }
        // Raw mode has to be set before any traffic: default terminal settings can turn the '\r'
        // that ends each message into '\n' and echo input back.
        termios t;
        tcgetattr(pc_, &t);
        cfmakeraw(&t);
        tcsetattr(pc_, TCSANOW, &t);
        return write(pc_, "g", 1) == 1 && ReadLine(fromProgram_) == "bench ready";
    }
    ~Bench() {
        // The program is told to quit and waited for before its folder is removed.
        if (toProgram_ >= 0) {
            [[maybe_unused]] ssize_t n = write(toProgram_, "q\n", 2);
            close(toProgram_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (fromProgram_ >= 0) {
            close(fromProgram_);
        }
        if (pc_ >= 0) {
            close(pc_);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool Ask(char what) {
        char line[2] = {what, '\n'};
        return write(toProgram_, line, 2) == 2;
    }
    int Pc() const { return pc_; }
    int FromProgram() const { return fromProgram_; }

  private:
    fs::path root_;
    pid_t pid_ = -1;
    int toProgram_ = -1;
    int fromProgram_ = -1;
    int pc_ = -1;
};

Bench* running = nullptr;

void OneMessage(benchmark::State& state, char request, bool throughLink) {
    const std::string expected = "resp_ping\r";
    for (auto _ : state) {
        running->Ask(request);
        std::string got =
            ReadExactly(throughLink ? running->Pc() : running->FromProgram(), expected.size());
        if (got != expected) {
            state.SkipWithError("the message did not arrive as sent");
            break;
        }
    }
}

void BM_SendToPc(benchmark::State& state) {
    OneMessage(state, 's', true);
}
void BM_PipeRoundTrip(benchmark::State& state) {
    OneMessage(state, 'p', false);
}

void BM_ProgressMessages(benchmark::State& state) {
    std::string expected;
    for (int i = 0; i < kProgressCount; ++i) {
        expected += "resp_prog_" + std::to_string(i) + "\r";
    }
    for (auto _ : state) {
        running->Ask('g');
        std::string got = ReadExactly(running->Pc(), expected.size());
        std::string result = ReadLine(running->FromProgram());
        if (got != expected || result != "refused=0 drained=1") {
            state.SkipWithError("progress messages were lost or changed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kProgressCount);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
}

BENCHMARK(BM_SendToPc)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeRoundTrip)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressMessages)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Bench b;
    if (!b.Start()) {
        std::fprintf(stderr, "serial_bench: the instrument or its line did not come up\n");
        return 1;
    }
    running = &b;
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("ratio%s\n",
                reporter.Ratio("send/pipe", "BM_SendToPc", "BM_PipeRoundTrip").c_str());
    return 0;
}
