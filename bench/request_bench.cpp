// The instrument's request path, measured from a program of a booted instrument (request_probe)
// against a pipe round trip between the same program and this process, in the same run:
//   request    one I/O control request on a "GIO1:" handle held open
//   one-shot   one "GIO1:" query that opens the device, makes the request and closes it
//   pipe       one byte from the program to this process and back (the baseline)
// and the instrument's start (a run of a program that ends at once) on a journal of 65,000
// lines against the same start on a fresh journal: wall time and the instrument's peak RSS.
// Prints the medians; the last line gives the ratios, each named work/baseline.
//
//   request_bench [ROUNDS]
#include "bench/bench_spawn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kJournalLines = 65000;
constexpr int kStartRuns = 9;

using bench::BinDir;

pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
    return bench::SpawnHeadless(argv, in, out);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool ReadByte(int fd, char& c) {
    return read(fd, &c, 1) == 1;
}

// One line of the probe: the nanoseconds, or -1 when the operation failed.
long long ReadNs(int fd) {
    std::string line;
    char c = 0;
    while (ReadByte(fd, c) && c != '\n') {
        line += c;
    }
    return line.empty() ? -1 : std::atoll(line.c_str());
}

class Root {
  public:
    Root() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("request-bench-" + std::to_string(rd()));
    }
    ~Root() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    bool Init() {
        pid_t init = Spawn({Instrument(), "--root", path_.string(), "init"}, -1, -1);
        int status = 0;
        if (init < 0 || waitpid(init, &status, 0) != init || status != 0) {
            return false;
        }
        fs::create_directories(path_ / "Windows");
        std::error_code ec;
        fs::copy_file(BinDir() / "request_probe", path_ / "Windows" / "probe.exe", ec);
        return !ec;
    }
    static std::string Instrument() { return (BinDir() / "instrument").string(); }
    const fs::path& Path() const { return path_; }
    fs::path Journal() const { return path_ / ".instrument" / "journal.jsonl"; }

  private:
    fs::path path_;
};

struct Requests {
    double request = 0;
    double oneShot = 0;
    double pipe = 0;
};

bool MeasureRequests(const Root& root, int rounds, Requests& result) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        return false;
    }
    pid_t pid = Spawn({Root::Instrument(), "--root", root.Path().string(), "run",
                       "\\Windows\\probe.exe", "bench"},
                      in[0], out[1]);
    close(in[0]);
    close(out[1]);
    const int toProbe = in[1];
    const int fromProbe = out[0];
    std::vector<double> request;
    std::vector<double> oneShot;
    std::vector<double> pipeTrip;
    bool ok = pid > 0;
    // Interleaved, so that a change of the machine's load meets all three alike; the first
    // rounds warm up and are not counted.
    const int warmUp = rounds / 10;
    for (int i = 0; ok && i < rounds + warmUp; ++i) {
        for (char what : {'d', 'o', 'p'}) {
            ok = write(toProbe, &what, 1) == 1;
            if (ok && what == 'p') {
                char c = 0;
                ok = ReadByte(fromProbe, c) && c == 'x' && write(toProbe, "x", 1) == 1;
            }
            long long ns = ok ? ReadNs(fromProbe) : -1;
            ok = ok && ns >= 0;
            if (ok && i >= warmUp) {
                (what == 'd'   ? request
                 : what == 'o' ? oneShot
                               : pipeTrip)
                    .push_back(static_cast<double>(ns) / 1000.0);
            }
        }
    }
    [[maybe_unused]] ssize_t n = write(toProbe, "q", 1);
    close(toProbe);
    close(fromProbe);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    result = {Median(request), Median(oneShot), Median(pipeTrip)};
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lines as the instrument writes them: device requests, log lines and program starts.
void WriteJournal(const fs::path& file, int lines) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int i = 1; i <= lines; ++i) {
        switch (i % 3) {
        case 0:
            out << R"({"code":4294966792,"device":"GIO1:","input":"","kind":"device_request",)"
                << R"("last_error":0,"ms":)" << i << R"(,"pid":4242,"result":true,"seq":)" << i
                << "}\n";
            break;
        case 1:
            out << R"({"kind":"log","ms":)" << i << R"(,"pid":4242,"seq":)" << i
                << R"(,"text":"Checking the file format...\r\nSetting tool...\r\n"})"
                << "\n";
            break;
        default:
            out << R"({"command_line":" /NOCONFIRM /l2","kind":"program_start","ms":)" << i
                << R"(,"owner":0,"path":"\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe","pid":4242,)"
                << R"("seq":)" << i << "}\n";
            break;
        }
    }
}

struct Start {
    double ms = 0;
    double rssMb = 0;
};

// Runs the program that ends at once on the instrument, with the journal as prepared.
bool MeasureStart(const Root& root, const fs::path& journal, Start& result) {
    std::vector<double> times;
    std::vector<double> rss;
    for (int i = 0; i < kStartRuns; ++i) {
        std::error_code ec;
        fs::remove(root.Journal(), ec);
        if (!journal.empty()) {
            fs::copy_file(journal, root.Journal(), ec);
            // On the disk before the run, so that no write-back of the copy meets the run.
            int fd = open(root.Journal().c_str(), O_RDONLY | O_CLOEXEC);
            if (ec || fd < 0 || fsync(fd) != 0) {
                return false;
            }
            close(fd);
        }
        auto started = std::chrono::steady_clock::now();
        pid_t pid = Spawn({Root::Instrument(), "--root", root.Path().string(), "run",
                           "\\Windows\\probe.exe", "exit"},
                          -1, -1);
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return false;
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        rss.push_back(static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    result = {Median(times), Median(rss)};
    return true;
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;
    Root root;
    if (!root.Init()) {
        std::fprintf(stderr, "request_bench: cannot make an instrument\n");
        return 1;
    }
    Requests r;
    if (!MeasureRequests(root, rounds, r)) {
        std::fprintf(stderr, "request_bench: the probe's requests failed\n");
        return 1;
    }
    std::printf("request on an open handle  %8.1f us (median of %d)\n", r.request, rounds);
    std::printf("one-shot query             %8.1f us\n", r.oneShot);
    std::printf("pipe round trip            %8.1f us\n", r.pipe);

    const fs::path big = root.Path() / "journal-65000.jsonl";
    WriteJournal(big, kJournalLines);
    Start fresh;
    Start full;
    if (!MeasureStart(root, {}, fresh) || !MeasureStart(root, big, full)) {
        std::fprintf(stderr, "request_bench: the instrument did not start\n");
        return 1;
    }
    std::printf("start, fresh journal       %8.1f ms, peak RSS %6.1f MB (median of %d)\n", fresh.ms,
                fresh.rssMb, kStartRuns);
    std::printf("start, %d-line journal  %8.1f ms, peak RSS %6.1f MB\n", kJournalLines, full.ms,
                full.rssMb);
    std::printf("targets: a request at most 1.5 x the pipe round trip, a one-shot query at most "
                "2.5 x; the start on the long journal at most 2 x a fresh one's\n");
    std::printf("ratio request/pipe=%.2f one-shot/pipe=%.2f start/fresh@%dlines=%.2f "
                "start-rss/fresh@%dlines=%.2f\n",
                r.request / r.pipe, r.oneShot / r.pipe, kJournalLines, full.ms / fresh.ms,
                kJournalLines, full.rssMb / fresh.rssMb);
    return 0;
}
