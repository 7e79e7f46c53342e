// The campaign runner on the sample package: a small campaign with a deliberately wrong
// expectation (exit 1, that cell failed in report.json and red in the page), the same campaign
// run as two shards and merged (the same report as one run), each launcher's final dialog kept
// as a picture, the page opened in headless Chromium, and mistakes in campaign files (exit 2,
// named with their line).
#include "support/instrument_fixture.h"

#include <cstdint>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::RunHost;
using testing_support::RunResult;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kCampaignSeconds = 240;

// Four cells: a whole healthy update, the operator declining, a refusing CE 6 instrument, and
// a declining cell that wrongly expects SUCCESS.
constexpr const char* kCampaign = R"(seed = 5
timeout_s = 200
product = ["behaviour"]

[expect]
result = "SUCCESS"
temp_empty = true

[[axis]]
name = "instrument"
[[axis.value]]
name = "healthy"
[[axis.value]]
name = "ce6"
instrument.platform.os_major = 6
expect = { result = "none", shows = "'Setup' is not a valid application on this platform." }

[[axis]]
name = "behaviour"
[[axis.value]]
name = "as-shipped"
[[axis.value]]
name = "declined"
instrument.operator.answers = { Confirm = "No" }
expect = { result = "none", shows = "Do you update all software?" }
[[axis.value]]
name = "declined-expecting-success"
instrument.operator.answers = { Confirm = "No" }

[[cell]]
values = { instrument = "ce6" }
)";

const std::vector<std::string> kCellOrder = {"healthy", "declined", "declined-expecting-success",
                                             "ce6"};

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

Json ReadJson(const fs::path& file) {
    return Json::parse(Read(file), nullptr, false);
}

RunResult Rehearse(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(BinDir() / "rehearse").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunHost(argv, {}, kCampaignSeconds);
}

// Builds the sample package into `into` and runs the campaign there three times at once: whole
// (its report in `wholeReport`) and as two shards, then merges the shards into "merged". results:
// the whole run, the two shards and the merge. False when the package cannot be built.
bool RunWholeAndShards(const fs::path& into, const char* campaign, const std::string& wholeReport,
                       std::vector<RunResult>& results) {
    RunResult built = testing_support::BuildSamplePackage(into / "Setup.exe");
    if (built.exitCode != 0) {
        ADD_FAILURE() << built.err;
        return false;
    }
    std::ofstream(into / "campaign.toml") << campaign;
    auto run = [&](const std::string& report, std::vector<std::string> more) {
        std::vector<std::string> args = {"--package",  (into / "Setup.exe").string(),
                                         "--campaign", (into / "campaign.toml").string(),
                                         "--report",   (into / report).string()};
        args.insert(args.end(), more.begin(), more.end());
        return std::async(std::launch::async, Rehearse, args);
    };
    auto whole = run(wholeReport, {"--jobs", "4"});
    auto first = run("shard1", {"--jobs", "2", "--shard", "1/2"});
    auto second = run("shard2", {"--jobs", "2", "--shard", "2/2"});
    results = {whole.get(), first.get(), second.get()};
    results.push_back(Rehearse({"merge", "--report", (into / "merged").string(),
                                (into / "shard1").string(), (into / "shard2").string()}));
    return true;
}

// The campaign run once whole and once as two shards at the same time, the shards merged:
// made once for every test process of a build (the runs take some 15 s).
fs::path CampaignRuns() {
    return testing_support::SharedSampleFolder("rehearse-campaign", [](const fs::path& into) {
        std::vector<RunResult> results;
        if (!RunWholeAndShards(into, kCampaign, "whole", results)) {
            return false;
        }
        const RunResult& merged = results[3];
        Json codes = Json::object();
        codes["whole"] = results[0].exitCode;
        codes["shard1"] = results[1].exitCode;
        codes["shard2"] = results[2].exitCode;
        codes["merged"] = merged.exitCode;
        codes["whole_out"] = results[0].out + results[0].err;
        std::ofstream(into / "exit-codes.json") << codes.dump();
        return true;
    });
}

// A PNG of 8-bit RGB or RGBA pixels, decoded: its size and each pixel as 0xRRGGBB.
struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

std::uint32_t Be32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
           static_cast<std::uint8_t>(bytes[at + 3]);
}

// Null when the bytes are not such a PNG (what the page embeds is what a browser decodes).
std::optional<Picture> DecodePng(const std::string& png) {
    if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return std::nullopt;
    }
    Picture p;
    int channels = 0;
    std::string data;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = Be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) {
            return std::nullopt;
        }
        if (type == "IHDR") {
            p.width = Be32(png, at + 8);
            p.height = Be32(png, at + 12);
            const int depth = static_cast<std::uint8_t>(png[at + 16]);
            const int colour = static_cast<std::uint8_t>(png[at + 17]);
            channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || png[at + 20] != 0) {
                return std::nullopt; // not 8-bit RGB(A), or interlaced
            }
        } else if (type == "IDAT") {
            data += png.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(p.width) * channels;
    std::string raw((stride + 1) * p.height, '\0');
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    const libdeflate_result inflated = libdeflate_zlib_decompress(
        inflater, data.data(), data.size(), raw.data(), raw.size(), nullptr);
    libdeflate_free_decompressor(inflater);
    if (channels == 0 || p.width == 0 || inflated != LIBDEFLATE_SUCCESS) {
        return std::nullopt;
    }
    // Undo each row's filter (none, sub, up, average, Paeth).
    std::vector<std::uint8_t> previous(stride, 0), row(stride);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint8_t filter = static_cast<std::uint8_t>(raw[y * (stride + 1)]);
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0;
            const int b = previous[i];
            const int c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
            int predicted = 0;
            if (filter == 1) {
                predicted = a;
            } else if (filter == 2) {
                predicted = b;
            } else if (filter == 3) {
                predicted = (a + b) / 2;
            } else if (filter == 4) {
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            row[i] = static_cast<std::uint8_t>(raw[y * (stride + 1) + 1 + i] + predicted);
        }
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::uint8_t* px = &row[x * channels];
            p.pixels.push_back(static_cast<std::uint32_t>(px[0]) << 16 | px[1] << 8 | px[2]);
        }
        previous = row;
    }
    return p;
}

class RehearseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runs = CampaignRuns();
        ASSERT_FALSE(runs.empty());
        codes = ReadJson(runs / "exit-codes.json");
        ASSERT_TRUE(codes.is_object());
    }

    fs::path runs;
    Json codes;
};

// The records with what varies from run to run (times, and the pictures' names, which hold
// the programs' process ids) taken out.
Json Comparable(Json report) {
    for (Json& cell : report["cells"]) {
        cell.erase("wall_seconds");
        cell.erase("instrument_seconds");
        // How many times a dialog was drawn depends on how its threads met (a dialog is drawn
        // when it changed, before its thread's device requests), and in a cut cell on where the
        // cut landed among them: two runs agree on whether there are pictures, not how many.
        cell["pictures"] = !cell["pictures"].empty();
    }
    report.erase("shard");
    return report;
}

TEST_F(RehearseTest, AWrongExpectationFailsItsCellAndTheRun) {
    EXPECT_EQ(codes["whole"], 1) << codes["whole_out"].get<std::string>();
    const Json report = ReadJson(runs / "whole" / "report.json");
    ASSERT_TRUE(report.is_object());
    ASSERT_EQ(report["cells"].size(), kCellOrder.size());
    for (std::size_t i = 0; i < kCellOrder.size(); ++i) {
        const Json& cell = report["cells"][i];
        SCOPED_TRACE(kCellOrder[i]);
        EXPECT_EQ(cell["name"], kCellOrder[i]);
        EXPECT_EQ(cell["index"], i);
        const bool wrong = kCellOrder[i] == "declined-expecting-success";
        EXPECT_EQ(cell["outcome"], wrong ? "failed" : "passed") << cell.dump(2);
        EXPECT_TRUE(fs::is_regular_file(runs / "whole" / cell["journal"].get<std::string>()));
        // Each cell's root is gone once its journal is kept.
        EXPECT_FALSE(fs::exists(runs / "whole" / "cells" / kCellOrder[i] / "root"));
    }
    EXPECT_EQ(report["cells"][0]["result"], "SUCCESS");
    EXPECT_GT(report["cells"][0]["instrument_seconds"].get<double>(), 1.0);
    EXPECT_EQ(report["cells"][2]["failures"],
              Json::array({"result: expected \"SUCCESS\", got \"none\""}));
    EXPECT_EQ(report["cells"][3]["values"],
              Json({{"instrument", "ce6"}, {"behaviour", "as-shipped"}}));
    EXPECT_EQ(report["passed"], 3);
    EXPECT_EQ(report["failed"], 1);
}

TEST_F(RehearseTest, TwoShardsMergedGiveTheReportOfOneRun) {
    EXPECT_EQ(codes["merged"], 1);
    const Json whole = ReadJson(runs / "whole" / "report.json");
    const Json shard = ReadJson(runs / "shard1" / "report.json");
    const Json merged = ReadJson(runs / "merged" / "report.json");
    ASSERT_TRUE(whole.is_object() && shard.is_object() && merged.is_object());
    // Each shard ran every second cell.
    ASSERT_EQ(shard["cells"].size(), 2u);
    EXPECT_EQ(shard["cells"][0]["name"], kCellOrder[0]);
    EXPECT_EQ(shard["cells"][1]["name"], kCellOrder[2]);
    EXPECT_EQ(Comparable(merged), Comparable(whole));
    for (const Json& cell : merged["cells"]) {
        EXPECT_TRUE(fs::is_regular_file(runs / "merged" / cell["journal"].get<std::string>()));
    }
}

// Every dialog and message box a launcher showed left a picture of it: a PNG of its size (as the
// journal gives it) that is drawn, with text where its log or its text is, and the page embeds
// each message box and each launcher's last dialog as data. The healthy update has three
// launchers (the one started from the card, which asks the operator first, its staged copy,
// which has the instrument restarted, and the copy started again after it); the others show
// a message box only.
TEST_F(RehearseTest, DialogsAndMessageBoxesAreKeptAsPicturesAndEmbedded) {
    const Json report = ReadJson(runs / "whole" / "report.json");
    ASSERT_TRUE(report.is_object());
    const std::string page = Read(runs / "whole" / "index.html");
    struct Shown {
        std::size_t launchers, embedded;
    };
    const std::map<std::string, Shown> shown = {{"healthy", {3, 4}},
                                                {"declined", {1, 1}},
                                                {"declined-expecting-success", {1, 1}},
                                                {"ce6", {1, 1}}};
    for (const Json& cell : report["cells"]) {
        const std::string name = cell["name"];
        SCOPED_TRACE(name);
        ASSERT_GE(cell["pictures"].size(), shown.at(name).embedded) << cell.dump(2);
        // The journal's entry of each picture: whose dialog, of what size.
        std::map<std::string, Json> entries;
        std::ifstream journal(runs / "whole" / cell["journal"].get<std::string>());
        for (std::string line; std::getline(journal, line);) {
            Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.value("kind", "") == "dialog_picture") {
                entries[e["file"].get<std::string>()] = e;
            }
        }
        std::set<int> pids;
        for (const Json& file : cell["pictures"]) {
            const std::string path = file.get<std::string>();
            SCOPED_TRACE(path);
            const std::string inCell = path.substr(path.find("/pictures/") + 1);
            ASSERT_EQ(entries.count(inCell), 1u);
            const Json& entry = entries[inCell];
            pids.insert(entry["pid"].get<int>());
            const std::optional<Picture> picture = DecodePng(Read(runs / "whole" / path));
            ASSERT_TRUE(picture.has_value()) << "not a PNG of 8-bit RGB pixels";
            EXPECT_EQ(picture->width, entry["width"].get<std::uint32_t>());
            EXPECT_EQ(picture->height, entry["height"].get<std::uint32_t>());
            EXPECT_GE(picture->width, 200u);
            std::set<std::uint32_t> colours(picture->pixels.begin(), picture->pixels.end());
            EXPECT_GE(colours.size(), 4u) << "a blank picture";
            // Below the caption bar, where a dialog's log and a box's text are, it is not
            // uniform: the text was drawn.
            std::map<std::uint32_t, std::size_t> log;
            std::size_t area = 0;
            for (std::uint32_t y = picture->height / 8; y < picture->height / 2; ++y) {
                for (std::uint32_t x = picture->width / 50; x < picture->width * 2 / 3; ++x) {
                    ++log[picture->At(x, y)];
                    ++area;
                }
            }
            std::size_t most = 0;
            for (const auto& [colour, count] : log) {
                most = std::max(most, count);
            }
            EXPECT_GT(area - most, area / 100) << "no text drawn";
        }
        EXPECT_EQ(pids.size(), shown.at(name).launchers);
        // The cell's details embed them, with nothing to fetch.
        const std::size_t details =
            page.find("<section class=\"detail\" data-cell=\"" + name + "\"");
        ASSERT_NE(details, std::string::npos);
        const std::string section =
            page.substr(details, page.find("</section>", details) - details);
        std::size_t embedded = 0;
        for (std::size_t at = 0; (at = section.find("src=\"data:image/png;base64,iVBORw0KGgo",
                                                    at)) != std::string::npos;
             ++at) {
            ++embedded;
        }
        EXPECT_EQ(embedded, shown.at(name).embedded);
    }
}

// The campaign names "instrument" before "behaviour": each cell's values are listed so in the
// file a run writes and in the one a merge writes (not in the alphabetical order of a parse).
TEST_F(RehearseTest, ReportListsEachCellsValuesInAxisOrder) {
    for (const char* report : {"whole", "merged"}) {
        SCOPED_TRACE(report);
        const std::string text = Read(runs / report / "report.json");
        std::size_t cells = 0;
        for (std::size_t at = 0; (at = text.find("\"values\": {", at)) != std::string::npos;
             ++at, ++cells) {
            const std::string values = text.substr(at, text.find('}', at) - at);
            const std::size_t instrument = values.find("\"instrument\"");
            const std::size_t behaviour = values.find("\"behaviour\"");
            ASSERT_NE(instrument, std::string::npos) << values;
            ASSERT_NE(behaviour, std::string::npos) << values;
            EXPECT_LT(instrument, behaviour) << values;
        }
        EXPECT_EQ(cells, kCellOrder.size());
    }
}

TEST_F(RehearseTest, MergeRefusesReportsOfTheSameCellTwice) {
    const RunResult r = Rehearse({"merge", "--report", (runs.parent_path() / "unused").string(),
                                  (runs / "whole").string(), (runs / "shard1").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cell 'healthy' is in two of the reports"), std::string::npos) << r.err;
}

// Power cuts at durability events and the final state compared with the healthy run's: two
// cells cut at events chosen by the seed and one at the first event, each recovering by a
// second run to the healthy run's state, and a declining cell that wrongly expects that state.
constexpr const char* kStateCampaign = R"(seed = 9
timeout_s = 200

[expect]
result = "SUCCESS"
same_final_state = true
registry_clean = true

[[axis]]
name = "cut"
[[axis.value]]
name = "no-cut"
[[axis.value]]
name = "cut-events"
power_cut = { events = 2 }
expect = { result = "cut", second_run_succeeds = true }
[[axis.value]]
name = "cut-first"
power_cut = { event = 1 }
expect = { result = "cut", second_run_succeeds = true }
[[axis.value]]
name = "declined"
instrument.operator.answers = { Confirm = "No" }
expect = { result = "none" }
)";

TEST(RehearseStateTest, CutsAtDurabilityEventsRecoverToTheHealthyRunsState) {
    const fs::path runs =
        testing_support::SharedSampleFolder("rehearse-state", [](const fs::path& into) {
            std::vector<RunResult> results;
            if (!RunWholeAndShards(into, kStateCampaign, "report", results)) {
                return false;
            }
            std::ofstream(into / "exit-code") << results[0].exitCode;
            return true;
        });
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(Read(runs / "exit-code"), "1");
    const Json report = ReadJson(runs / "report" / "report.json");
    ASSERT_TRUE(report.is_object());
    std::vector<std::string> names;
    for (const Json& cell : report["cells"]) {
        names.push_back(cell["name"]);
        const std::string name = cell["name"];
        SCOPED_TRACE(name);
        if (name == "declined") {
            EXPECT_EQ(cell["outcome"], "failed");
            ASSERT_EQ(cell["failures"].size(), 1u) << cell.dump(2);
            EXPECT_EQ(cell["failures"][0].get<std::string>().rfind("final state: lost ", 0), 0u)
                << cell.dump(2);
            continue;
        }
        EXPECT_EQ(cell["outcome"], "passed") << cell.dump(2);
        if (name == "no-cut") {
            continue;
        }
        EXPECT_EQ(cell["result"], "cut");
        EXPECT_EQ(cell["second_result"], "SUCCESS");
        // The instrument's own cut, journalled, at the cell's event.
        const std::vector<Json> cuts = [&] {
            std::vector<Json> found;
            std::ifstream in(runs / "report" / cell["journal"].get<std::string>());
            for (std::string line; std::getline(in, line);) {
                Json e = Json::parse(line, nullptr, false);
                if (e.is_object() && e.value("kind", "") == "power_cut") {
                    found.push_back(e);
                }
            }
            return found;
        }();
        EXPECT_EQ(cuts.size(), 1u);
    }
    // The seeded cells are named by their events, two different ones of the undisturbed run.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "no-cut");
    EXPECT_EQ(names[1].rfind("cut-events-", 0), 0u);
    EXPECT_EQ(names[2].rfind("cut-events-", 0), 0u);
    EXPECT_NE(names[1], names[2]);
    EXPECT_EQ(names[3], "cut-first");
    EXPECT_EQ(names[4], "declined");

    // Shards count the events alike: merged, they give the cells of one run.
    const Json merged = ReadJson(runs / "merged" / "report.json");
    ASSERT_TRUE(merged.is_object());
    EXPECT_EQ(Comparable(merged), Comparable(report));
    // A seeded cell runs again alone by its name, the same.
    const fs::path again = runs.parent_path() / ("rehearse-state-only-" + std::to_string(getpid()));
    const RunResult r = Rehearse({"--package", (runs / "Setup.exe").string(), "--campaign",
                                  (runs / "campaign.toml").string(), "--report", again.string(),
                                  "--only", names[2]});
    const Json alone = ReadJson(again / "report.json");
    fs::remove_all(again);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(alone.is_object());
    ASSERT_EQ(alone["cells"].size(), 1u);
    Json one = Comparable(alone)["cells"][0];
    Json same = Comparable(report)["cells"][2];
    one.erase("index");
    same.erase("index");
    EXPECT_EQ(one, same);
}

// A package started as a child launcher: the CPU setup program of the parent launcher's
// package that rehearse makes. The child's window has no size and it does not read the status
// queue: what it posts shows in the parent's log; it writes no result line and restarts
// nothing, and no picture shows its dialog. (The sample package stops after "Setting tool...",
// having emptied the scratch folder it runs from, and the parent fails its CPU setup step.)
// "\Temp" has room for the parent's packed copy of the package also when the package is not
// stripped (sanitizer builds make it some 90 MB).
constexpr const char* kChildCampaign = R"(seed = 3
timeout_s = 200
[[axis]]
name = "start"
[[axis.value]]
name = "child"
start = "child"
instrument.volume = [{ path = "\\Temp", capacity = 536870912, free = 503316480 }]
expect = { result = "ERROR", shows = "Setup Cpu..." }
)";

TEST(RehearseChildTest, TheParentShowsWhatTheChildPostsAndTheChildLeavesTheEndToIt) {
    const fs::path runs =
        testing_support::SharedSampleFolder("rehearse-child", [](const fs::path& into) {
            RunResult built = testing_support::BuildSamplePackage(into / "Setup.exe");
            std::ofstream(into / "campaign.toml") << kChildCampaign;
            const RunResult r = Rehearse({"--package", (into / "Setup.exe").string(), "--campaign",
                                          (into / "campaign.toml").string(), "--report",
                                          (into / "report").string()});
            std::ofstream(into / "exit-code") << r.exitCode;
            return built.exitCode == 0;
        });
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(Read(runs / "exit-code"), "0");
    const Json report = ReadJson(runs / "report" / "report.json");
    ASSERT_TRUE(report.is_object());
    ASSERT_EQ(report["cells"].size(), 1u);
    EXPECT_EQ(report["cells"][0]["outcome"], "passed") << report["cells"][0].dump(2);
    std::vector<Json> journal;
    std::ifstream in(runs / "report" / report["cells"][0]["journal"].get<std::string>());
    for (std::string line; std::getline(in, line);) {
        journal.push_back(Json::parse(line, nullptr, false));
    }
    int parent = 0, child = 0;
    std::size_t childEnd = journal.size();
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const Json& e = journal[i];
        if (e.value("kind", "") == "program_start" &&
            e.value("path", "") == "\\ROMDisk\\Parent.exe") {
            parent = e["pid"];
        } else if (e.value("kind", "") == "program_start" &&
                   e.value("path", "") == "\\Temp\\SetupKVR\\Cpu\\Setupmrltcpu.exe") {
            EXPECT_EQ(e["command_line"], "/CHILD");
            EXPECT_EQ(e["owner"], parent) << "started by the parent launcher";
            child = e["pid"];
        } else if (e.value("kind", "") == "program_exit" && child != 0 && e["pid"] == child) {
            childEnd = i;
        }
    }
    ASSERT_NE(parent, 0);
    ASSERT_NE(child, 0);
    ASSERT_LT(childEnd, journal.size());
    std::vector<std::string> parentLog;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const Json& e = journal[i];
        const std::string kind = e.value("kind", "");
        if (e.value("pid", 0) == child) {
            EXPECT_NE(kind, "log") << "the child shows a line itself: " << e.dump();
            EXPECT_FALSE(kind == "dialog_picture" && e.value("of", "") == "dialog")
                << "a picture of a dialog without a size";
        }
        if (kind == "log" && e.value("pid", 0) == parent) {
            parentLog.push_back(e["text"]);
        }
        EXPECT_FALSE(kind == "restart" && i < childEnd) << "a restart while the child runs";
    }
    // The child's own steps, posted into the queue, in the parent's log after its CPU setup step.
    const auto cpu = std::find(parentLog.begin(), parentLog.end(), "Setup Cpu...");
    ASSERT_NE(cpu, parentLog.end());
    EXPECT_NE(std::find(cpu, parentLog.end(), "Checking the file format..."), parentLog.end());
    EXPECT_NE(std::find(cpu, parentLog.end(), "Setting tool..."), parentLog.end());
}

// The page in a real browser: every cell rendered, the failing cell shown in red with its
// failure, kept as a screenshot under the build folder.
TEST_F(RehearseTest, PageInHeadlessChromiumShowsTheGridAndTheFailingCell) {
    if (!fs::exists("/usr/bin/chromium")) {
        GTEST_SKIP() << "no /usr/bin/chromium (scripts/deps.sh installs it)";
    }
    std::random_device rd;
    const fs::path profile =
        fs::temp_directory_path() / ("rehearse-chromium-" + std::to_string(rd()));
    fs::create_directories(profile);
    const std::string page =
        "file://" + (runs / "whole" / "index.html").string() + "#cell=declined-expecting-success";
    std::vector<std::string> browser = {"/usr/bin/chromium",
                                        "--headless",
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--user-data-dir=" + profile.string(),
                                        "--window-size=1200,1400"};
    if (geteuid() == 0) {
        browser.push_back("--no-sandbox");
    }
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(page);
    const RunResult dom = RunHost(dump, {}, 120);
    const fs::path shot = BinDir().parent_path() / "rehearse-page.png";
    std::vector<std::string> picture = browser;
    picture.push_back("--screenshot=" + shot.string());
    picture.push_back(page);
    const RunResult taken = RunHost(picture, {}, 120);
    fs::remove_all(profile);
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    std::size_t cells = 0;
    for (std::size_t at = 0; (at = dom.out.find("<a class=\"cell ", at)) != std::string::npos;
         ++at) {
        ++cells;
    }
    EXPECT_EQ(cells, kCellOrder.size());
    // The script chose the failing cell: its grid entry is marked and its details are shown.
    EXPECT_NE(dom.out.find("class=\"cell failed chosen\""), std::string::npos);
    const std::size_t details =
        dom.out.find("<section class=\"detail\" data-cell=\"declined-expecting-success\">");
    ASSERT_NE(details, std::string::npos) << "the failing cell's details are hidden";
    const std::string section =
        dom.out.substr(details, dom.out.find("</section>", details) - details);
    EXPECT_NE(section.find("result: expected \"SUCCESS\", got \"none\""), std::string::npos);
    EXPECT_NE(section.find("Do you update all software?"), std::string::npos);
    EXPECT_NE(section.find("<svg class=\"timeline\""), std::string::npos);
    EXPECT_NE(section.find("The journal around the failure"), std::string::npos);
    // The question the operator answered, drawn offscreen, is in view in the screenshot.
    EXPECT_NE(section.find("<img alt=\"Confirm\""), std::string::npos);
    EXPECT_NE(section.find("answered No"), std::string::npos);
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_GT(fs::file_size(shot), 10000u);
}

struct BadCampaign {
    const char* what;
    const char* text;
    int line;
    const char* says;
};

void PrintTo(const BadCampaign& c, std::ostream* out) {
    *out << c.what;
}

class BadCampaignTest : public ::testing::TestWithParam<BadCampaign> {};

TEST_P(BadCampaignTest, IsRefusedWithItsLine) {
    const BadCampaign& c = GetParam();
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("rehearse-bad-" + std::to_string(rd()));
    fs::create_directories(dir);
    std::ofstream(dir / "campaign.toml") << c.text;
    std::ofstream(dir / "Setup.exe") << "not run";
    const RunResult r =
        Rehearse({"--package", (dir / "Setup.exe").string(), "--campaign",
                  (dir / "campaign.toml").string(), "--report", (dir / "report").string()});
    fs::remove_all(dir);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    const std::string where = "campaign.toml:" + std::to_string(c.line) + ": ";
    EXPECT_NE(r.err.find(where), std::string::npos) << where << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadCampaignTest,
    ::testing::Values(
        BadCampaign{"NotToml", "seed = 1\n[[axis]]\nname = \"a\n", 3, "string"},
        BadCampaign{"NoAxis", "seed = 1\n", 1, "at least one [[axis]]"},
        BadCampaign{"AxisWithoutValues", "seed = 1\n[[axis]]\nname = \"a\"\n", 2,
                    "needs at least one [[axis.value]]"},
        BadCampaign{"MisspeltKey",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n"
                    "instrment.platform.os_major = 6\n",
                    5, "unknown key 'instrment'"},
        BadCampaign{"ValueNamedTwice",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n[[axis]]\nname = "
                    "\"b\"\n[[axis.value]]\nname = \"v\"\n",
                    7, "value 'v' is given twice"},
        BadCampaign{"NameWithABlank", "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v w\"\n", 4,
                    "must be letters, digits"},
        BadCampaign{
            "ResultNotText",
            "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\nexpect = { result = 1 }\n", 5,
            "expect.result must be a string"},
        BadCampaign{"UnknownExpectation", "[expect]\nresult = \"SUCCESS\"\nsuceeds = true\n", 3,
                    "unknown key 'suceeds' in expect"},
        BadCampaign{"PowerCutWithoutItsEntry",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n[axis.value.power_cut]\n"
                    "which = 2\n",
                    5, "power_cut needs one of 'at'"},
        BadCampaign{"CellOfAnUnknownValue",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n"
                    "[[cell]]\nvalues = { a = \"w\" }\n",
                    6, "axis 'a' has no value 'w'"},
        BadCampaign{"ProductOfAnUnknownAxis",
                    "product = [\"b\"]\n[[axis]]\nname = \"a\"\n"
                    "[[axis.value]]\nname = \"v\"\n",
                    1, "product names axis 'b'"},
        BadCampaign{"ExpectationWithAnUnknownValue",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n"
                    "expect_with.w = { result = \"ERROR\" }\n",
                    5, "expect_with names value 'w'"},
        BadCampaign{"PowerCutOfTwoKinds",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n"
                    "power_cut = { event = 3, at = { kind = \"log\" } }\n",
                    5, "power_cut needs one of 'at'"},
        BadCampaign{"EventsNeitherAllNorANumber",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n"
                    "power_cut = { events = \"some\" }\n",
                    5, "power_cut.events must be \"all\" or a whole number"},
        BadCampaign{"StepOfSeededEvents",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\n"
                    "power_cut = { events = 2, step = 3 }\n",
                    5, "'step' with events = \"all\" only"},
        BadCampaign{"ClockOfNeitherKind", "seed = 1\nclock = \"fast\"\n", 2,
                    "clock must be \"real\" or \"skip-idle\""},
        BadCampaign{"StartNotACePath",
                    "[[axis]]\nname = \"a\"\n[[axis.value]]\nname = \"v\"\nstart = \"Setup.exe\"\n",
                    5, "start must be a CE path"}),
    [](const auto& testCase) { return std::string(testCase.param.what); });

} // namespace
