// One cell of a campaign rehearsed on a fresh instrument of its own: the root made, the cell's
// configuration and sample settings written, the package put where it starts, the run (cut
// by a SIGKILL of the instrument at the cell's journal entry, with a PC flooding COM1), a
// second run from the same place when the cell asks for one, and the cell's record.
#pragma once

#include "tools/rehearse/campaign.h"

#include <filesystem>

namespace rehearse {

struct RunSettings {
    std::filesystem::path bin;       // the built programs: instrument, launcher, ...
    std::filesystem::path package;   // the update file
    std::filesystem::path reportDir; // cells/NAME/ below it
    bool keepRoots = false;          // leave each cell's instrument root for a look
};

// The cell's folder below a report folder, as the report names it.
std::string CellFolder(const Cell& cell);

// Runs the cell and returns its record for report.json (its values, expectation, outcome,
// failures, results, times and the journal's path relative to the report folder).
Json RunCell(const Campaign& campaign, const Cell& cell, const RunSettings& settings);

} // namespace rehearse
