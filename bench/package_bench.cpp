// The item list construction over a package of the shipped size (84,481,756 bytes, every
// payload verified) against `cat FILE >/dev/null` of the same file, both from the page cache,
// in the same run. Prints the medians and their ratio.
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "update/setup_package.h"
#include "wire/container.h"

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

void WritePackage(const std::filesystem::path& file) {
    std::vector<unsigned char> image = Pattern(kImageSize, 1);
    std::replace(image.begin(), image.end(), static_cast<unsigned char>('1'),
                 static_cast<unsigned char>('0'));
    std::copy(kPackageMarker, kPackageMarker + kPackageMarkerLength, image.begin() + 1000);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<unsigned char> table;
    for (std::size_t i = 0; i < std::size(kShipped); ++i) {
        payloads.push_back(Pattern(kShipped[i].length, static_cast<std::uint32_t>(i + 2)));
        PackageEntry e{kShipped[i].length,
                       CheckValue(payloads.back().data(), kShipped[i].length),
                       kShipped[i].order,
                       kShipped[i].stage,
                       kShipped[i].type,
                       0,
                       0};
        auto* p = reinterpret_cast<unsigned char*>(&e);
        table.insert(table.end(), p, p + sizeof(e));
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
    bool Build() { return Open() && ReadTable() && BuildItemList(); }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double TimeCat(const std::filesystem::path& file) {
    std::string path = file.string();
    char cat[] = "cat";
    char* argv[] = {cat, path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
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
    WritePackage(file);
    std::printf("package: %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
    TimeCat(file); // into the page cache

    StatusQueue queue(u"PACKAGE_BENCH");
    std::vector<double> cat;
    std::vector<double> build;
    for (int i = 0; i < runs; ++i) {
        cat.push_back(TimeCat(file));
        auto start = std::chrono::steady_clock::now();
        {
            BenchPackage package(&queue, 0, 0, 0);
            if (!package.Build()) {
                std::fprintf(stderr, "list construction failed\n");
                return 1;
            }
        }
        build.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        StatusRecord r{};
        while (queue.TakeRecord(r)) {
        }
    }
    double c = Median(cat);
    double b = Median(build);
    std::printf("cat FILE >/dev/null  median %8.2f ms\n", c);
    std::printf("list construction    median %8.2f ms\n", b);
    std::printf("ratio %.2f (target at most 1.3)\n", b / c);
    std::filesystem::remove_all(root);
    return 0;
}
