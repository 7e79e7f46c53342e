// instrument --root DIR init | run "CE PATH" [ARGS...] | reset | journal | summary
// `run` ends with the host exit status of the last program the operator started: its exit
// code up to 255, 255 for any code above (the journal and the summary lines have the whole
// code), 128 + the signal when a signal ended it.
#include "host/unique_fd.h"
#include "instrument/config.h"
#include "instrument/journal.h"
#include "instrument/journal_summary.h"
#include "instrument/proto.h"
#include "server.h"
#include "start_errors.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {

const char* kUsage = "usage: instrument --root DIR init [--force]\n"
                     "       instrument --root DIR run \"CE PATH\" [ARGS...]\n"
                     "       instrument --root DIR reset\n"
                     "       instrument --root DIR journal [--kind KIND]\n"
                     "       instrument --root DIR summary\n";

int Fail(const std::string& message) {
    std::fprintf(stderr, "instrument: %s\n", message.c_str());
    return 2;
}

const char* kFolders[] = {"ROMDisk", "ROMDisk2", "Storage Card", "Windows", "Temp", ".instrument"};

int Init(const std::filesystem::path& root, bool force) {
    std::filesystem::path config = root / ".instrument" / "instrument.toml";
    std::error_code ec;
    if (std::filesystem::exists(config, ec) && !force) {
        return Fail(root.string() +
                    " is an instrument already (--force writes a new configuration)");
    }
    for (const char* folder : kFolders) {
        std::filesystem::create_directories(root / folder, ec);
        if (ec) {
            return Fail("cannot create " + (root / folder).string() + ": " + ec.message());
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
    std::filesystem::rename(temp, config, ec);
    if (ec) {
        return Fail("cannot write " + config.string() + ": " + ec.message());
    }
    std::printf("instrument: initialised %s\n", root.c_str());
    return 0;
}

std::string JoinArguments(int argc, char** argv, int first) {
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (i > first) {
            line += ' ';
        }
        line += argv[i];
    }
    return line;
}

int Run(const std::filesystem::path& root, const std::string& cePath, const std::string& line) {
    std::filesystem::path state = root / ".instrument";
    std::string error;
    auto config = instrument::LoadConfig(state / "instrument.toml", error);
    if (!config) {
        return Fail(error + " (is " + root.string() +
                    " an instrument? 'instrument --root DIR init' makes one)");
    }
    // An instrument that is running already takes the program over.
    host::UniqueFd fd(instrument::ConnectToInstrument(state));
    if (fd) {
        instrument::Json reply;
        bool ok = instrument::SendMessage(fd.Get(),
                                          {{"op", "run"}, {"module", cePath}, {"cmdline", line}}) &&
                  instrument::ReceiveMessage(fd.Get(), reply);
        if (!ok || !reply.value("ok", false)) {
            fd.Reset();
            return Fail(ok ? instrument::CannotStartText(cePath, reply.value("error", 0u))
                           : "the running instrument did not answer");
        }
        ok = instrument::SendMessage(fd.Get(), {{"op", "wait_idle"}}) &&
             instrument::ReceiveMessage(fd.Get(), reply);
        fd.Reset();
        return ok ? reply.value("last_exit_status", 0) : 2;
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

// The journal's readers skip the lines that are no well-formed entries, and say so.
void ReportDamaged(std::size_t damaged) {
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
    bool ok = fd && instrument::SendMessage(fd.Get(), {{"op", "reset"}}) &&
              instrument::ReceiveMessage(fd.Get(), reply) && reply.value("ok", false);
    if (!ok) {
        std::fprintf(stderr, "instrument: no instrument is running on %s (nothing to reset)\n",
                     root.c_str());
        return 1;
    }
    std::printf("instrument: reset %s\n", root.c_str());
    return 0;
}

int Journal(const std::filesystem::path& root, const std::string& kind) {
    std::filesystem::path file = root / ".instrument" / "journal.jsonl";
    if (!std::filesystem::exists(root / ".instrument")) {
        return Fail(root.string() + " is not an instrument");
    }
    std::size_t damaged = 0;
    for (const auto& entry : instrument::ReadJournal(file, &damaged)) {
        if (kind.empty() || entry.value("kind", "") == kind) {
            std::cout << entry.dump() << '\n';
        }
    }
    ReportDamaged(damaged);
    return 0;
}

// Prints what the journal tells of the launcher runs; exit 0 only when the last result
// shown was "SUCCESS".
int Summary(const std::filesystem::path& root) {
    if (!std::filesystem::exists(root / ".instrument")) {
        return Fail(root.string() + " is not an instrument");
    }
    std::size_t damaged = 0;
    const bool running =
        host::UniqueFd(instrument::ConnectToInstrument(root / ".instrument")).Get() >= 0;
    instrument::JournalSummary summary = instrument::SummariseJournal(
        instrument::ReadJournal(root / ".instrument" / "journal.jsonl", &damaged), running);
    ReportDamaged(damaged);
    std::fputs(instrument::FormatSummary(summary).c_str(), stdout);
    return summary.result == "SUCCESS" ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path root;
    int i = 1;
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[i + 1];
            i += 2;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (root.empty() || i >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (!ec) {
        root = absolute.lexically_normal();
    }
    std::string command = argv[i];
    if (command == "init") {
        bool force = i + 1 < argc && std::strcmp(argv[i + 1], "--force") == 0;
        return Init(root, force);
    }
    if (command == "run" && i + 1 < argc) {
        std::filesystem::path canonical = std::filesystem::canonical(root, ec);
        if (ec) {
            return Fail("cannot use " + root.string() + ": " + ec.message());
        }
        return Run(canonical, argv[i + 1], JoinArguments(argc, argv, i + 2));
    }
    if (command == "reset" && i + 1 == argc) {
        return Reset(root);
    }
    if (command == "journal") {
        std::string kind;
        if (i + 2 < argc && std::strcmp(argv[i + 1], "--kind") == 0) {
            kind = argv[i + 2];
        }
        return Journal(root, kind);
    }
    if (command == "summary") {
        return Summary(root);
    }
    std::fputs(kUsage, stderr);
    return 2;
}
