// A campaign's report folder: report.json (the campaign, the axes and one record per cell, in
// campaign order), the cells' folders (journal and log of each) and index.html, the page a
// person opens: the grid of cells coloured by outcome, filters by axis, and per cell the
// pictures of its dialogs and message boxes, the log its launchers showed, a timeline of its
// programs and resets and the journal around a failure.
#pragma once

#include "tools/rehearse/campaign.h"

#include <filesystem>
#include <string>
#include <vector>

namespace rehearse {

// Writes report.json and index.html into dir; cells must be in campaign order.
void WriteReport(const std::filesystem::path& dir, Json report);

// Joins the reports of shards of one campaign into `into` (their cells' folders copied there):
// the same report as one run of all their cells. Returns an error text, empty on success.
std::string MergeReports(const std::vector<std::filesystem::path>& dirs,
                         const std::filesystem::path& into);

// What each launcher's screen showed, from a journal: its caption, then its log's texts
// joined as the screen showed them ("Checking the file format..." and "End" on one line).
std::string ShownLog(const std::vector<Json>& journal);

// The self-contained page of a report whose cells' journals lie below dir.
std::string IndexHtml(const Json& report, const std::filesystem::path& dir);

} // namespace rehearse
