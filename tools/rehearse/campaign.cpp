#include "tools/rehearse/campaign.h"

#include "tools/rehearse/toml_merge.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace rehearse {

namespace {

std::uint32_t LineOf(const toml::node& node) {
    return node.source().begin.line;
}

[[noreturn]] void Fail(const toml::node& node, const std::string& what) {
    throw CampaignError(what, LineOf(node));
}

// The keys a table may have; any other is a mistake (a misspelt key would otherwise be ignored).
void OnlyKeys(const toml::table& table, const std::set<std::string>& keys,
              const std::string& what) {
    for (auto&& [key, value] : table) {
        if (keys.count(std::string(key.str())) == 0) {
            std::string known;
            for (const std::string& k : keys) {
                known += (known.empty() ? "" : ", ") + k;
            }
            Fail(value, "unknown key '" + std::string(key.str()) + "' in " + what +
                            " (known: " + known + ")");
        }
    }
}

std::string String(const toml::node& node, const std::string& what) {
    if (!node.is_string()) {
        Fail(node, what + " must be a string");
    }
    return *node.value<std::string>();
}

bool Bool(const toml::node& node, const std::string& what) {
    if (!node.is_boolean()) {
        Fail(node, what + " must be true or false");
    }
    return *node.value<bool>();
}

std::int64_t Integer(const toml::node& node, const std::string& what, std::int64_t least) {
    if (!node.is_integer() || *node.value<std::int64_t>() < least) {
        Fail(node, what + " must be a whole number of at least " + std::to_string(least));
    }
    return *node.value<std::int64_t>();
}

const toml::table& Table(const toml::node& node, const std::string& what) {
    if (!node.is_table()) {
        Fail(node, what + " must be a table");
    }
    return *node.as_table();
}

const toml::array& Array(const toml::node& node, const std::string& what) {
    if (!node.is_array()) {
        Fail(node, what + " must be an array");
    }
    return *node.as_array();
}

// Names become parts of cell names, folder names and command-line arguments.
std::string Name(const toml::node& node, const std::string& what) {
    std::string name = String(node, what);
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_-") != std::string::npos) {
        Fail(node, what + " '" + name + "' must be letters, digits, '-' or '_'");
    }
    return name;
}

Expectation ReadExpectation(const toml::node& node) {
    const toml::table& t = Table(node, "expect");
    OnlyKeys(t,
             {"result", "shows", "second_run_succeeds", "temp_empty", "same_final_state",
              "registry_clean"},
             "expect");
    Expectation e;
    if (const toml::node* n = t.get("result")) {
        e.result = String(*n, "expect.result");
    }
    if (const toml::node* n = t.get("shows")) {
        e.shows = String(*n, "expect.shows");
    }
    if (const toml::node* n = t.get("second_run_succeeds")) {
        e.secondRunSucceeds = Bool(*n, "expect.second_run_succeeds");
    }
    if (const toml::node* n = t.get("temp_empty")) {
        e.tempEmpty = Bool(*n, "expect.temp_empty");
    }
    if (const toml::node* n = t.get("same_final_state")) {
        e.sameFinalState = Bool(*n, "expect.same_final_state");
    }
    if (const toml::node* n = t.get("registry_clean")) {
        e.registryClean = Bool(*n, "expect.registry_clean");
    }
    return e;
}

// A journal field to match: a string, a whole number or true/false.
Json MatchValue(const toml::node& node) {
    if (node.is_string()) {
        return *node.value<std::string>();
    }
    if (node.is_integer()) {
        return *node.value<std::int64_t>();
    }
    if (node.is_boolean()) {
        return *node.value<bool>();
    }
    Fail(node, "power_cut.at's fields must be strings, whole numbers or true/false");
}

void ReadPowerCut(const toml::node& node, AxisValue& value) {
    const toml::table& t = Table(node, "power_cut");
    OnlyKeys(t, {"at", "which", "among", "event", "events", "step"}, "power_cut");
    const toml::node* at = t.get("at");
    const toml::node* event = t.get("event");
    const toml::node* events = t.get("events");
    if ((at != nullptr) + (event != nullptr) + (events != nullptr) != 1) {
        Fail(node, "power_cut needs one of 'at' (the fields of the journal entry to cut at), "
                   "'event' (the durability event) or 'events' (\"all\" or how many)");
    }
    PowerCut cut;
    if (event != nullptr) {
        OnlyKeys(t, {"event"}, "a power_cut at a durability event");
        cut.event = static_cast<std::uint64_t>(Integer(*event, "power_cut.event", 1));
        value.cut = cut;
        return;
    }
    if (events != nullptr) {
        OnlyKeys(t, {"events", "step"}, "a power_cut at durability events");
        EventSweep sweep;
        if (events->is_string()) {
            if (*events->value<std::string>() != "all") {
                Fail(*events, "power_cut.events must be \"all\" or a whole number");
            }
        } else {
            sweep.count = static_cast<std::uint64_t>(Integer(*events, "power_cut.events", 1));
        }
        if (const toml::node* n = t.get("step")) {
            if (sweep.count) {
                Fail(*n, "power_cut takes 'step' with events = \"all\" only");
            }
            sweep.step = static_cast<std::uint64_t>(Integer(*n, "power_cut.step", 1));
        }
        value.sweep = sweep;
        return;
    }
    cut.match = Json::object();
    for (auto&& [key, field] : Table(*at, "power_cut.at")) {
        cut.match[std::string(key.str())] = MatchValue(field);
    }
    if (cut.match.empty()) {
        Fail(*at, "power_cut.at names no field");
    }
    if (const toml::node* n = t.get("which")) {
        cut.which = static_cast<int>(Integer(*n, "power_cut.which", 1));
    }
    if (const toml::node* n = t.get("among")) {
        if (t.get("which") != nullptr) {
            Fail(*n, "power_cut takes 'which' or 'among', not both");
        }
        value.cutAmong = static_cast<int>(Integer(*n, "power_cut.among", 1));
    }
    value.cut = cut;
}

AxisValue ReadValue(const toml::node& node) {
    const toml::table& t = Table(node, "axis.value");
    OnlyKeys(t,
             {"name", "instrument", "samples", "start", "args", "power_cut", "pc", "files",
              "expect", "expect_with"},
             "an axis value");
    AxisValue v;
    const toml::node* name = t.get("name");
    if (name == nullptr) {
        Fail(node, "an axis value needs a name");
    }
    v.name = Name(*name, "a value's name");
    if (const toml::node* n = t.get("instrument")) {
        v.instrument = Table(*n, "instrument");
    }
    if (const toml::node* n = t.get("samples")) {
        v.samples = Table(*n, "samples");
    }
    if (const toml::node* n = t.get("start")) {
        v.start = String(*n, "start");
        if (*v.start != kChildStart && (v.start->empty() || v.start->front() != '\\' ||
                                        v.start->find("..") != std::string::npos)) {
            Fail(*n, "start must be a CE path such as \"\\\\ROMDisk\\\\Setup.exe\" or \"child\"");
        }
    }
    if (const toml::node* n = t.get("args")) {
        for (const toml::node& a : Array(*n, "args")) {
            v.args.push_back(String(a, "each of args"));
        }
    }
    if (const toml::node* n = t.get("power_cut")) {
        ReadPowerCut(*n, v);
    }
    if (const toml::node* n = t.get("pc")) {
        const toml::table& pc = Table(*n, "pc");
        OnlyKeys(pc, {"flood_bytes"}, "pc");
        const toml::node* bytes = pc.get("flood_bytes");
        if (bytes == nullptr) {
            Fail(*n, "pc needs flood_bytes");
        }
        v.pc = PcFlood{Integer(*bytes, "pc.flood_bytes", 1)};
    }
    if (const toml::node* n = t.get("files")) {
        for (auto&& [path, text] : Table(*n, "files")) {
            const std::string cePath(path.str());
            if (cePath.empty() || cePath.front() != '\\' ||
                cePath.find("..") != std::string::npos) {
                Fail(text,
                     "each of files must be named by a CE path such as \"\\\\ROMDisk\\\\x.txt\"");
            }
            v.files.emplace_back(cePath, String(text, "each of files"));
        }
    }
    if (const toml::node* n = t.get("expect")) {
        v.expect = ReadExpectation(*n);
    }
    if (const toml::node* n = t.get("expect_with")) {
        for (auto&& [other, expect] : Table(*n, "expect_with")) {
            v.expectWith.emplace_back(std::string(other.str()), ReadExpectation(expect));
            v.expectWithLines.push_back(LineOf(expect));
        }
    }
    return v;
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw CampaignError("cannot read the file", 0);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The cell of the given values, its fragments and expectations combined in axis order (a
// later axis's keys win), then the cell's own expectation.
Cell MakeCell(const Campaign& c, const std::vector<std::size_t>& values, const Expectation& base,
              const Expectation& own) {
    Cell cell;
    cell.values = values;
    cell.expect = base;
    std::string name;
    for (std::size_t a = 0; a < c.axes.size(); ++a) {
        const AxisValue& v = c.axes[a].values[values[a]];
        if (values[a] != 0) {
            name += (name.empty() ? "" : ".") + v.name;
        }
        MergeToml(cell.instrument, v.instrument);
        MergeToml(cell.samples, v.samples);
        if (v.start) {
            cell.start = *v.start;
        }
        cell.args.insert(cell.args.end(), v.args.begin(), v.args.end());
        if (v.cut || v.sweep) {
            cell.cut = v.cut;
            cell.sweep = v.sweep;
        }
        if (v.pc) {
            cell.pc = v.pc;
        }
        cell.files.insert(cell.files.end(), v.files.begin(), v.files.end());
        cell.expect.Apply(v.expect);
    }
    for (std::size_t a = 0; a < c.axes.size(); ++a) {
        for (const auto& [other, expect] : c.axes[a].values[values[a]].expectWith) {
            for (std::size_t b = 0; b < c.axes.size(); ++b) {
                if (c.axes[b].values[values[b]].name == other) {
                    cell.expect.Apply(expect);
                }
            }
        }
    }
    cell.expect.Apply(own);
    cell.name = name.empty() ? c.axes.front().values.front().name : name;
    cell.seed = StableHash(std::to_string(c.seed) + ":" + cell.name);
    for (std::size_t a = 0; a < c.axes.size(); ++a) {
        const AxisValue& v = c.axes[a].values[values[a]];
        if (v.cut && v.cutAmong) {
            cell.cut->which =
                1 + static_cast<int>(cell.seed % static_cast<std::uint64_t>(*v.cutAmong));
        }
    }
    return cell;
}

} // namespace

std::vector<Cell> ExpandSweep(const Cell& cell, std::uint64_t events) {
    std::vector<std::uint64_t> at;
    if (cell.sweep && cell.sweep->count && *cell.sweep->count < events) {
        // A seeded choice without repeats, in event order.
        std::vector<std::uint64_t> all(events);
        for (std::uint64_t i = 0; i < events; ++i) {
            all[i] = i + 1;
        }
        std::uint64_t state = cell.seed;
        for (std::uint64_t i = 0; i < *cell.sweep->count; ++i) {
            state = StableHash(std::to_string(state));
            std::swap(all[i], all[i + state % (events - i)]);
        }
        at.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(*cell.sweep->count));
        std::sort(at.begin(), at.end());
    } else if (cell.sweep) {
        const std::uint64_t step = cell.sweep->count ? 1 : cell.sweep->step;
        for (std::uint64_t n = 1; n <= events; n += step) {
            at.push_back(n);
        }
    }
    std::vector<Cell> cells;
    for (std::uint64_t n : at) {
        Cell c = cell;
        c.sweep.reset();
        c.cut = PowerCut{};
        c.cut->event = n;
        c.name = cell.name + "-" + std::to_string(n);
        cells.push_back(std::move(c));
    }
    return cells;
}

void ExpandSweeps(Campaign& campaign, const std::vector<std::optional<std::uint64_t>>& counts) {
    std::vector<Cell> cells;
    std::size_t sweep = 0;
    for (Cell& cell : campaign.cells) {
        if (!cell.sweep) {
            cells.push_back(std::move(cell));
            continue;
        }
        const std::optional<std::uint64_t> count =
            sweep < counts.size() ? counts[sweep] : std::nullopt;
        ++sweep;
        if (!count) {
            cell.fault = "the undisturbed run gave no count of durability events";
            cells.push_back(std::move(cell));
            continue;
        }
        for (Cell& c : ExpandSweep(cell, *count)) {
            cells.push_back(std::move(c));
        }
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i].index = i;
    }
    campaign.cells = std::move(cells);
}

std::uint64_t StableHash(std::string_view text, std::uint64_t h) {
    for (unsigned char ch : text) {
        h = (h ^ ch) * 1099511628211ull;
    }
    return h;
}

void Expectation::Apply(const Expectation& over) {
    if (over.result) {
        result = over.result;
    }
    if (over.shows) {
        shows = over.shows;
    }
    if (over.secondRunSucceeds) {
        secondRunSucceeds = over.secondRunSucceeds;
    }
    if (over.tempEmpty) {
        tempEmpty = over.tempEmpty;
    }
    if (over.sameFinalState) {
        sameFinalState = over.sameFinalState;
    }
    if (over.registryClean) {
        registryClean = over.registryClean;
    }
}

Json Expectation::ToJson() const {
    Json j = Json::object();
    if (result) {
        j["result"] = *result;
    }
    if (shows) {
        j["shows"] = *shows;
    }
    if (secondRunSucceeds) {
        j["second_run_succeeds"] = *secondRunSucceeds;
    }
    if (tempEmpty) {
        j["temp_empty"] = *tempEmpty;
    }
    if (sameFinalState) {
        j["same_final_state"] = *sameFinalState;
    }
    if (registryClean) {
        j["registry_clean"] = *registryClean;
    }
    return j;
}

Campaign LoadCampaign(const std::filesystem::path& file, std::optional<std::uint64_t> seed) {
    Campaign c;
    c.file = file;
    const std::string text = ReadFile(file);
    c.digest = Hex(StableHash(text));
    toml::table root;
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        throw CampaignError(std::string(e.description()), e.source().begin.line);
    }
    OnlyKeys(root, {"seed", "timeout_s", "clock", "expect", "axis", "product", "cell"},
             "the campaign");
    if (const toml::node* n = root.get("seed")) {
        c.seed = static_cast<std::uint64_t>(Integer(*n, "seed", 0));
    }
    if (seed) {
        c.seed = *seed;
    }
    if (const toml::node* n = root.get("timeout_s")) {
        c.timeoutSeconds = static_cast<int>(Integer(*n, "timeout_s", 1));
    }
    if (const toml::node* n = root.get("clock")) {
        c.clock = String(*n, "clock");
        if (c.clock != "real" && c.clock != "skip-idle") {
            Fail(*n, "clock must be \"real\" or \"skip-idle\"");
        }
    }
    Expectation base;
    if (const toml::node* n = root.get("expect")) {
        base = ReadExpectation(*n);
    }
    const toml::node* axes = root.get("axis");
    if (axes == nullptr || !axes->is_array_of_tables()) {
        throw CampaignError("the campaign needs at least one [[axis]]",
                            axes != nullptr ? LineOf(*axes) : 1);
    }
    std::set<std::string> valueNames;
    std::map<std::string, std::size_t> axisIndex;
    for (const toml::node& a : *axes->as_array()) {
        const toml::table& t = *a.as_table();
        OnlyKeys(t, {"name", "value"}, "an [[axis]]");
        Axis axis;
        const toml::node* name = t.get("name");
        if (name == nullptr) {
            Fail(a, "an [[axis]] needs a name");
        }
        axis.name = Name(*name, "an axis's name");
        if (!axisIndex.emplace(axis.name, c.axes.size()).second) {
            Fail(*name, "axis '" + axis.name + "' is given twice");
        }
        const toml::node* values = t.get("value");
        if (values == nullptr || !values->is_array_of_tables()) {
            Fail(a, "axis '" + axis.name + "' needs at least one [[axis.value]]");
        }
        for (const toml::node& v : *values->as_array()) {
            AxisValue value = ReadValue(v);
            if (!valueNames.insert(value.name).second) {
                Fail(v, "value '" + value.name + "' is given twice (value names name cells)");
            }
            axis.values.push_back(std::move(value));
        }
        c.axes.push_back(std::move(axis));
    }

    for (const Axis& axis : c.axes) {
        for (const AxisValue& value : axis.values) {
            for (std::size_t i = 0; i < value.expectWith.size(); ++i) {
                if (valueNames.count(value.expectWith[i].first) == 0) {
                    throw CampaignError("expect_with names value '" + value.expectWith[i].first +
                                            "', which is not given",
                                        value.expectWithLines[i]);
                }
            }
        }
    }

    const toml::node* listed = root.get("cell");
    std::vector<std::size_t> product;
    if (const toml::node* n = root.get("product")) {
        for (const toml::node& p : Array(*n, "product")) {
            const std::string name = String(p, "each of product");
            auto it = axisIndex.find(name);
            if (it == axisIndex.end()) {
                Fail(p, "product names axis '" + name + "', which is not given");
            }
            product.push_back(it->second);
        }
    } else if (listed == nullptr) {
        for (std::size_t a = 0; a < c.axes.size(); ++a) {
            product.push_back(a);
        }
    }
    std::set<std::string> cellNames;
    auto add = [&](Cell cell, const toml::node& where) {
        if (!cellNames.insert(cell.name).second) {
            Fail(where, "cell '" + cell.name + "' is given twice");
        }
        cell.index = c.cells.size();
        c.cells.push_back(std::move(cell));
    };
    if (!product.empty()) {
        // The product's cells, the last axis of the product changing fastest.
        std::vector<std::size_t> at(c.axes.size(), 0);
        for (;;) {
            add(MakeCell(c, at, base, {}), *root.get("axis"));
            std::size_t k = product.size();
            while (k > 0) {
                const std::size_t axis = product[k - 1];
                if (++at[axis] < c.axes[axis].values.size()) {
                    break;
                }
                at[axis] = 0;
                --k;
            }
            if (k == 0) {
                break;
            }
        }
    }
    if (listed != nullptr) {
        if (!listed->is_array_of_tables()) {
            Fail(*listed, "cell must be given as [[cell]] tables");
        }
        for (const toml::node& n : *listed->as_array()) {
            const toml::table& t = *n.as_table();
            OnlyKeys(t, {"values", "expect"}, "a [[cell]]");
            std::vector<std::size_t> at(c.axes.size(), 0);
            if (const toml::node* values = t.get("values")) {
                for (auto&& [key, value] : Table(*values, "values")) {
                    auto axis = axisIndex.find(std::string(key.str()));
                    if (axis == axisIndex.end()) {
                        Fail(value, "the cell names axis '" + std::string(key.str()) +
                                        "', which is not given");
                    }
                    const std::string name = String(value, "a cell's value");
                    const auto& of = c.axes[axis->second].values;
                    std::size_t i = 0;
                    while (i < of.size() && of[i].name != name) {
                        ++i;
                    }
                    if (i == of.size()) {
                        Fail(value, "axis '" + axis->first + "' has no value '" + name + "'");
                    }
                    at[axis->second] = i;
                }
            }
            Expectation own;
            if (const toml::node* e = t.get("expect")) {
                own = ReadExpectation(*e);
            }
            add(MakeCell(c, at, base, own), n);
        }
    }
    if (c.cells.empty()) {
        throw CampaignError("the campaign has no cells", 1);
    }
    c.healthy = MakeCell(c, std::vector<std::size_t>(c.axes.size(), 0), {}, {});
    return c;
}

} // namespace rehearse
