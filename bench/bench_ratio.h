// The figures a google-benchmark bench compares, kept while the console shows them, so that the
// bench can print its ratios as its last line ("ratio work/baseline=value ...").
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

// The console's report (in colour on a terminal only), plus each benchmark's real time an
// iteration in nanoseconds: the median of its repetitions when it has several, else its one
// run's.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
                const double ns = run.GetAdjustedRealTime() /
                                  benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
                (median ? medians_ : singles_)[name] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The nanoseconds of the benchmark of that function name, 0 when it did not run.
    double Nanoseconds(const std::string& name) const {
        if (auto m = medians_.find(name); m != medians_.end()) {
            return m->second;
        }
        auto s = singles_.find(name);
        return s != singles_.end() ? s->second : 0;
    }

    // "label=a/b" with two decimals, "label=n/a" when either did not run.
    std::string Ratio(const std::string& label, const std::string& a, const std::string& b) const {
        const double x = Nanoseconds(a);
        const double y = Nanoseconds(b);
        char text[128];
        if (x > 0 && y > 0) {
            std::snprintf(text, sizeof text, " %s=%.2f", label.c_str(), x / y);
        } else {
            std::snprintf(text, sizeof text, " %s=n/a", label.c_str());
        }
        return text;
    }

  private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> singles_;
};

} // namespace bench
