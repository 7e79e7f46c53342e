// A short account of an update rehearsal, read from the instrument's journal: every launcher
// run with its start stage, its result line and how it ended, the restarts, the time taken
// and the overall result. Runs and results belong only to launchers as the instrument's own
// program starts tell them (the launcher file, its staged copy, a relaunch); what another
// program journals, a launcher's caption or "SUCCESS" included, makes no launcher run.
#pragma once

#include "instrument/link/proto.h"

#include <optional>
#include <string>
#include <vector>

namespace instrument {

struct LauncherRun {
    int pid = 0;
    std::string path;
    std::string commandLine;
    unsigned startStage = 0;
    std::string result;         // "SUCCESS", "ERROR..." (the line without its line end), or ""
    bool staged = false;        // it staged itself and started the copy
    bool relaunchAsked = false; // it registered a relaunch
    // "restart 1", "closed" (its dialog ended), "closed (exit 0)" (ended without a dialog's
    // end), "killed (signal 9)", "ended by the restart", "ended by the reset button",
    // "declined" (the operator answered No to the confirmation), "interrupted" (its
    // instrument stopped before it ended), "running"
    std::string end;
};

struct JournalSummary {
    std::vector<LauncherRun> runs;
    // "value 1 by PATH" or "reset button, by the operator", in order
    std::vector<std::string> restarts;
    int programsStarted = 0;
    int bootsAfterPowerLoss = 0; // boots after a run that did not shut down
    // The durability events of the last run, where the write cache was modelled
    std::optional<std::uint64_t> durabilityEvents;
    double seconds = 0;
    std::string result; // the result line of the last launcher run that showed one
};

// `instrumentRunning`: whether the instrument still runs, so that a launcher without an end
// is running rather than interrupted.
JournalSummary SummariseJournal(const std::vector<Json>& entries, bool instrumentRunning = true);

// The summary as lines of text.
std::string FormatSummary(const JournalSummary& summary);

// The summary as one JSON object for scripts: "runs" (each with "pid", "path",
// "command_line", "start_stage", "result" or null, "staged", "relaunch_registered", "end"),
// "restarts" (texts), "programs_started", "boots_after_power_loss", "seconds", "result" (or
// null) and "success"; "durability_events" where the write cache was modelled.
Json SummaryJson(const JournalSummary& summary);

} // namespace instrument
