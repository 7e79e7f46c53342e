// The OS image through the virtual file disk against plain tools doing the same work.
//
// A package holds a 32 MiB OS image ([[os_image]], one part entry per MiB). On a fresh
// instrument, vdisk_bench_program (bench/vdisk_bench_program.cpp) unpacks the disk head, then
//  - reads "\Virtual File Disk\NK.BIN" whole: the storage manager's FAT reader, "vfdisk.dll",
//    the named blocks, the launcher's serving thread and the lazy unpacking of each part;
//  - unpacks the same parts one after the other and reads each file whole (the launcher's
//    route without the disk);
//  - times single 16-sector exchanges through the named blocks (median);
//  - times runs of itself that do nothing, from their start to the end of the wait for them
//    (median): what each part's unpacker run pays before and after its work.
// The baseline, in the same rounds: the image's 1 MiB pieces, each compressed alone by
// `libdeflate-gzip -9` (the packer's level), inflated one after the other by a
// `libdeflate-gunzip` process each into one image file, then `sync` of that file.
// The launcher's side's peak resident size during the mounted read is measured for an 8 MiB
// and the 32 MiB image: it must not grow with the image. Medians and spreads (least-most) of
// the rounds; the last line gives the ratios of the times to the baseline's.
//
//   vdisk_bench [--rounds N] [--dir DIR]
#include "bench/bench_spawn.h"
#include "common/wire/os_disk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::BinDir;

// Runs argv (no shell) headless and gives its stdout; the exit status in *status.
std::string Capture(const std::vector<std::string>& argv, int* status) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *status = -1;
        return {};
    }
    const pid_t pid = bench::SpawnHeadless(argv, -1, pipeFds[1]);
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while (pid > 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int raw = 0;
    *status = pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

struct Disk {
    std::string head;               // OFFSET:LENGTH:CHECK of the image entry
    std::vector<std::string> parts; // of its part entries
};

// Builds a package of one OS image of `size` bytes and reads its table.
bool MakePackage(const fs::path& dir, std::uint64_t size, const fs::path& package, Disk& disk) {
    int status = 0;
    Capture({(BinDir() / "fwimage").string(), "NK.BIN", std::to_string(size),
             (dir / "nk.bin").string()},
            &status);
    if (status != 0) {
        return false;
    }
    std::ofstream(dir / "manifest.toml") << "[[os_image]]\ntype = 5\nstage = 9\norder = 0\n"
                                            "image = \"nk.bin\"\n";
    Capture({(BinDir() / "mkpackage").string(), "build", "--launcher",
             (BinDir() / "launcher").string(), "--bin", BinDir().string(), "--manifest",
             (dir / "manifest.toml").string(), "--output", package.string(), "--no-digests"},
            &status);
    if (status != 0) {
        return false;
    }
    std::istringstream list(
        Capture({(BinDir() / "mkpackage").string(), "list", package.string()}, &status));
    std::string line;
    disk = Disk{};
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        unsigned long entry = 0, offset = 0, length = 0, stage = 0, order = 0, type = 0;
        std::string check;
        if (!(fields >> entry >> offset >> length >> check >> stage >> order >> type)) {
            continue;
        }
        const std::string record =
            std::to_string(offset) + ":" + std::to_string(length) + ":" + check.substr(2);
        if (type == 5) {
            disk.head = record;
        } else if (type == 6) {
            disk.parts.push_back(record);
        }
    }
    return status == 0 && !disk.head.empty() && !disk.parts.empty();
}

// One run of the program on a fresh instrument: its output line.
std::string RunProgram(const fs::path& dir, const std::string& mode, const fs::path& package,
                       const Disk& disk) {
    const fs::path root = dir / ("root-" + mode);
    fs::remove_all(root);
    int status = 0;
    const std::string instrument = (BinDir() / "instrument").string();
    Capture({instrument, "--root", root.string(), "init"}, &status);
    fs::copy_file(BinDir() / "packfolder", root / "Windows/packfolder.exe");
    fs::copy_file(BinDir() / "vfdisk.dll", root / "Windows/vfdisk.dll");
    fs::copy_file(BinDir() / "vdisk_bench_program", root / "Windows/vdiskbench.exe");
    fs::copy_file(package, root / "ROMDisk/bench.pkg");
    std::vector<std::string> argv = {instrument,
                                     "--root",
                                     root.string(),
                                     "run",
                                     "\\Windows\\vdiskbench.exe",
                                     mode,
                                     "\\ROMDisk\\bench.pkg",
                                     disk.head};
    argv.insert(argv.end(), disk.parts.begin(), disk.parts.end());
    std::string out = Capture(argv, &status);
    fs::remove_all(root);
    const std::size_t at = out.find(mode + " ");
    if (status != 0 || at == std::string::npos) {
        std::fprintf(stderr, "vdisk_bench: %s failed (%d): %s\n", mode.c_str(), status,
                     out.c_str());
        return {};
    }
    return out.substr(at, out.find('\n', at) - at);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "median s, MiB/s (least-most s)" of 32 MiB read in each of the times.
std::string Figures(const std::vector<double>& v) {
    const auto [least, most] = std::minmax_element(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.3f s, %.1f MiB/s (%.3f-%.3f s)", Median(v), 32 / Median(v),
                  *least, *most);
    return text;
}

// The image's pieces of one part each, compressed alone into dir/plain/partN.gz; their paths.
std::vector<fs::path> CompressPieces(const fs::path& dir, const fs::path& image) {
    const fs::path folder = dir / "plain";
    fs::create_directories(folder);
    std::ifstream in(image, std::ios::binary);
    std::vector<char> piece(std::size_t{os_disk::kSectorsPerPart} * os_disk::kSectorSize);
    std::vector<fs::path> out;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const fs::path raw = folder / "piece";
        std::ofstream(raw, std::ios::binary).write(piece.data(), in.gcount());
        const fs::path gz = folder / ("part" + std::to_string(out.size()) + ".gz");
        const int to = ::open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid =
            bench::SpawnHeadless({"libdeflate-gzip", "-9", "-c", raw.string()}, -1, to);
        ::close(to);
        if (pid < 0 || host::WaitExit(pid) != 0) {
            return {};
        }
        out.push_back(gz);
    }
    fs::remove(folder / "piece");
    return out;
}

// The baseline once: each piece inflated by a process of its own into one image file, then the
// file flushed; the seconds, -1 on failure.
double Plain(const fs::path& dir, const std::vector<fs::path>& pieces, std::uint64_t size) {
    const fs::path image = dir / "plain" / "image.bin";
    const auto start = std::chrono::steady_clock::now();
    const int to = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = to >= 0;
    for (const fs::path& piece : pieces) {
        const pid_t pid =
            ok ? bench::SpawnHeadless({"libdeflate-gunzip", "-c", piece.string()}, -1, to) : -1;
        ok = pid > 0 && host::WaitExit(pid) == 0;
    }
    if (to >= 0) {
        ::close(to);
    }
    int status = 0;
    Capture({"sync", image.string()}, &status);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ok = ok && status == 0 && fs::file_size(image) == size;
    fs::remove(image);
    return ok ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--dir") == 0) {
            dir = argv[i + 1];
        }
    }
    const bool ownDir = dir.empty();
    if (ownDir) {
        dir = fs::temp_directory_path() / ("vdisk-bench-" + std::to_string(getpid()));
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path small = dir / "small.pkg";
    const fs::path large = dir / "large.pkg";
    Disk smallDisk;
    Disk largeDisk;
    if (!MakePackage(dir, 8u << 20, small, smallDisk) ||
        !MakePackage(dir, 32u << 20, large, largeDisk)) {
        std::fprintf(stderr, "vdisk_bench: cannot build the packages\n");
        return 1;
    }
    const std::vector<fs::path> pieces = CompressPieces(dir, dir / "nk.bin");
    if (pieces.empty()) {
        std::fprintf(stderr, "vdisk_bench: cannot compress the image's pieces\n");
        return 1;
    }
    std::vector<double> mounted;
    std::vector<double> direct;
    std::vector<double> plain;
    long peakSmall = 0;
    long peakLarge = 0;
    double exchange = 0;
    for (int round = 0; round < rounds; ++round) {
        double seconds = 0;
        long long bytes = 0;
        long peak = 0;
        std::string line = RunProgram(dir, "mount", large, largeDisk);
        if (std::sscanf(line.c_str(), "mount %lf %lld %ld", &seconds, &bytes, &peak) != 3 ||
            bytes != (32ll << 20)) {
            return 1;
        }
        mounted.push_back(seconds);
        peakLarge = std::max(peakLarge, peak);
        line = RunProgram(dir, "direct", large, largeDisk);
        if (std::sscanf(line.c_str(), "direct %lf %lld", &seconds, &bytes) != 2) {
            return 1;
        }
        direct.push_back(seconds);
        line = RunProgram(dir, "mount", small, smallDisk);
        if (std::sscanf(line.c_str(), "mount %lf %lld %ld", &seconds, &bytes, &peak) != 3) {
            return 1;
        }
        peakSmall = std::max(peakSmall, peak);
        plain.push_back(Plain(dir, pieces, 32u << 20));
        if (plain.back() < 0) {
            std::fprintf(stderr, "vdisk_bench: the plain tools failed\n");
            return 1;
        }
    }
    const std::string line = RunProgram(dir, "exchange", small, smallDisk);
    if (std::sscanf(line.c_str(), "exchange %lf", &exchange) != 1) {
        return 1;
    }
    double startMedian = 0;
    double startLeast = 0;
    if (std::sscanf(RunProgram(dir, "start", small, Disk{}).c_str(), "start %lf %lf", &startMedian,
                    &startLeast) != 2) {
        return 1;
    }
    const double m = Median(mounted);
    const double d = Median(direct);
    const double p = Median(plain);
    std::printf("32 MiB OS image, %d rounds, medians (least-most):\n", rounds);
    std::printf("  through the mount (driver, blocks, serving thread, lazy unpacking): %s\n",
                Figures(mounted).c_str());
    std::printf("  parts unpacked directly and read:                                   %s\n",
                Figures(direct).c_str());
    std::printf("  libdeflate-gunzip of each part into the image, sync (baseline):     %s\n",
                Figures(plain).c_str());
    std::printf("one 16-sector exchange round trip (median of 2000): %.1f us\n", exchange);
    std::printf("a program that does nothing, start to end (median of 100): %.2f ms (least %.2f)\n",
                startMedian, startLeast);
    std::printf("launcher side's peak resident size during the read: %ld KiB (8 MiB image), "
                "%ld KiB (32 MiB image)\n",
                peakSmall, peakLarge);
    if (ownDir) {
        fs::remove_all(dir);
    }
    std::printf("target at most 1.5 x the baseline\n");
    std::printf("ratio osimage/plain+sync@32MiB=%.2f direct/plain+sync@32MiB=%.2f\n", m / p, d / p);
    return 0;
}
