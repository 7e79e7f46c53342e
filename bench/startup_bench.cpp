// The launcher's start, headless: from its start on the instrument (the journal's
// program_start) to its first window message (the confirmation's message_box, which the
// operator's configuration answers with No, so that the launcher ends there), against the same
// launcher built without the window front end (launcher_qtfree). Each start is timed by the
// moment this program sees the two journal lines appear (inotify on the journal), so the
// instrument's boot before it is not counted. Medians of both, the ratio as the last line.
//
//   startup_bench [RUNS] [LAUNCHER]     LAUNCHER: another launcher file to time as well
#include "bench/bench_spawn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The programs run with stdin, stdout and stderr on /dev/null.
pid_t Spawn(const std::vector<std::string>& args) {
    return bench::SpawnHeadless(args);
}

bool Wait(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A fresh instrument whose storage card holds the launcher as "Setup.exe".
class Box {
  public:
    explicit Box(const fs::path& launcher) {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("startup-bench-" + std::to_string(rd()));
        ok_ = Wait(
            Spawn({(bench::BinDir() / "instrument").string(), "--root", root_.string(), "init"}));
        if (ok_) {
            fs::copy_file(launcher, root_ / "Storage Card" / "Setup.exe");
            // The operator refuses the confirmation: the launcher ends after its first box.
            fs::path config = root_ / ".instrument" / "instrument.toml";
            std::ifstream in(config);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            const std::string yes = "\"Confirm\" = \"Yes\"";
            auto at = text.find(yes);
            ok_ = at != std::string::npos;
            if (ok_) {
                text.replace(at, yes.size(), "\"Confirm\" = \"No\"");
                std::ofstream(config, std::ios::trunc) << text;
            }
        }
    }
    ~Box() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    bool Ok() const { return ok_; }

    // Milliseconds from program_start to the first message_box of one start; negative when
    // the run did not show both.
    double Start() {
        fs::path journal = root_ / ".instrument" / "journal.jsonl";
        std::error_code ignored;
        fs::remove(journal, ignored);
        std::ofstream(journal).flush();
        int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, journal.c_str(), IN_MODIFY) < 0) {
            return -1;
        }
        pid_t run = Spawn({(bench::BinDir() / "instrument").string(), "--root", root_.string(),
                           "run", "\\Storage Card\\Setup.exe"});
        std::ifstream in(journal);
        std::string pending;
        Clock::time_point started{};
        Clock::time_point shown{};
        bool haveStart = false;
        bool haveBox = false;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!haveBox && Clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char events[4096];
                while (read(watch, events, sizeof(events)) > 0) {
                }
            }
            Clock::time_point now = Clock::now();
            std::string line;
            in.clear();
            while (std::getline(in, line)) {
                if (in.eof()) { // a line still being written
                    pending += line;
                    break;
                }
                line = pending + line;
                pending.clear();
                if (!haveStart && line.find("\"kind\":\"program_start\"") != std::string::npos) {
                    haveStart = true;
                    started = now;
                } else if (haveStart &&
                           line.find("\"kind\":\"message_box\"") != std::string::npos) {
                    haveBox = true;
                    shown = now;
                }
            }
        }
        close(watch);
        bool ended = Wait(run);
        if (!haveBox || !ended) {
            return -1;
        }
        return std::chrono::duration<double, std::milli>(shown - started).count();
    }

  private:
    fs::path root_;
    bool ok_ = false;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    std::vector<std::pair<std::string, fs::path>> launchers = {
        {"launcher", bench::BinDir() / "launcher"},
        {"launcher_qtfree", bench::BinDir() / "launcher_qtfree"}};
    if (argc > 2) {
        launchers.emplace_back("given", argv[2]);
    }
    std::vector<std::unique_ptr<Box>> boxes;
    for (const auto& [name, path] : launchers) {
        boxes.push_back(std::make_unique<Box>(path));
        if (!boxes.back()->Ok()) {
            std::fprintf(stderr, "startup_bench: cannot make an instrument for %s\n", name.c_str());
            return 1;
        }
    }
    std::vector<std::vector<double>> times(launchers.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < launchers.size(); ++k) { // interleaved: same load for all
            double ms = boxes[k]->Start();
            if (ms < 0) {
                std::fprintf(stderr, "startup_bench: %s showed no confirmation\n",
                             launchers[k].first.c_str());
                return 1;
            }
            times[k].push_back(ms);
        }
    }
    for (std::size_t k = 0; k < launchers.size(); ++k) {
        std::printf("%-16s start to first window message: median %.2f ms of %d runs\n",
                    launchers[k].first.c_str(), Median(times[k]), runs);
    }
    double ratio = Median(times[0]) / Median(times[1]);
    std::printf("ratio %.2f (target at most 1.5)\n", ratio);
    return 0;
}
