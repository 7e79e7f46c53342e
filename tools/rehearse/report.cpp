#include "tools/rehearse/report.h"

#include "instrument/link/journal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace rehearse {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncherCaption = "Setup Launcher";

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Fixed(double value, int digits = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The axes' names in the campaign file's order.
std::vector<std::string> AxisNames(const Json& report) {
    std::vector<std::string> names;
    for (const Json& axis : report.value("axes", Json::array())) {
        names.push_back(axis.value("name", ""));
    }
    return names;
}

// A cell's values in axis order, as (axis, value).
std::vector<std::pair<std::string, std::string>>
ValuesInAxisOrder(const Json& cell, const std::vector<std::string>& axes) {
    std::vector<std::pair<std::string, std::string>> values;
    const Json& given = cell["values"];
    for (const std::string& axis : axes) {
        if (given.contains(axis) && given[axis].is_string()) {
            values.emplace_back(axis, given[axis].get<std::string>());
        }
    }
    return values;
}

// report.json as written: Json sorts an object's keys, but a cell's values read best in the
// order of the campaign file's axes.
std::string ReportText(const Json& report) {
    nlohmann::ordered_json out = nlohmann::ordered_json::parse(report.dump());
    const std::vector<std::string> axes = AxisNames(report);
    for (std::size_t i = 0; i < out["cells"].size(); ++i) {
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (const auto& [axis, value] : ValuesInAxisOrder(report["cells"][i], axes)) {
            values[axis] = value;
        }
        out["cells"][i]["values"] = values;
    }
    return out.dump(2);
}

Json ReadReport(const fs::path& dir) {
    std::ifstream in(dir / "report.json");
    if (!in) {
        return nullptr;
    }
    Json report = Json::parse(in, nullptr, false);
    return report.is_object() && report.contains("cells") && report["cells"].is_array() ? report
                                                                                        : nullptr;
}

// Each journal entry's time since the first boot: "ms" counts from the boot of its own run of
// the instrument, and a later boot goes on where the journal stood.
std::vector<double> Times(const std::vector<Json>& journal) {
    std::vector<double> times;
    double offset = 0, last = 0;
    for (const Json& e : journal) {
        const double ms = e.value("ms", 0.0);
        if (e.value("kind", "") == "boot") {
            offset = last;
        }
        last = offset + ms;
        times.push_back(last);
    }
    return times;
}

// The programs as bars, the boots and restarts as lines, the launchers' progress as a curve.
std::string Timeline(const std::vector<Json>& journal) {
    const std::vector<double> t = Times(journal);
    const double total = t.empty() ? 1.0 : std::max(1.0, t.back());
    struct Bar {
        std::string label;
        double from, to;
        bool ended;
    };
    std::vector<Bar> bars;
    std::map<int, std::size_t> open; // pid -> bar
    struct Mark {
        double at;
        std::string what, colour;
    };
    std::vector<Mark> marks;
    std::vector<std::pair<double, int>> progress;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const Json& e = journal[i];
        const std::string kind = e.value("kind", "");
        const int pid = e.value("pid", 0);
        if (kind == "program_start") {
            std::string path = e.value("path", "");
            path = path.substr(path.rfind('\\') + 1);
            open[pid] = bars.size();
            bars.push_back({path + e.value("command_line", ""), t[i], t[i], false});
        } else if ((kind == "program_exit" || kind == "program_terminate") && open.count(pid)) {
            bars[open[pid]].to = t[i];
            bars[open[pid]].ended = true;
            open.erase(pid);
        } else if (kind == "boot") {
            // The programs of the run before a boot ended with it.
            for (auto& [p, bar] : open) {
                bars[bar].to = t[i];
            }
            open.clear();
            const bool lost = e.value("after", "") == "power loss";
            marks.push_back(
                {t[i], lost ? "boot after power loss" : "boot", lost ? "#c62828" : "#1565c0"});
        } else if (kind == "restart") {
            marks.push_back({t[i], "restart", "#ef6c00"});
        } else if (kind == "progress") {
            progress.emplace_back(t[i], e.value("pos", 0));
        }
    }
    for (auto& [p, bar] : open) {
        bars[bar].to = total;
    }
    const int label = 260, width = 900, row = 16, top = 34;
    const int height = top + row * static_cast<int>(bars.size()) + 24;
    auto x = [&](double at) { return label + (width - label - 10) * at / total; };
    std::ostringstream svg;
    svg << "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width
        << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height << "\">";
    svg << "<text x=\"0\" y=\"12\" class=\"axis\">0 s</text><text x=\"" << width - 10
        << "\" y=\"12\" text-anchor=\"end\" class=\"axis\">" << Fixed(total / 1000.0)
        << " s</text>";
    if (!progress.empty()) {
        int most = 1;
        for (auto& [at, pos] : progress) {
            most = std::max(most, pos);
        }
        svg << "<polyline class=\"progress\" points=\"";
        for (auto& [at, pos] : progress) {
            svg << Fixed(x(at)) << "," << Fixed(top - 4 - 14.0 * pos / most) << " ";
        }
        svg << "\"><title>progress</title></polyline>";
    }
    for (std::size_t b = 0; b < bars.size(); ++b) {
        const int y = top + row * static_cast<int>(b);
        svg << "<text x=\"0\" y=\"" << y + 12 << "\" class=\"label\">"
            << Escaped(bars[b].label.substr(0, 40)) << "</text><rect x=\"" << Fixed(x(bars[b].from))
            << "\" y=\"" << y + 2 << "\" width=\""
            << Fixed(std::max(2.0, x(bars[b].to) - x(bars[b].from))) << "\" height=\"" << row - 4
            << "\" class=\"" << (bars[b].ended ? "bar" : "bar cut") << "\"><title>"
            << Escaped(bars[b].label) << ": " << Fixed(bars[b].from / 1000.0, 2) << " s to "
            << Fixed(bars[b].to / 1000.0, 2) << " s</title></rect>";
    }
    for (const Mark& m : marks) {
        svg << "<line x1=\"" << Fixed(x(m.at)) << "\" x2=\"" << Fixed(x(m.at))
            << "\" y1=\"16\" y2=\"" << height - 20 << "\" stroke=\"" << m.colour
            << "\" stroke-width=\"2\"><title>" << m.what << " at " << Fixed(m.at / 1000.0, 2)
            << " s</title></line><text x=\"" << Fixed(x(m.at)) << "\" y=\"" << height - 6
            << "\" fill=\"" << m.colour << "\" class=\"mark\">" << m.what << "</text>";
    }
    svg << "</svg>";
    return svg.str();
}

std::string Base64(const std::string& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        group |= left > 1 ? static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8
                          : 0u;
        group |= left > 2 ? static_cast<std::uint8_t>(bytes[i + 2]) : 0u;
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        out += left > 2 ? kDigits[group & 63] : '=';
    }
    return out;
}

// The pictures of what the launchers showed, in the order the journal has them, embedded as
// data (the page fetches nothing): every message box, with the operator's answer, and each
// launcher's dialog as it stood last (as it closed, or before it had the instrument restarted).
std::string Dialogs(const std::vector<Json>& journal, const fs::path& cellDir) {
    std::map<int, std::size_t> lastDialog; // pid -> the index of its last dialog's picture
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].value("kind", "") == "dialog_picture" &&
            journal[i].value("of", "") == "dialog") {
            lastDialog[journal[i].value("pid", 0)] = i;
        }
    }
    std::map<int, std::string> answer; // pid -> the answer to its last message box
    std::string out;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const Json& e = journal[i];
        const int pid = e.value("pid", 0);
        const std::string kind = e.value("kind", "");
        if (kind == "message_box") {
            answer[pid] = e.value("answer", "");
        }
        const bool box = e.value("of", "") == "message box";
        if (kind != "dialog_picture" || (!box && lastDialog[pid] != i)) {
            continue;
        }
        std::ifstream in(cellDir / e.value("file", ""), std::ios::binary);
        const std::string png((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        if (png.empty()) {
            continue;
        }
        const std::string when = box ? "answered " + answer[pid] : e.value("when", "");
        out += "<figure><img alt=\"" + Escaped(e.value("caption", "")) + "\" width=\"" +
               std::to_string(e.value("width", 0)) + "\" height=\"" +
               std::to_string(e.value("height", 0)) + "\" src=\"data:image/png;base64," +
               Base64(png) + "\"><figcaption>pid " + std::to_string(pid) + ", " + Escaped(when) +
               " at " + Fixed(e.value("ms", 0.0) / 1000.0, 2) + " s</figcaption></figure>";
    }
    return out;
}

// The journal around what went wrong: the last result, refusal or cut the run showed.
std::string Excerpt(const std::vector<Json>& journal) {
    std::size_t focus = journal.empty() ? 0 : journal.size() - 1;
    for (std::size_t i = journal.size(); i-- > 0;) {
        const std::string kind = journal[i].value("kind", "");
        const std::string text = journal[i].value("text", "");
        if ((kind == "log" && text.rfind("ERROR", 0) == 0) || kind == "message_box" ||
            (kind == "boot" && journal[i].value("after", "") == "power loss")) {
            focus = i;
            break;
        }
    }
    std::string out;
    const std::size_t from = focus > 12 ? focus - 12 : 0;
    for (std::size_t i = from; i < journal.size() && i <= focus + 12; ++i) {
        out += (i == focus ? "&gt; " : "  ") + Escaped(journal[i].dump()) + "\n";
    }
    return out;
}

const char* kStyle = R"(
body{font:14px/1.4 sans-serif;margin:16px;color:#222}
h1{font-size:20px;margin:0 0 4px}
.totals{margin:0 0 12px;color:#555}
#filters{display:flex;flex-wrap:wrap;gap:12px;margin-bottom:12px}
#filters label{font-size:13px}
#grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(190px,1fr));gap:6px;margin-bottom:16px}
.cell{display:block;padding:6px 8px;border-radius:4px;color:#fff;text-decoration:none;font-size:12px;
 border:3px solid transparent;overflow:hidden}
.cell b{display:block;font-size:13px;word-break:break-all}
.cell.passed{background:#2e7d32}.cell.failed{background:#c62828}
.cell.chosen{border-color:#111}
[hidden]{display:none!important}
.detail{border-top:2px solid #ccc;padding-top:8px}
.badge{font-size:12px;padding:2px 6px;border-radius:3px;color:#fff;vertical-align:middle}
.badge.passed{background:#2e7d32}.badge.failed{background:#c62828}
table.values td{padding:1px 8px 1px 0}
.failures li{color:#c62828}
pre{background:#f5f5f5;padding:8px;overflow-x:auto;font-size:12px}
pre.journal{font-size:11px}
.dialogs{display:flex;flex-wrap:wrap;gap:12px}
.dialogs figure{margin:0}.dialogs img{border:1px solid #999;display:block}
.dialogs figcaption{font-size:12px;color:#555}
svg.timeline{background:#fafafa;border:1px solid #ddd}
svg .label,svg .axis,svg .mark{font:11px monospace;fill:#333}
svg .bar{fill:#64b5f6}svg .bar.cut{fill:#e57373}
svg .progress{fill:none;stroke:#2e7d32;stroke-width:1.5}
)";

const char* kScript = R"(
const selects=[...document.querySelectorAll('#filters select')];
function filter(){
  for(const c of document.querySelectorAll('.cell')){
    c.hidden=!selects.every(s=>!s.value||c.getAttribute('data-'+s.name)===s.value);
  }
  document.getElementById('shown').textContent=
    document.querySelectorAll('.cell:not([hidden])').length;
}
selects.forEach(s=>s.addEventListener('change',filter));
function show(name){
  for(const d of document.querySelectorAll('.detail'))d.hidden=d.getAttribute('data-cell')!==name;
  for(const c of document.querySelectorAll('.cell'))
    c.classList.toggle('chosen',c.getAttribute('data-cell')===name);
}
function fromHash(){
  const m=location.hash.match(/^#cell=(.*)$/);
  if(m){show(decodeURIComponent(m[1]));return;}
  const first=document.querySelector('.cell.failed')||document.querySelector('.cell');
  if(first)show(first.getAttribute('data-cell'));
}
window.addEventListener('hashchange',fromHash);
filter();fromHash();
)";

} // namespace

std::string ShownLog(const std::vector<Json>& journal) {
    std::vector<int> order;
    std::map<int, std::pair<std::string, std::string>> shown; // pid -> caption, text
    for (const Json& e : journal) {
        const Json pidField = e.value("pid", Json(nullptr));
        if (!e.contains("text") || !e["text"].is_string() || !pidField.is_number_integer()) {
            continue;
        }
        const int pid = pidField.get<int>();
        const std::string text = e["text"].get<std::string>();
        const std::string kind = e.value("kind", "");
        if (kind == "caption" && text.rfind(kLauncherCaption, 0) == 0 && shown.count(pid) == 0) {
            shown[pid] = {text, ""};
            order.push_back(pid);
        } else if (kind == "log" && shown.count(pid) != 0) {
            shown[pid].second += text;
        }
    }
    std::string out;
    for (int pid : order) {
        out += "== " + shown[pid].first + " ==\n";
        std::string text = shown[pid].second;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        if (!text.empty()) {
            out += text + (text.back() == '\n' ? "" : "\n");
        }
    }
    return out;
}

std::string IndexHtml(const Json& report, const fs::path& dir) {
    const Json& cells = report["cells"];
    const std::vector<std::string> axes = AxisNames(report);
    std::size_t failed = 0;
    for (const Json& c : cells) {
        failed += c.value("outcome", "") == "passed" ? 0 : 1;
    }
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Campaign "
         << Escaped(fs::path(report.value("campaign", "")).filename().string()) << "</title><style>"
         << kStyle << "</style></head><body>\n";
    html << "<h1>Campaign " << Escaped(fs::path(report.value("campaign", "")).filename().string())
         << "</h1>\n<p class=\"totals\">" << cells.size() << " cells: " << cells.size() - failed
         << " passed, " << failed << " failed; seed " << report.value("seed", 0) << "; package "
         << Escaped(report.value("package", "")) << "; <span id=\"shown\">" << cells.size()
         << "</span> shown</p>\n<div id=\"filters\">";
    for (const Json& axis : report.value("axes", Json::array())) {
        const std::string name = axis.value("name", "");
        html << "<label>" << Escaped(name) << " <select name=\"v-" << Escaped(name)
             << "\"><option value=\"\">all</option>";
        for (const Json& v : axis.value("values", Json::array())) {
            html << "<option>" << Escaped(v.get<std::string>()) << "</option>";
        }
        html << "</select></label>";
    }
    html << "<label>outcome <select name=\"outcome\"><option value=\"\">all</option>"
            "<option>passed</option><option>failed</option></select></label></div>\n<div "
            "id=\"grid\">\n";
    for (const Json& c : cells) {
        const std::string name = c.value("name", "");
        const std::string outcome = c.value("outcome", "");
        html << "<a class=\"cell " << outcome << "\" href=\"#cell=" << Escaped(name)
             << "\" data-cell=\"" << Escaped(name) << "\" data-outcome=\"" << outcome << "\"";
        for (const auto& [axis, value] : ValuesInAxisOrder(c, axes)) {
            html << " data-v-" << Escaped(axis) << "=\"" << Escaped(value) << "\"";
        }
        html << "><b>" << Escaped(name) << "</b>" << Escaped(c.value("result", "")) << " &middot; "
             << Fixed(c.value("instrument_seconds", 0.0)) << " s</a>\n";
    }
    html << "</div>\n<div id=\"details\">\n";
    for (const Json& c : cells) {
        const std::string name = c.value("name", "");
        const std::string outcome = c.value("outcome", "");
        const std::vector<Json> journal =
            instrument::ReadJournal(dir / c.value("journal", std::string()));
        html << "<section class=\"detail\" data-cell=\"" << Escaped(name) << "\" hidden><h2>"
             << Escaped(name) << " <span class=\"badge " << outcome << "\">" << outcome
             << "</span></h2>\n<table class=\"values\">";
        for (const auto& [axis, value] : ValuesInAxisOrder(c, axes)) {
            html << "<tr><td>" << Escaped(axis) << "</td><td>" << Escaped(value) << "</td></tr>";
        }
        html << "</table>\n<p>expected " << Escaped(c["expect"].dump()) << "; result <b>"
             << Escaped(c.value("result", "")) << "</b>";
        if (c.value("second_result", Json(nullptr)).is_string()) {
            html << "; second run <b>" << Escaped(c["second_result"].get<std::string>()) << "</b>";
        }
        html << "; instrument " << Fixed(c.value("instrument_seconds", 0.0)) << " s, wall "
             << Fixed(c.value("wall_seconds", 0.0)) << " s; seed " << c.value("seed", 0)
             << "</p>\n";
        if (!c.value("failures", Json::array()).empty()) {
            html << "<ul class=\"failures\">";
            for (const Json& f : c["failures"]) {
                html << "<li>" << Escaped(f.get<std::string>()) << "</li>";
            }
            html << "</ul>\n";
        }
        const std::string dialogs =
            Dialogs(journal, (dir / c.value("journal", std::string())).parent_path());
        html << "<h3>The dialogs and message boxes</h3>"
             << (dialogs.empty() ? std::string("<p>none was shown</p>")
                                 : "<div class=\"dialogs\">" + dialogs + "</div>")
             << "\n";
        html << "<h3>What the launchers showed</h3><pre class=\"log\">"
             << Escaped(ShownLog(journal)) << "</pre>\n";
        std::string boxes;
        for (const Json& e : journal) {
            if (e.value("kind", "") == "message_box") {
                boxes += "<li>" + Escaped(e.value("caption", "")) + ": " +
                         Escaped(e.value("text", "")) + " &rarr; " +
                         Escaped(e.value("answer", "")) + "</li>";
            }
        }
        if (!boxes.empty()) {
            html << "<h3>Message boxes</h3><ul class=\"boxes\">" << boxes << "</ul>\n";
        }
        html << "<h3>Timeline</h3>" << Timeline(journal) << "\n";
        if (outcome != "passed") {
            html << "<h3>The journal around the failure</h3><pre class=\"journal\">"
                 << Excerpt(journal) << "</pre>\n";
        }
        html << "<p>journal: <a href=\"" << Escaped(c.value("journal", "")) << "\">"
             << Escaped(c.value("journal", "")) << "</a>, log: <a href=\""
             << Escaped(c.value("log", "")) << "\">" << Escaped(c.value("log", "")) << "</a></p>"
             << "</section>\n";
    }
    html << "</div>\n<script>" << kScript << "</script>\n</body></html>\n";
    return html.str();
}

void WriteReport(const fs::path& dir, Json report) {
    std::size_t failed = 0;
    for (const Json& c : report["cells"]) {
        failed += c.value("outcome", "") == "passed" ? 0 : 1;
    }
    report["passed"] = report["cells"].size() - failed;
    report["failed"] = failed;
    std::ofstream(dir / "report.json", std::ios::trunc) << ReportText(report) << "\n";
    std::ofstream(dir / "index.html", std::ios::trunc) << IndexHtml(report, dir);
}

std::string MergeReports(const std::vector<fs::path>& dirs, const fs::path& into) {
    Json merged;
    std::vector<Json> cells;
    std::set<std::string> names;
    std::error_code ec;
    fs::create_directories(into, ec);
    for (const fs::path& dir : dirs) {
        Json report = ReadReport(dir);
        if (report.is_null()) {
            return dir.string() + ": no report.json of rehearse";
        }
        if (merged.is_null()) {
            merged = report;
        }
        for (const char* same : {"campaign_digest", "seed", "only", "axes"}) {
            if (report.value(same, Json(nullptr)) != merged.value(same, Json(nullptr))) {
                return dir.string() + ": another campaign's report (its " + same + " differs)";
            }
        }
        for (const Json& c : report["cells"]) {
            const std::string name = c.value("name", "");
            if (!names.insert(name).second) {
                return dir.string() + ": cell '" + name + "' is in two of the reports";
            }
            const fs::path from = dir / "cells" / name;
            const fs::path to = into / "cells" / name;
            if (fs::weakly_canonical(from, ec) != fs::weakly_canonical(to, ec)) {
                fs::remove_all(to, ec);
                fs::create_directories(to.parent_path(), ec);
                fs::copy(from, to, fs::copy_options::recursive, ec);
                if (ec) {
                    return "cannot copy " + from.string() + ": " + ec.message();
                }
            }
            cells.push_back(c);
        }
    }
    std::sort(cells.begin(), cells.end(), [](const Json& a, const Json& b) {
        return a.value("index", 0) < b.value("index", 0);
    });
    merged["cells"] = cells;
    merged["shard"] = nullptr;
    WriteReport(into, merged);
    return "";
}

} // namespace rehearse
