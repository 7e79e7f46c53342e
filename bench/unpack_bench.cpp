// Extraction plus unpacking of a packed payload of 10 files, 80 MB (the largest shipped entry is
// 49 MB), against `libdeflate-gunzip` (the decompressor of the library the unpacker uses) of the
// same files with the same parallelism, timed in the same run and given as ratios on the last
// line.
//
// Ours: copy the payload out of a package file in 256 KiB pieces to "\Temp\SetupKVR\Temp.pdz"
// (as the launcher extracts it), then `instrument run \Windows\packfolder.exe /up ...` on a
// fresh instrument, placing the files under "\ROMDisk" (persistent: its flushes reach the disk,
// while "\Temp" is RAM and syncs nothing, which would leave the unpacker less work than the
// baseline's sync); the unpacker decompresses kUnpackThreads files at once. Baseline: each file's
// bytes compressed alone by `libdeflate-gzip -9` (the level of the packer), then
// kUnpackThreads `libdeflate-gunzip -c FILE.gz > FILE` processes at once, the next one started
// as one ends, into a folder beside the unpacker's. The unpacker makes every file and its folder
// durable before it reports success and the plain tools do not, so the second baseline also runs
// `sync` on the files and their folder when the last one ends, to compare equal work.
//
// With --many-files: packed folders of 2,000, 8,000 and 100,000 one-byte files into one folder
// each under "\ROMDisk", unpacked on a fresh instrument, against `tar -x` of an archive of the same
// files into a folder beside it plus `sync -f` of that folder's file system; seconds per case, and
// last the ratios to tar and the time per file at 100,000 against the time per file at 2,000 (about
// 1 when the unpacker's cost grows linearly).
//
//   unpack_bench [--rounds N] [--dir DIR] [--many-files]
#include "bench/bench_spawn.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::BinDir;

// The files the unpacker decompresses at once (its workers, tools/packfolder/packfolder_main.cpp),
// and so the baseline's processes at once.
constexpr std::size_t kUnpackThreads = 4;

// Runs argv with stdout to outFile (or /dev/null) and stderr to /dev/null; the exit status.
int Spawn(const std::vector<std::string>& argv, const std::string& outFile = "/dev/null") {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return -1;
    }
    const pid_t pid = bench::SpawnHeadless(argv, -1, out);
    ::close(out);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Deterministic bytes shaped like the contents of an application folder.
class Generator {
  public:
    std::uint64_t Next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // Program code: instruction words from a limited set with varying register fields.
    std::string Code(std::size_t size) {
        std::vector<std::uint32_t> templates(4096);
        for (auto& t : templates) {
            t = static_cast<std::uint32_t>(Next());
        }
        std::string out(size, '\0');
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            std::uint64_t r = Next();
            std::uint32_t word = templates[(r >> 8) % (r % 4 == 0 ? 4096 : 256)];
            if ((r & 0x30) == 0) {
                word ^= static_cast<std::uint32_t>(r >> 32) & 0x000FF0FFu;
            }
            std::memcpy(&out[i], &word, 4);
        }
        return out;
    }
    // Resource text.
    std::string Text(std::size_t size) {
        static const char* words[] = {"Setup",    "ROMDisk", "instrument", "measure", "angle",
                                      "distance", "error",   "station",    "target",  "prism",
                                      "version",  "file",    "the",        "of",      "value"};
        std::string out;
        while (out.size() < size) {
            out += words[Next() % 15];
            out += Next() % 9 == 0 ? "\r\n" : " ";
        }
        out.resize(size);
        return out;
    }
    // 16-bit pictures: gradients with a little noise.
    std::string Picture(std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i + 2 <= size; i += 2) {
            std::size_t x = (i / 2) % 640;
            std::size_t y = (i / 1280) % 480;
            auto pixel = static_cast<std::uint16_t>(((x / 20) << 11) | ((y / 8) << 5) |
                                                    ((x + y) / 40) | (Next() % 8 == 0 ? 1 : 0));
            std::memcpy(&out[i], &pixel, 2);
        }
        return out;
    }
    // Contents that are compressed already (cabinets, images).
    std::string Noise(std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            std::uint64_t r = Next();
            std::memcpy(&out[i], &r, 8);
        }
        return out;
    }

  private:
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
};

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Copies length bytes at offset of from into to, in the launcher's 256 KiB pieces.
bool Extract(const fs::path& from, std::uint64_t offset, std::uint64_t length, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(256 * 1024);
    bool ok = in >= 0 && out >= 0;
    while (ok && length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ok = ::pread(in, buffer.data(), want, static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(want) &&
             ::write(out, buffer.data(), want) == static_cast<ssize_t>(want);
        offset += want;
        length -= want;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ok = ::close(out) == 0 && ok;
    }
    return ok;
}

// A tar archive (ustar) of the folder `folder` and the one-byte files in it.
class TarWriter {
  public:
    void Folder(const std::string& name) { Header(name + "/", 0, '5'); }
    void File(const std::string& name, char byte) {
        Header(name, 1, '0');
        std::string block(512, '\0');
        block[0] = byte;
        out_ += block;
    }
    bool Write(const fs::path& file) {
        out_ += std::string(1024, '\0');
        std::ofstream f(file, std::ios::binary);
        f << out_;
        return static_cast<bool>(f.flush());
    }

  private:
    void Header(const std::string& name, std::size_t size, char type) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", name.c_str());
        std::snprintf(h + 100, 8, "%07o", type == '5' ? 0755 : 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        std::snprintf(h + 124, 12, "%011zo", size);
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = type;
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) {
            sum += c;
        }
        std::snprintf(h + 148, 8, "%06o", sum);
        out_.append(h, sizeof h);
    }
    std::string out_;
};

// Unpacks folders of many one-byte files, each case into a folder of its own that stays until
// the end (taking files away makes the host's next creations slower), and extracts the same
// files with tar into a folder of their own beside it.
int ManyFiles(const fs::path& root, const std::string& instrument) {
    struct Case {
        std::size_t files;
        double seconds = 0;
        double tar = 0;
    };
    std::vector<Case> cases = {{2000}, {8000}, {100000}};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string name = "Many" + std::to_string(cases[c].files);
        const std::string folder = "\\ROMDisk\\" + name;
        std::vector<packfolder::PackItem> items;
        items.reserve(cases[c].files);
        TarWriter tar;
        tar.Folder("Tar" + name);
        char file[32];
        for (std::size_t i = 0; i < cases[c].files; ++i) {
            std::snprintf(file, sizeof file, "Data%06zu.Bin", i);
            const char byte = static_cast<char>('a' + i % 26);
            items.push_back({folder + "\\" + file, {}, std::string(1, byte)});
            tar.File("Tar" + name + "/" + file, byte);
        }
        std::string error;
        const fs::path input = root / "Temp/SetupKVR/Many.pdz";
        const fs::path archive = root / "Temp/SetupKVR/Many.tar";
        if (!packfolder::WritePackedFolderFile(input, items, error) || !tar.Write(archive)) {
            std::fprintf(stderr, "unpack_bench: %s\n", error.c_str());
            return 1;
        }
        auto t = std::chrono::steady_clock::now();
        const int status =
            Spawn({instrument, "--root", root.string(), "run", "\\Windows\\packfolder.exe", "/up",
                   "\\Temp\\SetupKVR\\Many.pdz"});
        cases[c].seconds = Seconds(t);
        fs::remove(input);
        if (status != 0) {
            std::fprintf(stderr, "unpack_bench: unpacking %zu files failed (%d)\n", cases[c].files,
                         status);
            return 1;
        }
        t = std::chrono::steady_clock::now();
        const fs::path tarFolder = root / "ROMDisk" / ("Tar" + name);
        const bool tarOk =
            Spawn({"tar", "-x", "-f", archive.string(), "-C", (root / "ROMDisk").string()}) == 0 &&
            Spawn({"sync", "-f", tarFolder.string()}) == 0;
        cases[c].tar = Seconds(t);
        fs::remove(archive);
        if (!tarOk || !fs::exists(tarFolder / file)) {
            std::fprintf(stderr, "unpack_bench: tar -x of %zu files failed\n", cases[c].files);
            return 1;
        }
        std::printf("%6zu files in one folder: packfolder /up %.2f s (%.1f us a file), tar -x + "
                    "sync %.2f s (%.1f us a file)\n",
                    cases[c].files, cases[c].seconds,
                    cases[c].seconds * 1e6 / static_cast<double>(cases[c].files), cases[c].tar,
                    cases[c].tar * 1e6 / static_cast<double>(cases[c].files));
        std::fflush(stdout);
    }
    const double small = cases.front().seconds / static_cast<double>(cases.front().files);
    const double large = cases.back().seconds / static_cast<double>(cases.back().files);
    std::printf("targets: at most 1.5 x tar -x + sync at 100k; time a file at 100k at most 2 x at "
                "2k\n");
    std::string summary = "ratio";
    char text[96];
    for (const Case& c : cases) {
        std::snprintf(text, sizeof text, " files/tar+sync@%zuk=%.2f", c.files / 1000,
                      c.seconds / c.tar);
        summary += text;
    }
    std::snprintf(text, sizeof text, " files@100k/files@2k=%.2f", large / small);
    std::printf("%s%s\n", summary.c_str(), text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    fs::path dir;
    bool manyFiles = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--many-files") == 0) {
            manyFiles = true;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--dir") == 0) {
            dir = argv[++i];
        }
    }
    const bool ownDir = dir.empty();
    if (ownDir) {
        dir = fs::temp_directory_path() / ("unpack-bench-" + std::to_string(getpid()));
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path root = dir / "root";
    const std::string instrument = (BinDir() / "instrument").string();
    if (Spawn({instrument, "--root", root.string(), "init"}) != 0) {
        std::fprintf(stderr, "unpack_bench: cannot make an instrument with %s\n",
                     instrument.c_str());
        return 1;
    }
    fs::create_directories(root / "Temp/SetupKVR");
    fs::copy_file(BinDir() / "packfolder", root / "Windows/packfolder.exe");
    if (manyFiles) {
        const int status = ManyFiles(root, instrument);
        if (ownDir) {
            fs::remove_all(dir);
        }
        return status;
    }

    // The files of an application folder.
    Generator g;
    struct File {
        const char* name;
        std::string bytes;
    };
    const std::size_t MB = 1000 * 1000;
    std::vector<File> files;
    files.push_back({"SetupMain.exe", g.Code(9 * MB)});
    files.push_back({"AppCore.dll", g.Code(13 * MB)});
    files.push_back({"Survey.dll", g.Code(9 * MB)});
    files.push_back({"Resources.dll", g.Text(5 * MB)});
    files.push_back({"Splash.bmp", g.Picture(6 * MB)});
    files.push_back({"Maps.dat", g.Noise(12 * MB)});
    files.push_back({"Help.cab", g.Noise(8 * MB + 500 * 1000)});
    files.push_back({"Fonts.dat", g.Picture(4 * MB)});
    files.push_back({"OsTool.bin", g.Code(8 * MB) + std::string(3 * MB, '\0')});
    files.push_back({"Strings.txt", g.Text(3 * MB)});
    std::vector<packfolder::PackItem> items;
    std::uint64_t raw = 0;
    {
        std::ofstream all(dir / "data", std::ios::binary);
        for (auto& f : files) {
            items.push_back({std::string("\\ROMDisk\\SetupKVR\\App\\") + f.name, {}, f.bytes});
            all << f.bytes;
            raw += f.bytes.size();
        }
    }
    std::string error;
    if (!packfolder::WritePackedFolderFile(dir / "payload.pdz", items, error)) {
        std::fprintf(stderr, "unpack_bench: %s\n", error.c_str());
        return 1;
    }
    const std::uint64_t packed = fs::file_size(dir / "payload.pdz");
    // The payload inside a package: behind 34.5 MB of other payloads, as the shipped entry 6.
    const std::uint64_t offset = 34'581'361;
    {
        std::ofstream package(dir / "package.exe", std::ios::binary);
        package << std::string(offset, 'p');
        std::ifstream in(dir / "payload.pdz", std::ios::binary);
        package << in.rdbuf();
    }
    // Each file compressed alone, for the plain tools, beside the unpacker's input.
    const fs::path gzFolder = root / "Temp/SetupKVR/Gz";
    const fs::path plainFolder = root / "ROMDisk/SetupKVR/Plain";
    fs::create_directories(gzFolder);
    std::uint64_t gzBytes = 0;
    for (const auto& f : files) {
        const fs::path one = dir / "one";
        std::ofstream(one, std::ios::binary) << f.bytes;
        const fs::path gz = gzFolder / (std::string(f.name) + ".gz");
        if (Spawn({"libdeflate-gzip", "-9", "-c", one.string()}, gz.string()) != 0) {
            std::fprintf(stderr, "unpack_bench: libdeflate-gzip failed\n");
            return 1;
        }
        gzBytes += fs::file_size(gz);
        fs::remove(one);
    }
    std::printf("data: %zu files, %llu bytes; packed folder %llu bytes; gzip -9 of each file %llu "
                "bytes\n",
                files.size(), static_cast<unsigned long long>(raw),
                static_cast<unsigned long long>(packed), static_cast<unsigned long long>(gzBytes));

    const fs::path input = root / "Temp/SetupKVR/Temp.pdz";
    std::vector<double> ours, baseline, baselineSync;
    auto runOurs = [&] {
        auto t = std::chrono::steady_clock::now();
        bool ok = Extract(dir / "package.exe", offset, packed, input) &&
                  Spawn({instrument, "--root", root.string(), "run", "\\Windows\\packfolder.exe",
                         "/up", "\\Temp\\SetupKVR\\Temp.pdz"}) == 0;
        ours.push_back(Seconds(t));
        fs::remove_all(root / "ROMDisk/SetupKVR/App");
        fs::remove(input);
        return ok;
    };
    // kUnpackThreads gunzip processes at once over the files; then, with `flush`, sync of the
    // files and their folder.
    auto plain = [&](bool flush) {
        fs::create_directories(plainFolder);
        std::vector<std::string> syncArgs = {"sync"};
        std::vector<pid_t> running;
        bool ok = true;
        auto reap = [&] {
            int status = 0;
            const pid_t done = ::waitpid(-1, &status, 0);
            ok = ok && done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            running.erase(std::remove(running.begin(), running.end(), done), running.end());
        };
        for (const auto& f : files) {
            if (running.size() == kUnpackThreads) {
                reap();
            }
            const fs::path to = plainFolder / f.name;
            const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const pid_t pid = bench::SpawnHeadless(
                {"libdeflate-gunzip", "-c", (gzFolder / (std::string(f.name) + ".gz")).string()},
                -1, out);
            if (out >= 0) {
                ::close(out);
            }
            ok = ok && out >= 0 && pid > 0;
            if (pid > 0) {
                running.push_back(pid);
            }
            syncArgs.push_back(to.string());
        }
        while (!running.empty()) {
            reap();
        }
        syncArgs.push_back(plainFolder.string());
        return ok && (!flush || Spawn(syncArgs) == 0);
    };
    auto runBaseline = [&] {
        auto t = std::chrono::steady_clock::now();
        bool ok = plain(false);
        baseline.push_back(Seconds(t));
        fs::remove_all(plainFolder);
        t = std::chrono::steady_clock::now();
        ok = ok && plain(true);
        baselineSync.push_back(Seconds(t));
        ok = ok && fs::file_size(plainFolder / files.back().name) == files.back().bytes.size();
        fs::remove_all(plainFolder);
        return ok;
    };
    // One of each to warm the page cache, then alternating rounds.
    if (!runOurs() || !runBaseline()) {
        std::fprintf(stderr, "unpack_bench: a run failed\n");
        return 1;
    }
    ours.clear();
    baseline.clear();
    baselineSync.clear();
    for (int i = 0; i < rounds; ++i) {
        bool ok = i % 2 == 0 ? runOurs() && runBaseline() : runBaseline() && runOurs();
        if (!ok) {
            std::fprintf(stderr, "unpack_bench: a run failed\n");
            return 1;
        }
    }
    const double a = Median(ours);
    const double b = Median(baseline);
    const double c = Median(baselineSync);
    auto spread = [](const std::vector<double>& v) {
        return std::pair(*std::min_element(v.begin(), v.end()),
                         *std::max_element(v.begin(), v.end()));
    };
    const auto [a0, a1] = spread(ours);
    const auto [b0, b1] = spread(baseline);
    const auto [c0, c1] = spread(baselineSync);
    std::printf("extract + packfolder /up (%zu threads):        median %.3f s (%.3f-%.3f s)\n",
                kUnpackThreads, a, a0, a1);
    std::printf("libdeflate-gunzip x%zu at once > files:        median %.3f s (%.3f-%.3f s)\n",
                kUnpackThreads, b, b0, b1);
    std::printf("libdeflate-gunzip x%zu at once > files, sync:  median %.3f s (%.3f-%.3f s)\n",
                kUnpackThreads, c, c0, c1);
    std::printf("%d rounds; target at most 1.0 to the baseline with sync\n", rounds);
    std::printf("ratio unpack/gunzip-x%zu@80MB=%.2f unpack/gunzip-x%zu+sync@80MB=%.2f\n",
                kUnpackThreads, a / b, kUnpackThreads, a / c);
    if (ownDir) {
        fs::remove_all(dir);
    }
    return 0;
}
