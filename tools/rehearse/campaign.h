// A campaign file: the axes of a rehearsal grid (each value a fragment of the instrument's
// configuration and/or of the sample programs' settings, where the package starts, a power cut
// or a PC on the line, and what it expects) and the cells taken from them. The format is in
// samples/campaigns/sample.toml and the README.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

namespace rehearse {

using Json = nlohmann::json;

// A mistake in a campaign file, with the line it is on (0 when it has none).
class CampaignError : public std::runtime_error {
  public:
    CampaignError(const std::string& what, std::uint32_t line)
        : std::runtime_error(what), line_(line) {}
    std::uint32_t Line() const { return line_; }

  private:
    std::uint32_t line_;
};

// What a cell expects; a key not given is not checked.
struct Expectation {
    std::optional<std::string> result;     // the first run's result: "SUCCESS", "ERROR...",
                                           // "none" (no launcher showed one), "cut"
    std::optional<std::string> shows;      // a log line or message box text contains it
    std::optional<bool> secondRunSucceeds; // a second run from the same place ends in SUCCESS
    std::optional<bool> tempEmpty;         // "\Temp" holds nothing at the cell's end
    // Every file under the persistent volumes, the registry and the flashed images at the
    // cell's end are those of the healthy run (HealthyKey in cell_run.h).
    std::optional<bool> sameFinalState;
    // The registry at the cell's end has no key that the cell's runs added and the healthy run
    // does not leave.
    std::optional<bool> registryClean;

    // The keys that `over` gives replace these.
    void Apply(const Expectation& over);
    Json ToJson() const;
};

// A power cut: the SIGKILL of the instrument when the journal gets the `which`-th entry that
// has every field of `match`, or (event given) the instrument's own cut at that durability
// event of the run ([power] cut_at), which loses what the write cache held.
struct PowerCut {
    Json match;
    int which = 1;
    std::optional<std::uint64_t> event;
};

// Power cuts at the durability events of the run, counted by an undisturbed run of the cell:
// every `step`-th from the first, or (count given) that many chosen by the cell's seed.
struct EventSweep {
    std::optional<std::uint64_t> count;
    std::uint64_t step = 1;
};

// A PC on COM1 that sends `bytes` bytes of seeded random data for as long as the run lasts.
struct PcFlood {
    std::int64_t bytes = 0;
};

// The start of a package as a child launcher: the CPU setup program ("Setupmrltcpu.exe", started
// with "/CHILD" from "\Temp\SetupKVR\Cpu") of a parent launcher's package, which rehearse
// makes (cell_run.h).
inline constexpr const char* kChildStart = "child";

// One value of an axis and what it brings to a cell.
struct AxisValue {
    std::string name;
    toml::table instrument;           // merged into instrument.toml
    toml::table samples;              // merged into "\ROMDisk\samples.toml"
    std::optional<std::string> start; // the CE path the package is put at and started from,
                                      // or kChildStart
    std::vector<std::string> args;    // the launcher's arguments
    std::optional<PowerCut> cut;
    std::optional<int> cutAmong; // the cut's entry chosen by the cell's seed among this many
    std::optional<EventSweep> sweep;
    std::optional<PcFlood> pc;
    std::vector<std::pair<std::string, std::string>> files; // CE path, text put there first
    Expectation expect;
    // Applied after every value's own expectation when the cell also has the named value.
    std::vector<std::pair<std::string, Expectation>> expectWith;
    std::vector<std::uint32_t> expectWithLines;
};

struct Axis {
    std::string name;
    std::vector<AxisValue> values; // the first is what a cell has when it names none
};

// One cell: a value of every axis, with what they bring combined in axis order.
struct Cell {
    std::size_t index = 0;           // its place in the campaign
    std::string name;                // the values that are not their axis's first, joined by "."
    std::vector<std::size_t> values; // per axis, the index of the cell's value
    toml::table instrument;
    toml::table samples;
    std::string start = "\\Storage Card\\Setup.exe"; // or kChildStart
    std::vector<std::string> args;
    std::optional<PowerCut> cut;
    std::optional<EventSweep> sweep; // the cell stands for cells cut at durability events
    std::optional<PcFlood> pc;
    std::vector<std::pair<std::string, std::string>> files;
    Expectation expect;
    std::uint64_t seed = 0;
    std::string fault; // why the cell cannot run (its sweep's undisturbed run gave no count)
};

struct Campaign {
    std::filesystem::path file;
    std::string digest; // of the file's bytes, so that shards of different campaigns do not merge
    std::uint64_t seed = 1;
    int timeoutSeconds = 300; // each run of a cell
    // The instrument clock of every run: "skip-idle" (time jumps over waits while every
    // program waits) or "real"; a cell's own [clock] in its instrument fragment wins.
    std::string clock = "skip-idle";
    std::vector<Axis> axes;
    std::vector<Cell> cells;
    Cell healthy; // every axis's first value, expecting nothing
};

// Reads a campaign file; seed, when given, replaces the file's. Throws CampaignError.
Campaign LoadCampaign(const std::filesystem::path& file, std::optional<std::uint64_t> seed);

// The cells a sweep cell stands for, given the undisturbed run's count of durability events:
// each named "NAME-N" and cut at event N. A count of 0 gives no cells.
std::vector<Cell> ExpandSweep(const Cell& cell, std::uint64_t events);

// Replaces every sweep cell of the campaign by its cells (count gives a sweep cell's count of
// durability events, nullopt when its undisturbed run gave none) and numbers the cells again.
void ExpandSweeps(Campaign& campaign,
                  const std::vector<std::optional<std::uint64_t>>& countOfEachSweepCell);

// A stable 64-bit hash (FNV-1a) of text; a longer text hashes in pieces, each piece going on
// from the hash of those before it.
std::uint64_t StableHash(std::string_view text, std::uint64_t h = 14695981039346656037ull);

} // namespace rehearse
