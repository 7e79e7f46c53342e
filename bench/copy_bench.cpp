// The staging copy of the launcher file (CopyFileExW with a progress routine that posts to a
// status queue, as the stager does) from "\Storage Card" to "\ROMDisk\Temp\SetupKVR", against
// `cp` of the same file and `cp` followed by `sync` of the copy, for 85 MB and 500 MB, in the
// same run and on the same file system. Each side is a process of its own, timed from its start
// to its end: the staging copy runs in this program started again with --copy. Each copy
// begins with no target. Prints the medians and their ratios; the last line holds every ratio.
//
//   copy_bench [RUNS]
//   copy_bench --copy ROOT    (the timed side) the staging copy under ROOT
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "host/spawn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Runs argv with its output to /dev/null; false unless it exits with 0.
bool Run(std::vector<std::string> argv) {
    host::SpawnOptions options;
    options.argv = std::move(argv);
    options.searchPath = true;
    options.out = host::Stream::Null();
    const host::Started started = host::Spawn(options);
    return started && host::WaitExit(started.pid) == 0;
}

bool WriteFiller(const fs::path& file, std::uint64_t size) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<unsigned char> piece(1 << 20);
    std::uint32_t x = 12345;
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        for (auto& b : piece) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 16);
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
        ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return ::fsync(fd) == 0 && ::close(fd) == 0 && ok;
}

// The stager's progress routine: the share copied on the 0 to 10000 scale. The record is taken
// back at once, as the dialog would take it, so that the queue never fills.
DWORD Progress(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD,
               DWORD, HANDLE, HANDLE, LPVOID data) {
    auto* queue = static_cast<StatusQueue*>(data);
    if (total.QuadPart > 0) {
        const LONGLONG value = transferred.QuadPart * 10000 / total.QuadPart;
        if (value <= 10000) {
            queue->PostProgress(static_cast<std::int32_t>(value), 0, 0);
        }
    }
    StatusRecord r{};
    while (queue->TakeRecord(r)) {
    }
    return PROGRESS_CONTINUE;
}

// The timed side: the staging copy under ROOT with its progress, in a process of its own.
int CopyWithProgress(const fs::path& root) {
    ce_internal::SetDeviceRootForTesting(root);
    ce_internal::SetModulePathForTesting(u"\\Storage Card\\Setup.exe");
    StatusQueue queue(u"COPY_BENCH");
    if (!CopyFileExW(u"\\Storage Card\\Setup.exe", u"\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe",
                     Progress, &queue, nullptr, 0)) {
        std::fprintf(stderr, "copy_bench: the copy failed (error %u)\n", GetLastError());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--copy") {
        return CopyWithProgress(argv[2]);
    }
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
    const fs::path root = fs::temp_directory_path() / ("copy-bench-" + std::to_string(getpid()));
    fs::create_directories(root / ".instrument");
    fs::create_directories(root / "Storage Card");
    fs::create_directories(root / "ROMDisk/Temp/SetupKVR");
    const fs::path source = root / "Storage Card/Setup.exe";
    const fs::path target = root / "ROMDisk/Temp/SetupKVR/SetupMain.exe";
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    struct Case {
        const char* name;
        std::uint64_t size;
    };
    std::string summary = "ratio";
    for (const Case& c : {Case{"85MB", 85'000'000}, Case{"500MB", 500'000'000}}) {
        if (!WriteFiller(source, c.size) || !Run({"cat", source.string()})) {
            std::fprintf(stderr, "copy_bench: cannot write %s\n", source.c_str());
            return 1;
        }
        std::vector<double> ours, cp, cpSync;
        for (int i = 0; i < runs; ++i) {
            fs::remove(target);
            auto start = std::chrono::steady_clock::now();
            if (!Run({self, "--copy", root.string()})) {
                std::fprintf(stderr, "copy_bench: the staging copy failed\n");
                return 1;
            }
            ours.push_back(Since(start));
            fs::remove(target);
            start = std::chrono::steady_clock::now();
            if (!Run({"cp", source.string(), target.string()})) {
                std::fprintf(stderr, "copy_bench: cp failed\n");
                return 1;
            }
            const double copied = Since(start);
            if (!Run({"sync", target.string()})) {
                std::fprintf(stderr, "copy_bench: sync failed\n");
                return 1;
            }
            cp.push_back(copied);
            cpSync.push_back(Since(start));
        }
        const double o = Median(ours);
        const double a = Median(cp);
        const double b = Median(cpSync);
        std::printf("%s, %d runs\n", c.name, runs);
        std::printf("  CopyFileExW with progress  median %8.2f ms\n", o);
        std::printf("  cp                         median %8.2f ms\n", a);
        std::printf("  cp + sync of the copy      median %8.2f ms\n", b);
        std::printf("  ratio to cp + sync %.2f (target at most 1.0), to cp %.2f (target at most "
                    "1.5)\n",
                    o / b, o / a);
        char text[120];
        std::snprintf(text, sizeof text, " copy/cp+sync@%s=%.2f copy/cp@%s=%.2f", c.name, o / b,
                      c.name, o / a);
        summary += text;
    }
    fs::remove_all(root);
    std::printf("%s\n", summary.c_str());
    return 0;
}
