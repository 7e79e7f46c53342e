// The item list construction (every payload checked) over packages of the shipped layout
// against `cat FILE >/dev/null` of the same file, both from the page cache, in the same run;
// and the construction over the same package with a digest table (every payload's SHA-256
// checked as well) against `cat` and `openssl dgst -sha256` of that file (the same processor
// instructions as ours). Each side is a process of its own, timed from its start to its end:
// the construction runs in this program started again with --build-list. The executable image
// is the built launcher as it ships (without debug information); the payloads are the shipped
// table's, scaled so that the whole file has the case's size. Prints the medians and their
// ratios; the last line holds every ratio.
//
//   package_bench [RUNS] [--large]     --large (or PACKAGE_BENCH_LARGE=1) adds the 1 GB case
//   package_bench --build-list ROOT    (the timed side) builds the list of ROOT/ROMDisk/Setup.exe
//   package_bench --start-only ROOT    the same without the list: what the process start costs
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "host/spawn.h"
#include "update/package_digests.h"
#include "update/setup_package.h"
#include "wire/container.h"
#include "wire/digest_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The three fields after length go into the package table unchanged; length is scaled first, in a
// copy, so kShipped keeps its sizes for the next case.
struct Entry {
    std::uint32_t length, order, stage, type;
};
// The shipped table, in payload order.
const Entry kShipped[] = {{65536, 0, 0, 1},     {17529, 1, 0, 21},    {21109469, 0, 2, 50},
                          {3012269, 1, 2, 50},  {10374524, 2, 2, 51}, {209, 0, 1, 17},
                          {49667406, 1, 1, 50}, {54, 0, 9, 10}};

std::filesystem::path LauncherImage() {
    if (const char* file = std::getenv("PACKAGE_BENCH_LAUNCHER")) {
        return file;
    }
    return SETUP_LAUNCHER_IMAGE;
}

// A file that cannot be opened gives an empty vector, which main takes as unreadable. The stream
// buffer iterators deliver every byte, where formatted input would skip whitespace.
std::vector<unsigned char> ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deterministic filler, written and checked in pieces so that a payload never needs its whole
// size in memory.
class Pattern {
  public:
    // The state carries over from one Fill to the next, so the bytes of a payload depend on the
    // seed alone and not on how the payload is cut into pieces.
    explicit Pattern(std::uint32_t seed) : x_(seed * 2654435761u + 1u) {}
    void Fill(unsigned char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            x_ = x_ * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short periods, so the byte is taken
            // from bits 16 to 23.
            out[i] = static_cast<unsigned char>(x_ >> 16);
        }
    }

  private:
    std::uint32_t x_;
};

// Five 32-bit and two 16-bit fields make 24 bytes, the entry size that WritePackage uses to
// compute its offsets; a change here must be made there too.
void AppendEntry(std::vector<unsigned char>& table, const PackageEntry& e) {
    wire::AppendLe32(table, e.payloadLength);
    wire::AppendLe32(table, e.payloadCheck);
    wire::AppendLe32(table, e.order);
    wire::AppendLe32(table, e.stage);
    wire::AppendLe32(table, e.typeCode);
    wire::AppendLe16(table, 0);
    wire::AppendLe16(table, 0);
}

// The shipped layout behind the launcher image, of `size` bytes in all; with `digests`, a
// digest table follows as a ninth entry. False when the file cannot be written.
bool WritePackage(const std::filesystem::path& file, const std::vector<unsigned char>& image,
                  std::uint64_t size, bool digests) {
    // The eight shipped lengths add up to 84,246,996 bytes.
    std::uint64_t shipped = 0;
    for (const Entry& e : kShipped) {
        shipped += e.length;
    }
    // Room for nine entries is counted with or without a digest table, so both packages get the
    // same payload lengths. The digest table's own bytes come on top of size, which must be larger
    // than this fixed part because the subtraction below is unsigned.
    const std::uint64_t fixed = image.size() + kPackageMarkerLength + 8 + 24 * 9;
    // With a size of 100,000,000 and a fixed part of 15,753,004 bytes the scale is exactly 1; a
    // smaller image gives a larger scale.
    const double scale = static_cast<double>(size - fixed) / static_cast<double>(shipped);
    std::vector<Entry> entries(std::begin(kShipped), std::end(kShipped));
    for (Entry& e : entries) {
        // Lengths are rounded down, so the file ends a few bytes short of size. The lower limit
        // keeps a tiny payload from vanishing: 54 bytes at a scale of 0.01 would otherwise become
        // 0.
        e.length = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(e.length * scale));
    }
    auto sha = [](const unsigned char* bytes, std::size_t n) {
        Sha256Sink sink;
        sink.Add(bytes, static_cast<DWORD>(n));
        return sink.Finish();
    };
    // The digest records begin with the launcher image, under zeros for order, stage and type, and
    // go on with the payloads in table order. The digest table has no record of itself.
    std::vector<DigestRecord> records{
        {static_cast<std::uint32_t>(image.size()), 0, 0, 0, sha(image.data(), image.size())}};
    const std::size_t tableEntries = entries.size() + (digests ? 1 : 0);
    // Here the real number of entries counts, eight or nine, since the first payload starts
    // directly behind the table.
    const std::uint64_t payloadBase = image.size() + kPackageMarkerLength + 8 + 24 * tableEntries;

    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // A short write counts as a failure, and after the first failure nothing more is written.
    auto put = [&](const void* data, std::size_t n, std::uint64_t at) {
        ok = ok && ::pwrite(fd, data, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    std::vector<unsigned char> table;
    std::vector<unsigned char> piece(1 << 20);
    std::uint64_t at = payloadBase;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // Each payload has its own seed, so no two begin with the same run of bytes by design of
        // the loop.
        Pattern pattern(static_cast<std::uint32_t>(i + 2));
        PackageCheck check;
        Sha256Sink sink;
        // Check value, digest and file all take the same piece in one pass, so at most 1 MiB of
        // the payload is in memory.
        for (std::uint32_t done = 0; done < e.length;) {
            const std::size_t n = std::min<std::size_t>(piece.size(), e.length - done);
            pattern.Fill(piece.data(), n);
            check.Add(piece.data(), n);
            sink.Add(piece.data(), static_cast<DWORD>(n));
            put(piece.data(), n, at);
            at += n;
            done += static_cast<std::uint32_t>(n);
        }
        AppendEntry(table, {e.length, check.Value(), e.order, e.stage, e.type, 0, 0});
        records.push_back({e.length, e.order, e.stage, e.type, sink.Finish()});
    }
    if (digests) {
        // The table can be encoded only now that the digest of every payload is known. It is
        // stored behind the last payload and described by an entry like the others.
        const std::vector<unsigned char> t = EncodeDigestTable(records);
        put(t.data(), t.size(), at);
        AppendEntry(table, {static_cast<std::uint32_t>(t.size()), CheckValue(t.data(), t.size()), 0,
                            0, kDigestTypeCode, 0, 0});
    }
    unsigned char header[8];
    // The block size includes this 8-byte header, 8 + 8 * 24 = 200 without digests and 224 with
    // them, while the check value covers the entries alone.
    const std::uint32_t blockSize = static_cast<std::uint32_t>(8 + table.size());
    const std::uint32_t tableCheck = CheckValue(table.data(), table.size());
    std::memcpy(header, &blockSize, 4);
    std::memcpy(header + 4, &tableCheck, 4);
    // The front of the file is written last, because the entries hold check values that exist only
    // after the payloads are generated; positioned writes make that order possible.
    put(image.data(), image.size(), 0);
    put(kPackageMarker, kPackageMarkerLength, image.size());
    put(header, sizeof header, image.size() + kPackageMarkerLength);
    put(table.data(), table.size(), image.size() + kPackageMarkerLength + 8);
    // The close comes first in the condition so that the descriptor is released even after a
    // failed write.
    return ::close(fd) == 0 && ok;
}

class BenchPackage : public ExecutablePackage {
  public:
    using ExecutablePackage::ExecutablePackage;
    // The steps build on one another and stop at the first that fails. Packages without a digest
    // table take this path too, so the benchmark relies on ReadDigests answering Ok for them.
    bool Build() {
        return Open() && ReadTable() && ReadDigests() == DigestVerdict::Ok && BuildItemList();
    }
};

// Takes a copy because it sorts, and needs at least one value. An even count gives the mean of the
// middle two: 1, 2, 3, 4 yields 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds of `argv >/dev/null` from its start to its end, -1 when it fails.
double TimeProgram(const std::vector<std::string>& argv) {
    host::SpawnOptions options;
    options.argv = argv;
    options.searchPath = true;
    options.out = host::Stream::Null();
    auto start = std::chrono::steady_clock::now();
    const host::Started started = host::Spawn(options);
    if (!started) {
        return -1;
    }
    const int code = host::WaitExit(started.pid);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return code == 0 ? ms : -1;
}

// The timed side: the item list construction over ROOT's package, in a process of its own
// (with `build` false, all of it but the construction).
int BuildList(const std::filesystem::path& root, bool build) {
    ce_internal::SetDeviceRootForTesting(root);
    ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
    StatusQueue queue(u"PACKAGE_BENCH");
    BenchPackage package(&queue, 0, 0, 0);
    return !build || package.Build() ? 0 : 1;
}

// Milliseconds of each run: cat and openssl of the file and the item list construction.
struct Timings {
    std::vector<double> cat, openssl, build, start;
};

bool Measure(const std::filesystem::path& root, const std::filesystem::path& file, int runs,
             bool withOpenssl, Timings& t) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    TimeProgram({"cat", file.string()}); // into the page cache
    for (int i = 0; i < runs; ++i) {
        t.cat.push_back(TimeProgram({"cat", file.string()}));
        if (withOpenssl) {
            t.openssl.push_back(TimeProgram({"openssl", "dgst", "-sha256", file.string()}));
        }
        t.build.push_back(TimeProgram({self, "--build-list", root.string()}));
        t.start.push_back(TimeProgram({self, "--start-only", root.string()}));
        for (double ms :
             {t.cat.back(), t.build.back(), t.start.back(), withOpenssl ? t.openssl.back() : 0.0}) {
            if (ms < 0) {
                std::fprintf(stderr, "package_bench: a run failed\n");
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--build-list") == 0) {
        return BuildList(argv[2], true);
    }
    if (argc == 3 && std::strcmp(argv[1], "--start-only") == 0) {
        return BuildList(argv[2], false);
    }
    int runs = 15;
    bool large = std::getenv("PACKAGE_BENCH_LARGE") != nullptr &&
                 std::strcmp(std::getenv("PACKAGE_BENCH_LARGE"), "1") == 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--large") == 0) {
            large = true;
        } else {
            runs = std::max(3, std::atoi(argv[i]));
        }
    }
    const std::vector<unsigned char> image = ReadFile(LauncherImage());
    if (image.empty()) {
        std::fprintf(stderr, "package_bench: cannot read %s\n", LauncherImage().c_str());
        return 1;
    }
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("package-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / ".instrument");
    std::filesystem::create_directories(root / "ROMDisk");
    ce_internal::SetDeviceRootForTesting(root);
    ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
    std::filesystem::path file = root / "ROMDisk" / "Setup.exe";
    std::printf("launcher image: %zu bytes (%s)\n", image.size(), LauncherImage().c_str());

    struct Case {
        const char* name;
        std::uint64_t size;
    };
    // The shipped sizes themselves (84 MB with the launcher image), then scaled ones.
    std::uint64_t shipped = image.size() + kPackageMarkerLength + 8 + 24 * 9;
    for (const Entry& e : kShipped) {
        shipped += e.length;
    }
    std::vector<Case> cases{{"shipped", shipped}, {"100MB", 100'000'000}};
    if (large) {
        cases.push_back({"1GB", 1'000'000'000});
    }
    std::string summary = "ratio";
    char text[160];
    for (const Case& c : cases) {
        for (bool digests : {false, true}) {
            if (!WritePackage(file, image, c.size, digests)) {
                std::fprintf(stderr, "package_bench: cannot write %s\n", file.c_str());
                return 1;
            }
            const int n = c.size > 500'000'000 ? std::max(3, runs / 3) : runs;
            std::printf("%s package%s: %ju bytes, %d runs\n", c.name,
                        digests ? " with digest table" : "",
                        static_cast<std::uintmax_t>(std::filesystem::file_size(file)), n);
            Timings t;
            if (!Measure(root, file, n, digests, t)) {
                return 1;
            }
            const double cat = Median(t.cat);
            const double build = Median(t.build);
            std::printf("  cat FILE >/dev/null                median %8.2f ms\n", cat);
            if (digests) {
                const double sha = Median(t.openssl);
                std::printf("  openssl dgst -sha256 FILE          median %8.2f ms\n", sha);
                std::printf("  list construction, digests         median %8.2f ms\n", build);
                std::printf("  ratio to cat %.2f, to openssl %.2f (target: at most 1.0 to "
                            "openssl)\n",
                            build / cat, build / sha);
                std::snprintf(text, sizeof text, " digests/cat@%s=%.2f digests/openssl@%s=%.2f",
                              c.name, build / cat, c.name, build / sha);
            } else {
                std::printf("  list construction                  median %8.2f ms\n", build);
                std::printf("  ratio to cat %.2f (target at most 1.2)\n", build / cat);
                std::snprintf(text, sizeof text, " list/cat@%s=%.2f", c.name, build / cat);
            }
            std::printf("  (of that, the process without the list median %6.2f ms)\n",
                        Median(t.start));
            summary += text;
        }
    }
    std::filesystem::remove_all(root);
    std::printf("%s\n", summary.c_str());
    return 0;
}
