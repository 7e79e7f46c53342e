#include "tools/rehearse/cell_run.h"

#include "instrument/link/journal.h"
#include "tools/rehearse/process.h"
#include "tools/rehearse/toml_merge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace rehearse {

namespace fs = std::filesystem;

namespace {

// The journal's entries as they are appended, read from where the last call stopped; a line
// not yet ended waits for the next call.
class JournalTail {
  public:
    explicit JournalTail(fs::path file) : file_(std::move(file)) {}

    std::vector<Json> Next() {
        std::vector<Json> entries;
        std::ifstream in(file_, std::ios::binary);
        if (!in) {
            return entries;
        }
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        pending_ += chunk;
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            Json e = Json::parse(pending_.substr(start, end - start), nullptr, false);
            if (e.is_object()) {
                entries.push_back(std::move(e));
            }
        }
        pending_.erase(0, start);
        return entries;
    }

  private:
    fs::path file_;
    std::size_t offset_ = 0;
    std::string pending_;
};

bool Matches(const Json& entry, const Json& match) {
    for (auto it = match.begin(); it != match.end(); ++it) {
        if (!entry.contains(it.key()) || entry[it.key()] != it.value()) {
            return false;
        }
    }
    return true;
}

// A PC on the instrument's COM1 that sends seeded random bytes once the port's PC end is
// there, reads (and drops) what the launcher sends, and stops when told or when all is sent.
class PcFlooder {
  public:
    PcFlooder(const fs::path& root, std::int64_t bytes, std::uint64_t seed)
        : thread_([this, link = root / ".instrument" / "COM1", bytes, seed] {
              Flood(link, bytes, seed);
          }) {}
    ~PcFlooder() {
        stop_ = true;
        thread_.join();
    }
    std::int64_t Sent() const { return sent_; }

  private:
    void Flood(const fs::path& link, std::int64_t bytes, std::uint64_t seed) {
        std::mt19937_64 random(seed);
        int fd = -1;
        while (!stop_ && fd < 0) {
            fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        std::string block;
        while (!stop_ && sent_ < bytes) {
            if (block.empty()) {
                block.resize(static_cast<std::size_t>(std::min<std::int64_t>(4096, bytes - sent_)));
                for (char& c : block) {
                    c = static_cast<char>(random());
                }
            }
            char drop[4096];
            while (::read(fd, drop, sizeof drop) > 0) {
            }
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n > 0) {
                sent_ += n;
                block.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> sent_{0};
    std::thread thread_;
};

fs::path HostPath(const fs::path& root, const std::string& cePath) {
    std::string relative = cePath.substr(1);
    for (char& c : relative) {
        c = c == '\\' ? '/' : c;
    }
    return root / relative;
}

// A copy whose descriptors no program started meanwhile by another cell inherits: a program
// that kept the copy open for writing would make the start of the package fail (file in use).
// O_CLOEXEC alone leaves the moment between a child's fork and its exec.
bool CopyFile(const fs::path& from, const fs::path& to) {
    std::unique_lock writing(ProgramStartLock());
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char buffer[1 << 16];
    for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
        ok = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ok = ::close(out) == 0 && ok;
    }
    return ok;
}

// Whether a process of this host runs a program under the root or holds a file there open.
bool RootInUse(const fs::path& root) {
    const std::string prefix = root.string() + "/";
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid())) {
            continue;
        }
        std::error_code gone;
        if (fs::read_symlink(proc.path() / "exe", gone).string().rfind(prefix, 0) == 0) {
            return true;
        }
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", gone)) {
            if (fs::read_symlink(fd.path(), gone).string().rfind(prefix, 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

// After the instrument is killed its programs get SIGKILL too (their parent's death), but they
// end a moment later: a second run started before they have ended finds their files in use.
bool WaitUntilRootUnused(const fs::path& root, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (RootInUse(root)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The file's size and StableHash, read in blocks (a character at a time, a state of a few
// hundred files cost seconds).
std::string FileDigest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 16);
    std::uint64_t hash = StableHash({});
    std::size_t size = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        hash = StableHash(std::string_view(block.data(), got), hash);
        size += got;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%zu:%016llx", size, static_cast<unsigned long long>(hash));
    return text;
}

// The registry's keys (folded path -> the key's values) as registry.json holds them.
std::map<std::string, std::string> RegistryKeys(const fs::path& root) {
    std::map<std::string, std::string> keys;
    std::ifstream in(root / ".instrument" / "registry.json", std::ios::binary);
    const Json doc = in ? Json::parse(in, nullptr, false) : Json();
    if (doc.is_object() && doc.contains("keys") && doc["keys"].is_object()) {
        for (const auto& [folded, key] : doc["keys"].items()) {
            keys[folded] = key.is_object() && key.contains("values") ? key["values"].dump() : "";
        }
    }
    return keys;
}

FinalState CaptureState(const fs::path& root) {
    FinalState state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root, ec).generic_string();
        if (it.depth() == 0 && (rel == "Temp" || rel == ".instrument")) {
            it.disable_recursion_pending();
            continue;
        }
        if (rel == "ROMDisk/samples.toml") {
            continue; // the rehearsal's own setting of the sample programs
        }
        state.files[rel] = it->is_directory(ec) ? "folder" : FileDigest(it->path());
    }
    const fs::path kept = root / ".instrument";
    if (fs::is_regular_file(kept / "relaunch.json", ec)) {
        state.files[".instrument/relaunch.json"] = FileDigest(kept / "relaunch.json");
    }
    for (const auto& e : fs::recursive_directory_iterator(kept / "flash", ec)) {
        if (e.is_regular_file(ec)) {
            state.files[fs::relative(e.path(), root, ec).generic_string()] = FileDigest(e.path());
        }
    }
    state.registry = RegistryKeys(root);
    return state;
}

// "lost A, B; changed C; left D": what `now` lacks, has otherwise and has besides.
std::string Differences(const std::map<std::string, std::string>& reference,
                        const std::map<std::string, std::string>& now) {
    std::vector<std::string> lost, changed, left;
    for (const auto& [path, digest] : reference) {
        auto it = now.find(path);
        (it == now.end() ? lost : changed).push_back(path);
        if (it != now.end() && it->second == digest) {
            changed.pop_back();
        }
    }
    for (const auto& [path, digest] : now) {
        if (reference.count(path) == 0) {
            left.push_back(path);
        }
    }
    std::string words;
    for (const auto& [label, paths] :
         {std::pair<const char*, const std::vector<std::string>&>{"lost", lost},
          {"changed", changed},
          {"left", left}}) {
        if (paths.empty()) {
            continue;
        }
        words += std::string(words.empty() ? "" : "; ") + label + " ";
        for (std::size_t i = 0; i < paths.size() && i < 4; ++i) {
            words += (i == 0 ? "" : ", ") + paths[i];
        }
        words += paths.size() > 4 ? " ..." : "";
    }
    return words;
}

// Where a child cell's parent launcher starts: on the internal disk, so that it stages nothing.
constexpr const char* kParentPath = "\\ROMDisk\\Parent.exe";

// The parent launcher of a child cell: a package of the unpacker and one CPU setup item whose
// program ("\Temp\SetupKVR\CpuTool\Setupmrltcpu.exe", started as
// "\Temp\SetupKVR\Cpu\Setupmrltcpu.exe /CHILD") is the rehearsed package; built in `folder`
// with the launcher and programs of settings.bin and put at kParentPath. The parent shows what
// the child posts into the status queue, and its item needs the CPU setup program's success
// event. An error text, empty on success.
std::string PutParent(const RunSettings& settings, const fs::path& folder, const fs::path& root,
                      int log) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!CopyFile(settings.package, folder / "Setup.exe")) {
        return "cannot copy the package for the parent launcher";
    }
    std::ofstream(folder / "setloader.bin", std::ios::trunc) << "CPU setup loader\n";
    std::ofstream(folder / "manifest.toml", std::ios::trunc)
        << "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfile = \"@packfolder\"\n\n"
        << "[[entry]]\ntype = 7\nstage = 1\norder = 0\n"
        << "files = { '\\Temp\\SetupKVR\\CpuTool\\Setupmrltcpu.exe' = \"Setup.exe\", "
        << "'\\Temp\\SetupKVR\\CpuTool\\CESetloader._ex' = \"setloader.bin\" }\n";
    const int built = RunProgram(
        {(settings.bin / "mkpackage").string(), "build", "--launcher",
         (settings.bin / "launcher").string(), "--bin", settings.bin.string(), "--manifest",
         (folder / "manifest.toml").string(), "--output", (folder / "Parent.exe").string()},
        {}, log, log, std::chrono::seconds(60));
    fs::remove(folder / "Setup.exe", ec);
    const fs::path parent = HostPath(root, kParentPath);
    fs::create_directories(parent.parent_path(), ec);
    if (built != 0 || !CopyFile(folder / "Parent.exe", parent)) {
        return "cannot make the parent launcher (see instrument.log)";
    }
    fs::remove(folder / "Parent.exe", ec);
    return "";
}

} // namespace

std::string HealthyKey(const Cell& cell) {
    std::string key = cell.start;
    for (const std::string& a : cell.args) {
        key += "\n" + a;
    }
    return key;
}

std::string CellFolder(const Cell& cell) {
    return "cells/" + cell.name;
}

Json RunCell(const Campaign& campaign, const Cell& cell, const RunSettings& settings,
             const RunExtras& extras) {
    const auto began = std::chrono::steady_clock::now();
    const std::string folder = extras.folder.empty() ? CellFolder(cell) : extras.folder;
    const fs::path dir = settings.reportDir / folder;
    const fs::path root = dir / "root";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const int log = ::open((dir / "instrument.log").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const std::string instrument = (settings.bin / "instrument").string();
    const std::chrono::seconds limit(campaign.timeoutSeconds);
    std::vector<std::string> failures;
    auto note = [log](const std::string& line) {
        const std::string text = "rehearse: " + line + "\n";
        (void)!::write(log, text.data(), text.size());
    };
    auto summary = [&]() {
        std::string out;
        RunProgram({instrument, "--root", root.string(), "summary", "--json"}, {}, log, log,
                   std::chrono::seconds(60), &out);
        Json s = Json::parse(out, nullptr, false);
        return s.is_object() ? s : Json::object();
    };
    const fs::path samplesFile = root / "ROMDisk" / "samples.toml";
    bool ready = RunProgram({instrument, "--root", root.string(), "init"}, {}, log, log,
                            std::chrono::seconds(60)) == 0;
    if (ready) {
        try {
            const fs::path config = root / ".instrument" / "instrument.toml";
            toml::table table = toml::parse_file(config.string());
            toml::table clock;
            clock.insert_or_assign("clock", toml::table{{"mode", campaign.clock}});
            MergeToml(table, clock);
            // The launchers' dialogs drawn offscreen as they end, for the page.
            toml::table pictures;
            pictures.insert_or_assign("frontend", toml::table{{"pictures", true}});
            MergeToml(table, pictures);
            toml::table power;
            if (extras.modelPower) {
                power.insert_or_assign("model", true);
            }
            if (cell.cut && cell.cut->event) {
                power.insert_or_assign("cut_at", static_cast<std::int64_t>(*cell.cut->event));
            }
            if (!power.empty()) {
                toml::table wrapped;
                wrapped.insert_or_assign("power", power);
                MergeToml(table, wrapped);
            }
            MergeToml(table, cell.instrument);
            std::ofstream(config, std::ios::trunc) << table << "\n";
            if (!cell.samples.empty()) {
                std::ofstream(samplesFile, std::ios::trunc) << cell.samples << "\n";
            }
        } catch (const toml::parse_error& e) {
            failures.push_back("the instrument's configuration: " + std::string(e.description()));
            ready = false;
        }
        for (const auto& [cePath, text] : cell.files) {
            const fs::path file = HostPath(root, cePath);
            fs::create_directories(file.parent_path(), ec);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        }
        if (cell.start == kChildStart) {
            const std::string problem = PutParent(settings, dir / "parent", root, log);
            if (ready && !problem.empty()) {
                failures.push_back(problem);
                ready = false;
            }
        } else {
            const fs::path start = HostPath(root, cell.start);
            fs::create_directories(start.parent_path(), ec);
            if (ready && !CopyFile(settings.package, start)) {
                failures.push_back("cannot put the package at " + cell.start);
                ready = false;
            }
        }
    } else {
        failures.push_back("instrument init failed (see instrument.log)");
    }
    if (!cell.fault.empty()) {
        failures.push_back(cell.fault);
        ready = false;
    }
    const std::map<std::string, std::string> keysBefore = RegistryKeys(root);

    const std::string started = cell.start == kChildStart ? kParentPath : cell.start;
    std::vector<std::string> run = {instrument, "--root", root.string(), "run", started};
    run.insert(run.end(), cell.args.begin(), cell.args.end());
    const std::vector<std::string> env = {"INSTRUMENT_FRONTEND=headless"};
    bool cut = false;
    Json first = Json::object();
    Json final = Json::object();
    std::string result = "none";
    Json secondResult = nullptr;
    if (ready) {
        note("run " + started);
        JournalTail tail(root / ".instrument" / "journal.jsonl");
        int matched = 0;
        // A cut at a journal entry holds instrument time at each entry until it has been looked
        // at, so that the kill lands where it would in real time.
        const fs::path stateDir = root / ".instrument";
        const bool watching =
            cell.cut && !cell.cut->event && instrument::WriteJournalWatch(stateDir, ::getpid(), 0);
        std::uint64_t seen = 0;
        auto watch = [&](pid_t pid) {
            if (!cell.cut || cell.cut->event || cut) {
                return;
            }
            for (const Json& e : tail.Next()) {
                seen = std::max(seen, e.value("seq", std::uint64_t{0}));
                if (Matches(e, cell.cut->match) && ++matched == cell.cut->which) {
                    note("power cut at " + e.dump());
                    cut = ::kill(pid, SIGKILL) == 0;
                    return;
                }
            }
            if (watching) {
                instrument::WriteJournalWatch(stateDir, ::getpid(), seen);
            }
        };
        int status;
        {
            std::optional<PcFlooder> pc;
            if (cell.pc) {
                pc.emplace(root, cell.pc->bytes, cell.seed);
            }
            status = RunProgram(run, env, log, log, limit, nullptr, watch);
            if (watching) {
                std::error_code gone;
                fs::remove(stateDir / instrument::kJournalWatchFile, gone);
            }
            if (pc) {
                note("the PC sent " + std::to_string(pc->Sent()) + " bytes");
            }
        }
        if (status < 0) {
            failures.push_back("the run did not end within " +
                               std::to_string(campaign.timeoutSeconds) + " s");
        }
        if (cell.cut && cell.cut->event) {
            for (const Json& e : instrument::ReadJournal(root / ".instrument" / "journal.jsonl")) {
                cut = cut || e.value("kind", "") == "power_cut";
            }
        }
        if (cell.cut && !cut) {
            note(cell.cut->event ? "the run ended before its durability event "
                                 : "the power cut's entry did not come");
        }
        first = final = summary();
        result = cut ? "cut"
                 : first.value("result", Json(nullptr)).is_string()
                     ? first["result"].get<std::string>()
                     : "none";
        const bool again = cut || cell.expect.secondRunSucceeds.value_or(false);
        if (again && status >= 0) {
            // The second start is the operator's, from the same place, with the sample programs
            // behaving as shipped.
            fs::remove(samplesFile, ec);
            if (!WaitUntilRootUnused(fs::absolute(root), std::chrono::seconds(30))) {
                note("programs of the first run still hold files after 30 s");
            }
            note("second run " + started);
            if (RunProgram(run, env, log, log, limit) < 0) {
                failures.push_back("the second run did not end within " +
                                   std::to_string(campaign.timeoutSeconds) + " s");
            }
            final = summary();
            std::string last = "none";
            const Json runs = final.value("runs", Json::array());
            for (std::size_t i = first.value("runs", Json::array()).size(); i < runs.size(); ++i) {
                if (runs[i].value("result", Json(nullptr)).is_string()) {
                    last = runs[i]["result"].get<std::string>();
                }
            }
            secondResult = last;
        }
    }

    const Expectation& want = cell.expect;
    if (ready && want.result && *want.result != result) {
        failures.push_back("result: expected " + Quoted(*want.result) + ", got " + Quoted(result));
    }
    const std::vector<Json> journal =
        instrument::ReadJournal(root / ".instrument" / "journal.jsonl");
    if (ready && want.shows) {
        bool shown = false;
        for (const Json& e : journal) {
            const std::string kind = e.value("kind", "");
            if ((kind == "log" || kind == "message_box") &&
                Trimmed(e.value("text", "")).find(*want.shows) != std::string::npos) {
                shown = true;
                break;
            }
        }
        if (!shown) {
            failures.push_back("no log line or message box shows " + Quoted(*want.shows));
        }
    }
    if (ready && want.secondRunSucceeds) {
        const bool succeeded = secondResult.is_string() && secondResult == "SUCCESS";
        if (succeeded != *want.secondRunSucceeds) {
            failures.push_back(std::string("second run: expected ") +
                               (*want.secondRunSucceeds ? "SUCCESS" : "no SUCCESS") + ", got " +
                               Quoted(secondResult.is_string() ? secondResult.get<std::string>()
                                                               : "no second run"));
        }
    }
    if (ready && want.tempEmpty) {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root / "Temp", ec)) {
            left.push_back(e.path().filename().string());
        }
        if (left.empty() != *want.tempEmpty) {
            std::string names;
            for (const std::string& n : left) {
                names += (names.empty() ? "" : ", ") + n;
            }
            failures.push_back(*want.tempEmpty ? "\\Temp holds " + names
                                               : std::string("\\Temp is empty"));
        }
    }
    if (ready && (want.sameFinalState || want.registryClean || extras.state)) {
        const FinalState state = CaptureState(root);
        const FinalState* healthy = nullptr;
        if (extras.healthy) {
            auto it = extras.healthy->find(HealthyKey(cell));
            healthy = it == extras.healthy->end() ? nullptr : &it->second;
        }
        if ((want.sameFinalState || want.registryClean) && healthy == nullptr) {
            failures.push_back("the healthy run gave no final state to compare with");
        }
        if (healthy != nullptr && want.sameFinalState) {
            std::string files = Differences(healthy->files, state.files);
            const std::string keys = Differences(healthy->registry, state.registry);
            files += keys.empty() ? "" : (files.empty() ? "" : "; ") + ("registry: " + keys);
            if (files.empty() != *want.sameFinalState) {
                failures.push_back(*want.sameFinalState
                                       ? "final state: " + files
                                       : std::string("final state: the healthy run's"));
            }
        }
        if (healthy != nullptr && want.registryClean) {
            std::string left;
            for (const auto& [key, values] : state.registry) {
                if (keysBefore.count(key) == 0 && healthy->registry.count(key) == 0) {
                    left += (left.empty() ? "" : ", ") + key;
                }
            }
            if (left.empty() != *want.registryClean) {
                failures.push_back(*want.registryClean
                                       ? "the registry keeps " + left
                                       : std::string("the registry keeps nothing added"));
            }
        }
        if (extras.state) {
            *extras.state = state;
        }
    }
    if (extras.summary) {
        *extras.summary = first;
    }
    fs::copy_file(root / ".instrument" / "journal.jsonl", dir / "journal.jsonl",
                  fs::copy_options::overwrite_existing, ec);
    // The dialogs' pictures that the journal names (a program cut while drawing names none).
    Json pictures = Json::array();
    for (const Json& e : journal) {
        const std::string file = e.value("file", "");
        if (e.value("kind", "") != "dialog_picture" || file.rfind("pictures/", 0) != 0 ||
            file.find("..") != std::string::npos) {
            continue;
        }
        fs::create_directories(dir / "pictures", ec);
        std::error_code copied;
        fs::copy_file(root / ".instrument" / file, dir / file, fs::copy_options::overwrite_existing,
                      copied);
        if (!copied) {
            pictures.push_back(folder + "/" + file);
        }
    }
    if (!settings.keepRoots) {
        fs::remove_all(root, ec);
    }
    ::close(log);

    Json values = Json::object();
    for (std::size_t a = 0; a < campaign.axes.size(); ++a) {
        values[campaign.axes[a].name] = campaign.axes[a].values[cell.values[a]].name;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return {{"index", cell.index},
            {"name", cell.name},
            {"values", values},
            {"seed", cell.seed},
            {"expect", want.ToJson()},
            {"outcome", failures.empty() ? "passed" : "failed"},
            {"failures", failures},
            {"result", result},
            {"second_result", secondResult},
            {"instrument_seconds", final.value("seconds", 0.0)},
            {"wall_seconds", wall},
            {"journal", folder + "/journal.jsonl"},
            {"pictures", pictures},
            {"log", folder + "/instrument.log"}};
}

} // namespace rehearse
