// rehearse: one package rehearsed over a campaign's grid of cells, each on a fresh simulated
// instrument, --jobs at a time; writes report.json and index.html. `rehearse merge` joins the
// reports of shards. Exit 0 when every cell met its expectation, 1 when one did not, 2 for a
// usage or campaign-file mistake.
#include "tools/rehearse/campaign.h"
#include "tools/rehearse/cell_run.h"
#include "tools/rehearse/report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using rehearse::Json;

namespace {

// The processors this process may run on (a CPU set given by taskset or a container counts,
// which hardware_concurrency ignores).
unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr const char* kUsage =
    "usage: rehearse --package Setup.exe --campaign FILE.toml [--jobs N] [--report DIR]\n"
    "                [--shard K/N] [--seed S] [--only CELL...] [--keep-roots] [--bin DIR]\n"
    "       rehearse merge [--report OUT] DIR...\n";

int Usage(const std::string& what) {
    std::cerr << "rehearse: " << what << "\n" << kUsage;
    return 2;
}

std::optional<std::uint64_t> Number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(text);
}

fs::path OwnFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(".") : self.parent_path();
}

int Merge(const std::vector<std::string>& args) {
    fs::path into = "rehearse-report";
    std::vector<fs::path> dirs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--report") {
            if (++i == args.size()) {
                return Usage("--report needs a folder");
            }
            into = args[i];
        } else if (args[i].rfind("--", 0) == 0) {
            return Usage("unknown option " + args[i]);
        } else {
            dirs.emplace_back(args[i]);
        }
    }
    if (dirs.empty()) {
        return Usage("merge needs the report folders of the shards");
    }
    const std::string error = rehearse::MergeReports(dirs, into);
    if (!error.empty()) {
        std::cerr << "rehearse merge: " << error << "\n";
        return 2;
    }
    Json report = Json::parse(std::ifstream(into / "report.json"), nullptr, false);
    std::cout << "rehearse: " << report.value("passed", 0) << " passed, "
              << report.value("failed", 0) << " failed; report " << (into / "index.html").string()
              << "\n";
    return report.value("failed", 0) == 0 ? 0 : 1;
}

// One line a cell as it ends; on a terminal the last line is the live count, redrawn.
class Progress {
  public:
    explicit Progress(std::size_t total) : total_(total), tty_(isatty(STDOUT_FILENO) != 0) {}

    void Ended(const Json& record) {
        std::lock_guard<std::mutex> hold(lock_);
        ++done_;
        const bool passed = record.value("outcome", "") == "passed";
        failed_ += passed ? 0 : 1;
        char timing[64];
        std::snprintf(timing, sizeof timing, "%.1f s", record.value("wall_seconds", 0.0));
        std::string line = std::string(passed ? "pass  " : "FAIL  ") + record.value("name", "") +
                           "  (" + record.value("result", "") + ", " + timing + ")";
        for (const Json& f : record.value("failures", Json::array())) {
            line += "\n        " + f.get<std::string>();
        }
        std::printf("%s%s\n", tty_ ? "\r\033[K" : "", line.c_str());
        if (tty_) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
            const double left =
                elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_);
            const int width = 30;
            const int filled = static_cast<int>(width * done_ / total_);
            std::printf("[%s%s] %zu/%zu done, %zu failed, ~%.0f s left",
                        std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                        done_, total_, failed_, left);
        }
        std::fflush(stdout);
    }
    void Finish() {
        if (tty_) {
            std::printf("\r\033[K");
            std::fflush(stdout);
        }
    }

  private:
    std::mutex lock_;
    std::size_t total_, done_ = 0, failed_ = 0;
    bool tty_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

// Calls work(0) ... work(count - 1), `jobs` at a time.
template <class F> void InParallel(std::size_t count, unsigned jobs, F&& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min<std::size_t>(jobs, count); ++w) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) {
                work(i);
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "merge") {
        return Merge({args.begin() + 1, args.end()});
    }
    rehearse::RunSettings settings;
    settings.bin = OwnFolder();
    settings.reportDir = "rehearse-report";
    fs::path campaignFile;
    unsigned jobs = UsableCores();
    std::optional<std::uint64_t> seed;
    std::uint64_t shard = 1, shards = 1;
    std::vector<std::string> only;
    bool onlyGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            (void)what;
            return args[++i];
        };
        if (a == "--only") {
            onlyGiven = true;
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                only.push_back(args[++i]);
            }
            if (only.empty()) {
                return Usage("--only needs cell names");
            }
            continue;
        }
        if (a == "--keep-roots") {
            settings.keepRoots = true;
            continue;
        }
        if (a != "--package" && a != "--campaign" && a != "--jobs" && a != "--report" &&
            a != "--shard" && a != "--seed" && a != "--bin") {
            return Usage("unknown argument " + a);
        }
        const std::optional<std::string> value = next(a.c_str());
        if (!value) {
            return Usage(a + " needs a value");
        }
        if (a == "--package") {
            settings.package = fs::absolute(*value);
        } else if (a == "--campaign") {
            campaignFile = *value;
        } else if (a == "--report") {
            settings.reportDir = *value;
        } else if (a == "--bin") {
            settings.bin = fs::absolute(*value);
        } else if (a == "--jobs") {
            const auto n = Number(*value);
            if (!n || *n == 0 || *n > 1024) {
                return Usage("--jobs needs a number from 1 to 1024");
            }
            jobs = static_cast<unsigned>(*n);
        } else if (a == "--seed") {
            seed = Number(*value);
            if (!seed) {
                return Usage("--seed needs a whole number");
            }
        } else if (a == "--shard") {
            const std::size_t slash = value->find('/');
            const auto k = Number(value->substr(0, slash));
            const auto n =
                slash == std::string::npos ? std::nullopt : Number(value->substr(slash + 1));
            if (!k || !n || *k == 0 || *k > *n) {
                return Usage("--shard needs K/N with 1 <= K <= N");
            }
            shard = *k;
            shards = *n;
        }
    }
    if (settings.package.empty() || campaignFile.empty()) {
        return Usage("--package and --campaign are needed");
    }
    if (!fs::is_regular_file(settings.package)) {
        return Usage("--package " + settings.package.string() + ": no such file");
    }
    if (!fs::exists(settings.bin / "instrument")) {
        return Usage("no instrument in " + settings.bin.string() + " (give --bin DIR)");
    }
    rehearse::Campaign campaign;
    try {
        campaign = rehearse::LoadCampaign(campaignFile, seed);
    } catch (const rehearse::CampaignError& e) {
        std::cerr << campaignFile.string();
        if (e.Line() != 0) {
            std::cerr << ":" << e.Line();
        }
        std::cerr << ": " << e.what() << "\n";
        return 2;
    }
    std::error_code ec;
    fs::create_directories(settings.reportDir, ec);
    settings.reportDir = fs::absolute(settings.reportDir);

    // Before the cells: a cell cut at durability events stands for one cell an event, counted
    // by its run undisturbed with the write cache modelled; and the healthy runs that cells'
    // final states are compared with, one for each place to start from (and arguments). They
    // run side by side.
    // With --only, only what the cells named need (a sweep cell stands for "NAME-N").
    const std::set<std::string> wanted(only.begin(), only.end());
    auto matches = [](const rehearse::Cell& c, const std::string& w) {
        const std::string prefix = c.name + "-";
        return c.name == w ||
               (c.sweep && w.size() > prefix.size() && w.rfind(prefix, 0) == 0 &&
                w.find_first_not_of("0123456789", prefix.size()) == std::string::npos);
    };
    auto named = [&](const rehearse::Cell& c) {
        return !onlyGiven || std::any_of(wanted.begin(), wanted.end(),
                                         [&](const std::string& w) { return matches(c, w); });
    };
    for (const std::string& name : wanted) {
        if (std::none_of(campaign.cells.begin(), campaign.cells.end(),
                         [&](const rehearse::Cell& c) { return matches(c, name); })) {
            return Usage("--only: the campaign has no cell '" + name + "'");
        }
    }
    std::vector<const rehearse::Cell*> sweeps;
    std::map<std::string, rehearse::Cell> healthyCells;
    for (const rehearse::Cell& c : campaign.cells) {
        if (c.sweep) {
            sweeps.push_back(&c); // counted when named
        }
        if (named(c) && (c.expect.sameFinalState || c.expect.registryClean)) {
            rehearse::Cell healthy = campaign.healthy;
            healthy.start = c.start;
            healthy.args = c.args;
            healthyCells.emplace(rehearse::HealthyKey(c), healthy);
        }
    }
    const std::vector<std::pair<std::string, rehearse::Cell>> healthyList(healthyCells.begin(),
                                                                          healthyCells.end());
    std::vector<rehearse::FinalState> healthyStates(healthyList.size());
    std::vector<std::optional<std::uint64_t>> counts(sweeps.size());
    InParallel(sweeps.size() + healthyList.size(), jobs, [&](std::size_t i) {
        if (i >= sweeps.size()) {
            const std::size_t h = i - sweeps.size();
            rehearse::RunCell(
                campaign, healthyList[h].second, settings,
                {"healthy/" + std::to_string(h + 1), false, nullptr, &healthyStates[h], nullptr});
            return;
        }
        if (!named(*sweeps[i])) {
            return;
        }
        rehearse::Cell undisturbed = *sweeps[i];
        undisturbed.sweep.reset();
        undisturbed.cut.reset();
        undisturbed.expect = {};
        Json summary;
        rehearse::RunCell(campaign, undisturbed, settings,
                          {"undisturbed/" + undisturbed.name, true, &summary, nullptr, nullptr});
        if (summary.contains("durability_events") &&
            summary["durability_events"].is_number_unsigned()) {
            counts[i] = summary["durability_events"].get<std::uint64_t>();
        }
    });
    std::map<std::string, rehearse::FinalState> healthy;
    for (std::size_t i = 0; i < healthyList.size(); ++i) {
        healthy[healthyList[i].first] = std::move(healthyStates[i]);
    }
    rehearse::ExpandSweeps(campaign, counts);

    for (const std::string& name : wanted) {
        bool known = false;
        for (const rehearse::Cell& c : campaign.cells) {
            known = known || c.name == name;
        }
        if (!known) {
            return Usage("--only: the campaign has no cell '" + name + "'");
        }
    }
    // The shard takes every N-th cell of those chosen, by campaign order.
    std::vector<const rehearse::Cell*> cells;
    std::size_t chosen = 0;
    for (const rehearse::Cell& c : campaign.cells) {
        if (onlyGiven && wanted.count(c.name) == 0) {
            continue;
        }
        if (chosen++ % shards == shard - 1) {
            cells.push_back(&c);
        }
    }
    std::vector<Json> records(cells.size());
    Progress progress(cells.size());
    InParallel(cells.size(), jobs, [&](std::size_t i) {
        records[i] = rehearse::RunCell(campaign, *cells[i], settings,
                                       {"", false, nullptr, nullptr, &healthy});
        progress.Ended(records[i]);
    });
    progress.Finish();

    Json axes = Json::array();
    for (const rehearse::Axis& a : campaign.axes) {
        Json values = Json::array();
        for (const rehearse::AxisValue& v : a.values) {
            values.push_back(v.name);
        }
        axes.push_back({{"name", a.name}, {"values", values}});
    }
    std::size_t failed = 0;
    for (const Json& r : records) {
        failed += r.value("outcome", "") == "passed" ? 0 : 1;
    }
    Json report = {{"campaign", fs::absolute(campaignFile).string()},
                   {"campaign_digest", campaign.digest},
                   {"seed", campaign.seed},
                   {"clock", campaign.clock},
                   {"package", settings.package.string()},
                   {"axes", axes},
                   {"only", onlyGiven ? Json(only) : Json(nullptr)},
                   {"shard", shards > 1 ? Json(std::to_string(shard) + "/" + std::to_string(shards))
                                        : Json(nullptr)},
                   {"cells", records}};
    rehearse::WriteReport(settings.reportDir, report);
    std::printf("rehearse: %zu passed, %zu failed; report %s\n", records.size() - failed, failed,
                (settings.reportDir / "index.html").c_str());
    return failed == 0 ? 0 : 1;
}
