// instrument --root DIR init | run "CE PATH" [ARGS...] | boot | reset | power-cut | journal |
// summary
// `run` ends with the host exit status of the last program the operator started: its exit
// code up to 255, 255 for any code above (the journal and the summary lines have the whole
// code), 128 + the signal when a signal ended it. The other commands exit with 0 when done, 1
// when they failed, and every command with 2 for a command line it does not take.
#include "device_root.h"
#include "host/command_line.h"
#include "host/replace_file.h"
#include "host/unique_fd.h"
#include "instrument/link/config.h"
#include "instrument/link/journal.h"
#include "instrument/link/proto.h"
#include "instrument/link/requests.h"
#include "instrument/link/write_cache.h"
#include "instrument/server/journal_summary.h"
#include "server.h"
#include "start_errors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <span>

namespace {

using host_tools::Option;
using host_tools::UsageError;

const char* kUsage =
    "usage: instrument --root DIR init [--force]\n"
    "       instrument --root DIR run [--clock real|skip-idle] \"CE PATH\" [ARGS...]\n"
    "       instrument --root DIR boot\n"
    "       instrument --root DIR reset\n"
    "       instrument --root DIR power-cut\n"
    "       instrument --root DIR journal [--kind KIND]\n"
    "       instrument --root DIR summary [--json]\n"
    "       instrument --help\n"
    "\n"
    "  init     a new device root with a healthy default configuration and the system\n"
    "           programs, in a new or empty folder (--force: a new configuration for a root\n"
    "           the instrument made)\n"
    "  run      boots the instrument if needed, starts the program with ARGS as its command\n"
    "           line and supervises it until every program has ended; exits with the status\n"
    "           of the last program the operator started; --clock sets the configuration's\n"
    "           [clock] mode for this run\n"
    "  boot     powers the instrument on after a power loss (a cold boot) without starting a\n"
    "           program\n"
    "  reset    the reset button of a running instrument\n"
    "  power-cut cuts the power now: every program ends, what the volumes' write cache held\n"
    "           is lost ([power] model), and the next boot is a cold one\n"
    "  journal  what the outside world saw, one JSON object a line; --kind keeps one kind\n"
    "  summary  launcher runs, restarts, time and result of the journal; exit 0 for SUCCESS\n"
    "Exit status otherwise: 0 done, 1 failed, 2 a command line it does not take.\n";

// Returns the exit status as well as printing, so a caller can leave with `return Fail(...)`.
int Fail(const std::string& message) {
    std::fprintf(stderr, "instrument: %s\n", message.c_str());
    return host_tools::kExitFailure;
}

// A new device root only in a new or empty folder; --force again only in one the instrument
// made. A folder that is refused is left as it was.
int Init(const std::filesystem::path& root, bool force) {
    std::filesystem::path config = root / ".instrument" / "instrument.toml";
    std::error_code ec;
    const bool exists = std::filesystem::exists(root, ec);
    if (exists && !std::filesystem::is_directory(root, ec)) {
        return Fail(root.string() + " is not a folder");
    }
    const bool ours = exists && instrument::IsInstrumentRoot(root);
    if (ours && !force) {
        return Fail(root.string() +
                    " is an instrument already (--force writes a new configuration)");
    }
    const bool empty = !exists || std::filesystem::is_empty(root, ec);
    if (ec) {
        return Fail("cannot read " + root.string() + ": " + ec.message());
    }
    if (!ours && !empty) {
        return Fail(
            root.string() + " is not empty and is not an instrument root: init makes an " +
            "instrument only in a new or empty folder" +
            (force ? ", and --force re-initialises only a folder the instrument made" : ""));
    }
    // The system programs come from beside this program; one that is missing refuses the init
    // before anything is made.
    const std::filesystem::path programs =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (const auto& program : instrument::kSystemPrograms) {
        if (!std::filesystem::is_regular_file(programs / program.built, ec)) {
            return Fail("cannot install " + std::string(program.path) + ": no " +
                        (programs / program.built).string());
        }
    }
    for (const char* folder : instrument::kRootFolders) {
        std::filesystem::create_directories(root / folder, ec);
        if (ec) {
            return Fail("cannot create " + (root / folder).string() + ": " + ec.message());
        }
    }
    // A root that is re-initialised keeps a system program it has (a test's stand-in, say).
    for (const auto& program : instrument::kSystemPrograms) {
        const std::filesystem::path target = root / program.path;
        if (!std::filesystem::exists(target, ec) &&
            !std::filesystem::copy_file(programs / program.built, target, ec)) {
            return Fail("cannot install " + target.string() + ": " + ec.message());
        }
    }
    std::filesystem::path temp = config;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << instrument::DefaultConfigText();
        if (!out) {
            return Fail("cannot write " + temp.string());
        }
    }
    ec = host::ReplaceFile(temp, config);
    if (ec) {
        return Fail("cannot write " + config.string() + ": " + ec.message());
    }
    std::string error;
    if (!instrument::WriteRootMarker(root, error)) {
        return Fail(error);
    }
    std::printf("instrument: initialised %s\n", root.c_str());
    return 0;
}

int Run(const std::filesystem::path& root, const std::string& cePath, const std::string& line,
        const std::optional<std::string>& clockMode) {
    std::filesystem::path state = root / ".instrument";
    std::string error;
    auto config = instrument::LoadConfig(state / "instrument.toml", error);
    if (!config) {
        return Fail(error + " (is " + root.string() +
                    " an instrument? 'instrument --root DIR init' makes one)");
    }
    if (clockMode) {
        config->clockMode = *clockMode;
    }
    // An instrument that is running already takes the program over.
    host::UniqueFd fd(instrument::ConnectToInstrument(state));
    if (fd) {
        instrument::Json reply;
        namespace request = instrument::request;
        bool ok = instrument::SendMessage(fd.Get(), {{request::kOp, request::Run::kName},
                                                     {request::Run::kModule, cePath},
                                                     {request::Run::kCommandLine, line}}) &&
                  instrument::ReceiveMessage(fd.Get(), reply);
        if (!ok || !reply.value(request::kOk, false)) {
            fd.Reset();
            return Fail(ok ? instrument::CannotStartText(cePath, reply.value(request::kError, 0u))
                           : "the running instrument did not answer");
        }
        ok = instrument::SendMessage(fd.Get(), {{request::kOp, request::WaitIdle::kName}}) &&
             instrument::ReceiveMessage(fd.Get(), reply);
        fd.Reset();
        return ok ? reply.value(request::WaitIdle::kLastExitStatus, 0) : 2;
    }

    auto started = std::chrono::steady_clock::now();
    int exitStatus = 0;
    instrument::Server::Summary summary;
    {
        instrument::Server server(root, *config);
        if (!server.Start(error)) {
            return Fail(error);
        }
        std::uint32_t startError = 0;
        if (server.StartProgram(cePath, line, 0, &startError) == 0) {
            return Fail(instrument::CannotStartText(cePath, startError));
        }
        server.RunUntilIdle();
        summary = server.Results();
        exitStatus = summary.lastExitStatus;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The summary goes to stderr: the programs' own output keeps stdout.
    std::fprintf(stderr, "instrument: %d program%s run, %d restart%s, %.1f s\n",
                 summary.programsStarted, summary.programsStarted == 1 ? "" : "s", summary.restarts,
                 summary.restarts == 1 ? "" : "s", seconds);
    for (const auto& p : summary.programs) {
        std::string end = "exit " + std::to_string(p.exitCode);
        if (p.signal) {
            end = p.killedByReset ? "ended by reset"
                                  : end + " (signal " + std::to_string(*p.signal) + ")";
        }
        std::fprintf(stderr, "  %-45s %-30s %s\n", p.cePath.c_str(), p.commandLine.c_str(),
                     end.c_str());
    }
    return exitStatus;
}

// The power switch: the instrument comes on after a power loss, a cold boot (\Temp empty, the
// temporaries of cut copies gone, no kernel object or loaded driver left), journalled as its
// boot, and goes off again; no program is started. Exit 0 once booted, 1 when the root is no
// instrument or an instrument runs on it.
int Boot(const std::filesystem::path& root) {
    std::string error;
    auto config = instrument::LoadConfig(root / ".instrument" / "instrument.toml", error);
    if (!config) {
        return Fail(error + " (is " + root.string() +
                    " an instrument? 'instrument --root DIR init' makes one)");
    }
    {
        instrument::Server server(root, *config);
        if (!server.Start(error, true)) {
            return Fail(error);
        }
        server.RunUntilIdle();
    }
    std::printf("instrument: booted %s (a cold boot after a power loss)\n", root.c_str());
    return 0;
}

// The journal's readers skip the lines that are no well-formed entries, and say so.
void ReportDamaged(std::size_t damaged) {
    // Goes to stderr so that the JSON on stdout stays readable by other programs.
    if (damaged > 0) {
        std::fprintf(stderr, "journal: %zu damaged line%s skipped\n", damaged,
                     damaged == 1 ? "" : "s");
    }
}

// The reset button of a running instrument: ends every program, empties \Temp and starts the
// registered relaunch, journalled as a restart by the operator. Exit 0 once the reset is
// done, 1 when no instrument runs on the root.
int Reset(const std::filesystem::path& root) {
    std::filesystem::path state = root / ".instrument";
    if (!std::filesystem::exists(state)) {
        return Fail(root.string() + " is not an instrument");
    }
    host::UniqueFd fd(instrument::ConnectToInstrument(state));
    instrument::Json reply;
    namespace request = instrument::request;
    bool ok = fd && instrument::SendMessage(fd.Get(), {{request::kOp, request::Reset::kName}}) &&
              instrument::ReceiveMessage(fd.Get(), reply) && reply.value(request::kOk, false);
    if (!ok) {
        std::fprintf(stderr, "instrument: no instrument is running on %s (nothing to reset)\n",
                     root.c_str());
        return 1;
    }
    std::printf("instrument: reset %s\n", root.c_str());
    return 0;
}

// Cuts the power now. A running instrument ends its programs and loses the write cache; on an
// instrument that is off, the cache its last run left is lost here. Exit 0 once it is done.
int PowerCut(const std::filesystem::path& root) {
    const std::filesystem::path state = root / ".instrument";
    std::string error;
    auto config = instrument::LoadConfig(state / "instrument.toml", error);
    if (!config) {
        return Fail(error + " (is " + root.string() + " an instrument?)");
    }
    host::UniqueFd fd(instrument::ConnectToInstrument(state));
    if (fd) {
        instrument::Json reply;
        namespace request = instrument::request;
        const bool ok =
            instrument::SendMessage(fd.Get(), {{request::kOp, request::PowerCut::kName}}) &&
            instrument::ReceiveMessage(fd.Get(), reply) && reply.value(request::kOk, false);
        if (!ok) {
            return Fail("the running instrument did not cut its power");
        }
    } else {
        const instrument::power::CutReport report =
            instrument::power::ApplyPowerCut(root, state, config->power.torn, config->power.seed);
        instrument::JournalWriter journal(state / "journal.jsonl");
        journal.Write({{"kind", "power_cut"}, {"by", "operator"}});
        journal.Write({{"kind", "power_lost"},
                       {"files_restored", report.filesRestored},
                       {"names_undone", report.namesUndone},
                       {"torn", report.torn}});
    }
    std::printf("instrument: power cut on %s\n", root.c_str());
    return 0;
}

std::string KnownKinds() {
    std::string list;
    // The separator goes before every kind but the first, giving "a, b, c".
    for (const char* kind : instrument::kJournalKinds) {
        list += (list.empty() ? "" : ", ") + std::string(kind);
    }
    return list;
}

int Journal(const std::filesystem::path& root, const std::optional<std::string>& kind) {
    std::filesystem::path file = root / ".instrument" / "journal.jsonl";
    // Tests the state folder and not the journal file, so a root that has been set up but not run
    // yet is not refused here.
    if (!std::filesystem::exists(root / ".instrument")) {
        return Fail(root.string() + " is not an instrument");
    }
    std::size_t damaged = 0;
    const std::vector<instrument::Json> entries = instrument::ReadJournal(file, &damaged);
    ReportDamaged(damaged);
    if (kind) {
        // A kind is known when the instrument writes it, or when this journal has it (a driver
        // may journal kinds of its own).
        const bool known =
            std::any_of(std::begin(instrument::kJournalKinds), std::end(instrument::kJournalKinds),
                        [&](const char* k) { return *kind == k; }) ||
            std::any_of(entries.begin(), entries.end(),
                        [&](const instrument::Json& e) { return e.value("kind", "") == *kind; });
        // A mistyped kind ends as a usage error instead of as empty output. A known kind with no
        // entries prints nothing and exits with 0.
        if (!known) {
            throw UsageError{"unknown journal kind '" + *kind + "'; the kinds are " + KnownKinds()};
        }
    }
    for (const auto& entry : entries) {
        if (!kind || entry.value("kind", "") == *kind) {
            std::cout << entry.dump() << '\n';
        }
    }
    return 0;
}

// Prints what the journal tells of the launcher runs, as text or as one JSON object; exit 0
// only when the last result shown was "SUCCESS".
int Summary(const std::filesystem::path& root, bool json) {
    if (!std::filesystem::exists(root / ".instrument")) {
        return Fail(root.string() + " is not an instrument");
    }
    std::size_t damaged = 0;
    // The connection is a mere probe: the temporary closes it at the end of this statement. It is
    // made before the journal is read, so an instrument that ends in between still counts as
    // running.
    const bool running =
        host::UniqueFd(instrument::ConnectToInstrument(root / ".instrument")).Get() >= 0;
    // ReadJournal fills the damaged count while the arguments are evaluated, so the report has to
    // follow this call.
    instrument::JournalSummary summary = instrument::SummariseJournal(
        instrument::ReadJournal(root / ".instrument" / "journal.jsonl", &damaged), running);
    ReportDamaged(damaged);
    if (json) {
        std::cout << instrument::SummaryJson(summary).dump(2) << '\n';
    } else {
        std::fputs(instrument::FormatSummary(summary).c_str(), stdout);
    }
    // The status follows the result alone and is the same for text and JSON.
    return summary.result == "SUCCESS" ? 0 : 1;
}

int Main(std::span<char* const> words) {
    // --root and --help before the command; the command's own options after it.
    static constexpr std::array<Option, 1> kGlobal = {{{"--root", true}}};
    std::size_t first = 0;
    while (first < words.size() && words[first][0] == '-') {
        first +=
            std::strchr(words[first], '=') == nullptr && std::strcmp(words[first], "--root") == 0
                ? 2
                : 1;
    }
    first = std::min(first, words.size());
    host_tools::ParsedArguments global = host_tools::ParseArguments(words.first(first), kGlobal);
    if (global.help) {
        return std::fputs(kUsage, stdout), 0;
    }
    if (first == words.size()) {
        throw UsageError{"needs a command: init, run, boot, reset, power-cut, journal or summary"};
    }
    const std::string command = words[first];
    const std::span<char* const> rest = words.subspan(first + 1);
    struct Command {
        const char* name;
        std::vector<Option> options;
        std::size_t least, most;
        const char* operands;
    };
    static const Command kCommands[] = {
        {"init", {{"--force"}}, 0, 0, ""},
        {"run", {{"--clock", true}}, 1, SIZE_MAX, "\"CE PATH\""},
        {"boot", {}, 0, 0, ""},
        {"reset", {}, 0, 0, ""},
        {"power-cut", {}, 0, 0, ""},
        {"journal", {{"--kind", true}}, 0, 0, ""},
        {"summary", {{"--json"}}, 0, 0, ""},
    };
    const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& k) { return command == k.name; });
    if (c == std::end(kCommands)) {
        throw UsageError{"unknown command '" + command + "'"};
    }
    // The words after run's CE PATH are the program's command line, whatever they look like.
    std::vector<Option> options = c->options;
    options.push_back({"--root", true});
    host_tools::ParsedArguments args =
        host_tools::ParseArguments(rest, options, command == "run" ? 1 : SIZE_MAX);
    if (args.help) {
        return std::fputs(kUsage, stdout), 0;
    }
    host_tools::ExpectOperands(args, c->least, c->most, command, c->operands);
    if (global.Has("--root") && args.Has("--root")) {
        throw UsageError{"--root is given twice"};
    }
    std::filesystem::path root = global.Value("--root").value_or(args.Value("--root").value_or(""));
    if (root.empty()) {
        throw UsageError{command + " needs --root DIR"};
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (!ec) {
        root = absolute.lexically_normal();
    }
    if (command == "init") {
        return Init(root, args.Has("--force"));
    }
    if (command == "run") {
        std::filesystem::path canonical = std::filesystem::canonical(root, ec);
        if (ec) {
            return Fail("cannot use " + root.string() + ": " + ec.message());
        }
        std::string line;
        for (std::size_t i = 1; i < args.operands.size(); ++i) {
            line += (i > 1 ? " " : "") + args.operands[i];
        }
        std::optional<std::string> clock = args.Value("--clock");
        if (clock && *clock != "real" && *clock != "skip-idle") {
            throw UsageError{"--clock takes real or skip-idle, not '" + *clock + "'"};
        }
        return Run(canonical, args.operands[0], line, clock);
    }
    if (command == "boot") {
        std::filesystem::path canonical = std::filesystem::canonical(root, ec);
        if (ec) {
            return Fail("cannot use " + root.string() + ": " + ec.message());
        }
        return Boot(canonical);
    }
    if (command == "reset") {
        return Reset(root);
    }
    if (command == "power-cut") {
        return PowerCut(root);
    }
    if (command == "journal") {
        return Journal(root, args.Value("--kind"));
    }
    return Summary(root, args.Has("--json"));
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Leaves out argv[0], so Main's first word is the first argument.
        return Main(std::span<char* const>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        return host_tools::ReportUsageError("instrument", e);
    }
}
