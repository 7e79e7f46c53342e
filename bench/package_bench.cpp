// The item list construction over a package of the shipped size (84,481,756 bytes, every
// payload verified) against `cat FILE >/dev/null` of the same file, both from the page cache,
// in the same run; and the construction over the same package with a digest table (every
// payload's SHA-256 checked as well) against `cat` and `sha256sum` of that file. Prints the
// medians and their ratios.
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "update/package_digests.h"
#include "update/setup_package.h"
#include "wire/container.h"
#include "wire/digest_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Entry {
    std::uint32_t length, order, stage, type;
};
// The shipped table, in payload order.
const Entry kShipped[] = {{65536, 0, 0, 1},     {17529, 1, 0, 21},    {21109469, 0, 2, 50},
                          {3012269, 1, 2, 50},  {10374524, 2, 2, 51}, {209, 0, 1, 17},
                          {49667406, 1, 1, 50}, {54, 0, 9, 10}};
constexpr std::size_t kImageSize = 234496;

std::vector<unsigned char> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

// The shipped layout; with `digests`, a digest table follows as a ninth entry.
void WritePackage(const std::filesystem::path& file, bool digests) {
    std::vector<unsigned char> image = Pattern(kImageSize, 1);
    std::replace(image.begin(), image.end(), static_cast<unsigned char>('1'),
                 static_cast<unsigned char>('0'));
    std::copy(kPackageMarker, kPackageMarker + kPackageMarkerLength, image.begin() + 1000);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<unsigned char> table;
    auto addEntry = [&](const PackageEntry& e) {
        wire::AppendLe32(table, e.payloadLength);
        wire::AppendLe32(table, e.payloadCheck);
        wire::AppendLe32(table, e.order);
        wire::AppendLe32(table, e.stage);
        wire::AppendLe32(table, e.typeCode);
        wire::AppendLe16(table, 0);
        wire::AppendLe16(table, 0);
    };
    auto sha = [](const std::vector<unsigned char>& bytes) {
        Sha256Sink sink;
        sink.Add(bytes.data(), static_cast<DWORD>(bytes.size()));
        return sink.Finish();
    };
    std::vector<DigestRecord> records{
        {static_cast<std::uint32_t>(image.size()), 0, 0, 0, sha(image)}};
    for (std::size_t i = 0; i < std::size(kShipped); ++i) {
        payloads.push_back(Pattern(kShipped[i].length, static_cast<std::uint32_t>(i + 2)));
        const Entry& s = kShipped[i];
        addEntry({s.length, CheckValue(payloads.back().data(), s.length), s.order, s.stage, s.type,
                  0, 0});
        records.push_back({s.length, s.order, s.stage, s.type, sha(payloads.back())});
    }
    if (digests) {
        payloads.push_back(EncodeDigestTable(records));
        const auto& t = payloads.back();
        addEntry({static_cast<std::uint32_t>(t.size()), CheckValue(t.data(), t.size()), 0, 0,
                  kDigestTypeCode, 0, 0});
    }
    PackageHeader header{static_cast<std::uint32_t>(8 + table.size()),
                         CheckValue(table.data(), table.size())};
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.write(kPackageMarker, kPackageMarkerLength);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    out.write(reinterpret_cast<const char*>(table.data()),
              static_cast<std::streamsize>(table.size()));
    for (auto& p : payloads) {
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

class BenchPackage : public ExecutablePackage {
  public:
    using ExecutablePackage::ExecutablePackage;
    bool Build() {
        return Open() && ReadTable() && ReadDigests() == DigestVerdict::Ok && BuildItemList();
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds of `program FILE >/dev/null`.
double TimeProgram(const char* program, const std::filesystem::path& file) {
    std::string path = file.string();
    std::string name = program;
    char* argv[] = {name.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}
// Milliseconds of each run: cat and sha256sum of the file and the item list construction.
struct Timings {
    std::vector<double> cat, sha256sum, build;
};

bool Measure(const std::filesystem::path& file, int runs, bool withSha256sum, Timings& t) {
    StatusQueue queue(u"PACKAGE_BENCH");
    TimeProgram("cat", file); // into the page cache
    for (int i = 0; i < runs; ++i) {
        t.cat.push_back(TimeProgram("cat", file));
        if (withSha256sum) {
            t.sha256sum.push_back(TimeProgram("sha256sum", file));
        }
        auto start = std::chrono::steady_clock::now();
        {
            BenchPackage package(&queue, 0, 0, 0);
            if (!package.Build()) {
                std::fprintf(stderr, "list construction failed\n");
                return false;
            }
        }
        t.build.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        StatusRecord r{};
        while (queue.TakeRecord(r)) {
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("package-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / ".instrument");
    std::filesystem::create_directories(root / "ROMDisk");
    ce_internal::SetDeviceRootForTesting(root);
    ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
    std::filesystem::path file = root / "ROMDisk" / "Setup.exe";

    WritePackage(file, false);
    std::printf("package: %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
    Timings plain;
    if (!Measure(file, runs, false, plain)) {
        return 1;
    }
    double c = Median(plain.cat);
    double b = Median(plain.build);
    std::printf("cat FILE >/dev/null  median %8.2f ms\n", c);
    std::printf("list construction    median %8.2f ms\n", b);
    std::printf("ratio %.2f (target at most 1.3)\n", b / c);

    WritePackage(file, true);
    std::printf("package with digest table: %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
    Timings digests;
    if (!Measure(file, runs, true, digests)) {
        return 1;
    }
    double dc = Median(digests.cat);
    double ds = Median(digests.sha256sum);
    double db = Median(digests.build);
    std::printf("cat FILE >/dev/null        median %8.2f ms\n", dc);
    std::printf("sha256sum FILE >/dev/null  median %8.2f ms\n", ds);
    std::printf("list construction, digests median %8.2f ms\n", db);
    std::printf("ratio to cat %.2f, to sha256sum %.2f (target at most 1.0)\n", db / dc, db / ds);
    std::filesystem::remove_all(root);
    return 0;
}
