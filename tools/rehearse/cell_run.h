// One cell of a campaign rehearsed on a fresh instrument of its own: the root made, the cell's
// configuration and sample settings written, the package put where it starts, the run (cut
// by a SIGKILL of the instrument at the cell's journal entry, with a PC flooding COM1), a
// second run from the same place when the cell asks for one, and the cell's record.
#pragma once

#include "tools/rehearse/campaign.h"

#include <filesystem>
#include <map>
#include <string>

namespace rehearse {

struct RunSettings {
    std::filesystem::path bin;       // the built programs: instrument, launcher, ...
    std::filesystem::path package;   // the update file
    std::filesystem::path reportDir; // cells/NAME/ below it
    bool keepRoots = false;          // leave each cell's instrument root for a look
};

// What an instrument holds at a run's end: every file's size and digest under the persistent
// volumes ("\Temp" is RAM; the package's samples.toml is the rehearsal's own) and the flashed
// images, and every registry key with its values (by the key's folded path).
struct FinalState {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> registry;
};

// The healthy run a cell's final state is compared with: the campaign's cell of every axis's
// first value, undisturbed, started from the same place with the same arguments.
std::string HealthyKey(const Cell& cell);

// What RunCell is asked for besides a cell's record: the folder below the report folder
// ("cells/NAME" when empty), the write cache modelled ([power] model), the first run's summary
// and the final state.
struct RunExtras {
    std::string folder;
    bool modelPower = false;
    Json* summary = nullptr;
    FinalState* state = nullptr;
    const std::map<std::string, FinalState>* healthy = nullptr; // by HealthyKey
};

// The cell's folder below a report folder, as the report names it.
std::string CellFolder(const Cell& cell);

// Runs the cell and returns its record for report.json (its values, expectation, outcome,
// failures, results, times and the journal's path relative to the report folder).
Json RunCell(const Campaign& campaign, const Cell& cell, const RunSettings& settings,
             const RunExtras& extras = {});

} // namespace rehearse
