#include "instrument/server/journal_summary.h"

#include "instrument/link/cepath.h"
#include "wire/names.h"

#include <cstdio>
#include <map>
#include <set>

namespace instrument {

namespace {

constexpr std::uint32_t kGioCommand = 0xFFFFFE88u;
constexpr const char* kLauncherCaption = "Setup Launcher";
constexpr const char* kConfirmation = "Do you update all software?";

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The stage of the first "/L<digits>" or "-L<digits>" option; 0 without one.
unsigned StartStageOf(const std::string& commandLine) {
    for (std::size_t i = 0; i + 2 < commandLine.size(); ++i) {
        const bool optionStart = (commandLine[i] == '/' || commandLine[i] == '-') &&
                                 (i == 0 || commandLine[i - 1] == ' ');
        if (!optionStart || (commandLine[i + 1] != 'L' && commandLine[i + 1] != 'l')) {
            continue;
        }
        std::size_t j = i + 2;
        unsigned stage = 0;
        bool digits = false;
        while (j < commandLine.size() && commandLine[j] >= '0' && commandLine[j] <= '9' &&
               stage < 100000) {
            stage = stage * 10 + static_cast<unsigned>(commandLine[j] - '0');
            digits = true;
            ++j;
        }
        if (digits && (j == commandLine.size() || commandLine[j] == ' ')) {
            return stage;
        }
    }
    return 0;
}

// Whether a program the journal's program_start tells of is a launcher: one the operator or
// the relaunch started (owner 0: the launcher file, its relaunched copy), or one a launcher
// started as its staged copy or, not copied, as its own file again. Only the instrument
// writes program_start, so a program cannot make itself a launcher by what it journals.
bool StartsALauncher(const std::string& path, int owner, const std::set<int>& launchers,
                     const std::map<int, std::u16string>& paths) {
    if (owner == 0) {
        return true;
    }
    std::u16string wide;
    auto starter = paths.find(owner);
    if (launchers.count(owner) == 0 || starter == paths.end() || !Utf8ToUtf16(path, wide)) {
        return false;
    }
    return EqualNoCase(wide, names::kStagedLauncher) || EqualNoCase(wide, starter->second);
}

bool IsResultLine(const std::string& text) {
    return text == "SUCCESS" || text.rfind("ERROR", 0) == 0;
}

} // namespace

JournalSummary SummariseJournal(const std::vector<Json>& entries, bool instrumentRunning) {
    JournalSummary s;
    struct Program {
        std::string path;
        std::string commandLine;
    };
    std::map<int, Program> programs;
    std::set<int> launchers;             // the programs started as a launcher
    std::map<int, std::u16string> paths; // of the launchers, to know a launcher's own file
    std::map<int, std::size_t> runOf;    // pid -> index into s.runs
    std::map<int, std::string> lastLog;
    int lastCommandPid = 0;
    std::int64_t segmentStart = 0, lastMs = 0;
    bool resetUnderWay = false; // a restart was journalled and its reset is not done yet
    bool operatorReset = false; // the last restart was the reset button's
    // Launchers that had not ended when their instrument stopped (killed, its power lost)
    // were interrupted; a boot after them tells so.
    auto interruptRunning = [&s] {
        for (LauncherRun& run : s.runs) {
            if (run.end == "running") {
                run.end = "interrupted";
            }
        }
    };
    auto addRun = [&](int pid) {
        LauncherRun run;
        run.pid = pid;
        run.path = programs[pid].path;
        run.commandLine = programs[pid].commandLine;
        run.startStage = StartStageOf(run.commandLine);
        run.end = "running";
        runOf[pid] = s.runs.size();
        s.runs.push_back(run);
        return &s.runs.back();
    };

    for (const Json& e : entries) {
        const std::string kind = e.value("kind", "");
        const int pid = e.value("pid", 0);
        const std::int64_t ms = e.value("ms", std::int64_t{0});
        if (kind == "boot") {
            if (e.value("after", "") == "power loss") {
                ++s.bootsAfterPowerLoss;
            }
            s.seconds += static_cast<double>(lastMs - segmentStart) / 1000.0;
            segmentStart = lastMs = ms;
            interruptRunning();
            resetUnderWay = operatorReset = false;
            continue;
        }
        lastMs = ms;
        if (kind == "durability_events") {
            s.durabilityEvents = e.value("count", std::uint64_t{0});
            continue;
        }
        if (kind == "program_start") {
            const std::string path = e.value("path", "");
            programs[pid] = {path, e.value("command_line", "")};
            ++s.programsStarted;
            std::u16string wide;
            if (StartsALauncher(path, e.value("owner", 0), launchers, paths) &&
                Utf8ToUtf16(path, wide)) {
                launchers.insert(pid);
                paths[pid] = wide;
            } else {
                launchers.erase(pid); // a pid used again
            }
        } else if (kind == "caption") {
            const std::string text = e.value("text", "");
            if (text.rfind(kLauncherCaption, 0) == 0 && runOf.count(pid) == 0 &&
                launchers.count(pid) != 0) {
                addRun(pid);
            }
        } else if (kind == "message_box") {
            // The operator refused the update: the launcher ends without showing its dialog.
            if (e.value("text", "") == kConfirmation && e.value("answer", "") == "No" &&
                runOf.count(pid) == 0 && launchers.count(pid) != 0) {
                addRun(pid)->end = "declined";
            }
        } else if (kind == "log") {
            const std::string text = Trimmed(e.value("text", ""));
            auto it = runOf.find(pid);
            if (it != runOf.end() && IsResultLine(text)) {
                s.runs[it->second].result = text;
            }
            lastLog[pid] = text;
        } else if (kind == "device_request") {
            if (e.value("code", std::uint64_t{0}) == kGioCommand) {
                lastCommandPid = pid;
                // A restart command carries one word; a longer request is a relaunch request.
                auto it = runOf.find(pid);
                if (it != runOf.end() && e.value("input", "").size() > 8 &&
                    e.value("result", false)) {
                    s.runs[it->second].relaunchAsked = true;
                }
            }
        } else if (kind == "restart" && e.value("by", "") == "operator") {
            // The reset button ends whatever runs; no program asked for it.
            s.restarts.push_back("reset button, by the operator");
            operatorReset = true;
            resetUnderWay = true;
        } else if (kind == "restart") {
            const std::string value = std::to_string(e.value("value", 0));
            auto program = programs.find(lastCommandPid);
            s.restarts.push_back("value " + value + " by " +
                                 (program != programs.end() ? program->second.path
                                                            : std::string("an unknown program")));
            auto it = runOf.find(lastCommandPid);
            if (it != runOf.end()) {
                s.runs[it->second].end = "restart " + value;
            }
            resetUnderWay = true;
        } else if (kind == "dialog_end") {
            // Its dialog has closed: the launcher has ended, whatever ends its process later.
            auto it = runOf.find(pid);
            if (it != runOf.end() && s.runs[it->second].end == "running") {
                s.runs[it->second].end = "closed";
            }
        } else if (kind == "program_exit") {
            auto it = runOf.find(pid);
            if (it != runOf.end() && s.runs[it->second].end == "running") {
                LauncherRun& run = s.runs[it->second];
                if (e.contains("signal")) {
                    run.end = operatorReset ? "ended by the reset button"
                              : resetUnderWay
                                  ? "ended by the restart"
                                  : "killed (signal " + std::to_string(e.value("signal", 0)) + ")";
                } else {
                    run.end = "closed (exit " + std::to_string(e.value("exit_code", 0u)) + ")";
                }
            }
        } else if (kind == "reset_done") {
            // Every program had ended before the reset was done.
            operatorReset = resetUnderWay = false;
        }
        if (kind == "program_start") {
            // A launcher that starts a program right after "Preparing..." starts its copy.
            auto it = runOf.find(e.value("owner", 0));
            if (it != runOf.end() && lastLog[e.value("owner", 0)] == "Preparing...") {
                s.runs[it->second].staged = true;
            }
        }
    }
    s.seconds += static_cast<double>(lastMs - segmentStart) / 1000.0;
    if (!instrumentRunning) {
        interruptRunning();
    }
    for (auto it = s.runs.rbegin(); it != s.runs.rend(); ++it) {
        if (!it->result.empty()) {
            s.result = it->result;
            break;
        }
    }
    return s;
}

std::string FormatSummary(const JournalSummary& s) {
    std::string out = "launcher runs: " + std::to_string(s.runs.size()) + "\n";
    for (const LauncherRun& run : s.runs) {
        std::string what;
        if (run.staged) {
            what = "staged the update onto the internal disk";
        } else {
            what = "from stage " + std::to_string(run.startStage) + ": " +
                   (run.result.empty() ? "no result" : run.result);
            if (run.relaunchAsked) {
                what += ", relaunch registered";
            }
        }
        const bool blank = run.commandLine.empty() || run.commandLine.front() == ' ';
        out += "  " + run.path + (blank ? "" : " ") + run.commandLine + "\n";
        out += "      " + what + "; " + run.end + "\n";
    }
    out += "restarts: " + std::to_string(s.restarts.size()) + "\n";
    for (const std::string& r : s.restarts) {
        out += "  " + r + "\n";
    }
    if (s.bootsAfterPowerLoss > 0) {
        out += "boot after power loss";
        if (s.bootsAfterPowerLoss > 1) {
            out += " (" + std::to_string(s.bootsAfterPowerLoss) + " times)";
        }
        out += "\n";
    }
    if (s.durabilityEvents) {
        out += "durability events: " + std::to_string(*s.durabilityEvents) + "\n";
    }
    char line[96];
    std::snprintf(line, sizeof line, "programs started: %d\ntime taken: %.1f s\n",
                  s.programsStarted, s.seconds);
    out += line;
    out += "result: " + (s.result.empty() ? std::string("none") : s.result) + "\n";
    return out;
}

Json SummaryJson(const JournalSummary& s) {
    Json runs = Json::array();
    for (const LauncherRun& run : s.runs) {
        runs.push_back({{"pid", run.pid},
                        {"path", run.path},
                        {"command_line", run.commandLine},
                        {"start_stage", run.startStage},
                        {"result", run.result.empty() ? Json(nullptr) : Json(run.result)},
                        {"staged", run.staged},
                        {"relaunch_registered", run.relaunchAsked},
                        {"end", run.end}});
    }
    Json summary = {{"runs", runs},
                    {"restarts", s.restarts},
                    {"programs_started", s.programsStarted},
                    {"boots_after_power_loss", s.bootsAfterPowerLoss},
                    {"seconds", s.seconds},
                    {"result", s.result.empty() ? Json(nullptr) : Json(s.result)},
                    {"success", s.result == "SUCCESS"}};
    if (s.durabilityEvents) {
        summary["durability_events"] = *s.durabilityEvents;
    }
    return summary;
}

} // namespace instrument
