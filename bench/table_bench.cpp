// The launcher's check of a large package table, headless: the time from its "Checking the file
// format..." line to the line that ends it (the journal's log entries), for a package of ENTRIES
// version texts, against a package of one entry that holds the same bytes. Both check the same
// payload bytes; what the large table costs beyond them is its entries' own cost (their
// records, their status and progress on the way to the dialog). Medians of RUNS runs each,
// the per-entry cost of both, and the ratio as the last line.
//
//   table_bench [ENTRIES] [RUNS]
#include "bench/bench_spawn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

int Run(const std::vector<std::string>& args) {
    const pid_t pid = bench::SpawnHeadless(args);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string VersionText(int i) {
    return "SetupMain=3.55\r\nBootloader=2-0.01_02\r\nOS=2-1.02EN_07\r\nBuild=" +
           std::to_string(100000 + i) + "\r\n";
}

// Builds a package of the version texts, one entry each, or all in one entry.
bool BuildPackage(const fs::path& folder, int entries, bool oneEntry, const fs::path& output) {
    fs::create_directories(folder);
    std::ofstream manifest(folder / "manifest.toml");
    std::ofstream all;
    if (oneEntry) {
        all.open(folder / "all.txt", std::ios::binary);
        manifest << "[[entry]]\ntype = 10\nstage = 9\norder = 0\nfile = \"all.txt\"\n";
    }
    for (int i = 0; i < entries; ++i) {
        if (oneEntry) {
            all << VersionText(i);
            continue;
        }
        const std::string name = "v" + std::to_string(i) + ".txt";
        std::ofstream(folder / name, std::ios::binary) << VersionText(i);
        manifest << "[[entry]]\ntype = 10\nstage = 9\norder = " << i << "\nfile = \"" << name
                 << "\"\n";
    }
    manifest.close();
    all.close();
    const fs::path bin = bench::BinDir();
    return Run({(bin / "mkpackage").string(), "build", "--launcher", (bin / "launcher").string(),
                "--bin", bin.string(), "--manifest", (folder / "manifest.toml").string(),
                "--output", output.string()}) == 0;
}

// The "ms" of the journal's log entries, in order.
std::vector<long long> LogTimes(const fs::path& journal) {
    std::vector<long long> times;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"kind\":\"log\"") == std::string::npos) {
            continue;
        }
        const auto at = line.find("\"ms\":");
        if (at != std::string::npos) {
            times.push_back(std::atoll(line.c_str() + at + 5));
        }
    }
    return times;
}

// One launcher run on a fresh instrument: milliseconds of the check, or -1.
double CheckMs(const fs::path& work, const fs::path& package) {
    const fs::path root = work / "root";
    fs::remove_all(root);
    const std::string instrument = (bench::BinDir() / "instrument").string();
    if (Run({instrument, "--root", root.string(), "init"}) != 0) {
        return -1;
    }
    fs::create_directories(root / "ROMDisk");
    fs::copy_file(package, root / "ROMDisk" / "Setup.exe");
    Run({instrument, "--root", root.string(), "run", "\\ROMDisk\\Setup.exe"}); // ends by reset
    const std::vector<long long> times = LogTimes(root / ".instrument" / "journal.jsonl");
    return times.size() >= 2 ? static_cast<double>(times[1] - times[0]) : -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (entries < 1 || runs < 1) {
        std::fprintf(stderr, "usage: table_bench [ENTRIES] [RUNS]\n");
        return 2;
    }
    const fs::path work =
        fs::temp_directory_path() / ("table-bench-" + std::to_string(std::random_device{}()));
    const fs::path many = work / "many.exe";
    const fs::path one = work / "one.exe";
    if (!BuildPackage(work / "many", entries, false, many) ||
        !BuildPackage(work / "one", entries, true, one)) {
        std::fprintf(stderr, "table_bench: cannot build the packages\n");
        fs::remove_all(work);
        return 1;
    }
    std::vector<double> manyMs;
    std::vector<double> oneMs;
    for (int i = 0; i < runs; ++i) {
        manyMs.push_back(CheckMs(work, many));
        oneMs.push_back(CheckMs(work, one));
        if (manyMs.back() < 0 || oneMs.back() < 0) {
            std::fprintf(stderr, "table_bench: a run did not check the package\n");
            fs::remove_all(work);
            return 1;
        }
    }
    fs::remove_all(work);
    const double a = Median(manyMs);
    const double b = std::max(Median(oneMs), 1.0);
    std::printf("check of %d entries: %.0f ms (%.1f us an entry)\n", entries, a,
                a * 1000.0 / entries);
    std::printf("check of the same bytes in one entry: %.0f ms (%.1f us an entry's bytes)\n", b,
                b * 1000.0 / entries);
    std::printf("ratio table/one-entry@%d=%.2f (target at most 5)\n", entries, a / b);
    return 0;
}
