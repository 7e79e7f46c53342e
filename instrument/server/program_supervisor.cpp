#include "program_supervisor.h"

#include "instrument/link/cepath.h"
#include "instrument/link/kernel_objects_reap.h"
#include "package_gate.h"
#include "wire/error_codes.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace instrument {
namespace {

// Variables of the host environment that programs keep (display, terminal, sanitizers).
bool KeepVariable(const char* entry) {
    static const char* keep[] = {"PATH=",
                                 "HOME=",
                                 "TERM=",
                                 "LANG=",
                                 "LC_ALL=",
                                 "DISPLAY=",
                                 "WAYLAND_DISPLAY=",
                                 "XDG_RUNTIME_DIR=",
                                 "XAUTHORITY=",
                                 "QT_QPA_PLATFORM=",
                                 "ASAN_OPTIONS=",
                                 "UBSAN_OPTIONS=",
                                 "TSAN_OPTIONS=",
                                 "LSAN_OPTIONS=",
                                 "INSTRUMENT_FRONTEND=",
                                 "INSTRUMENT_WINDOW_MODULE=",
                                 "TMPDIR="};
    for (const char* prefix : keep) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

// The exit code that waiters see for a program that has ended: the TerminateProcess code, else
// for a program a signal ended the abnormal-end code, else the code it reported as it ended,
// unless the host's 8-bit status says that it ended with another one after all (a handler that
// ran on the way out chose another), else that status.
std::uint32_t ExitCodeOf(const ProgramRecord& record, bool exited, int status) {
    if (record.terminateCode) {
        return *record.terminateCode;
    }
    if (!exited) {
        return ce_reap::kAbnormalEndExitCode;
    }
    auto hostStatus = static_cast<std::uint32_t>(status);
    if (record.reportedCode && (*record.reportedCode & 0xFFu) == hostStatus) {
        return *record.reportedCode;
    }
    return hostStatus;
}

// The record of the programs started and not yet reaped: STATEDIR/programs/PID holds the start
// time of the process (field 22 of /proc/PID/stat), so that a pid reused by another process
// is told apart.
constexpr const char* kProgramRecordFolder = "programs";

// The start time of a running process, empty when there is none (ended, or a zombie).
std::string StartTimeOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // Through the stream, not its buffer: a process that ends between the open and the read
    // makes the read fail (ESRCH), which the buffer throws and the stream only records.
    std::string text;
    std::getline(in, text, '\0');
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // After the name come the state (field 3) ... the start time (field 22).
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && field == "Z") {
            return {};
        }
        if (i == 22) {
            return field;
        }
    }
    return {};
}

void RecordProgram(const std::filesystem::path& stateDir, int pid) {
    std::error_code ec;
    const std::filesystem::path folder = stateDir / kProgramRecordFolder;
    std::filesystem::create_directories(folder, ec);
    std::ofstream(folder / std::to_string(pid), std::ios::trunc) << StartTimeOf(pid) << '\n';
}

void ForgetProgram(const std::filesystem::path& stateDir, int pid) {
    std::error_code ec;
    std::filesystem::remove(stateDir / kProgramRecordFolder / std::to_string(pid), ec);
}

// Starts the program from the calling thread and executes it; the child gets the parent-death
// signal SIGKILL, so that no program outlives the instrument. Returns the pid, or 0 with
// *err set to the errno of the failed fork or exec (a child whose exec failed has ended
// with 127 and is reaped as any other process). The child shares the instrument's memory until
// its exec (vfork): the instrument's page tables are not copied for each program, and the
// calling thread waits for the exec anyway.
pid_t ForkProgram(const char* path, char* const argv[], char* const envp[], int* err) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *err = errno;
        return 0;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::vfork();
    if (pid < 0) {
        *err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return 0;
    }
    if (pid == 0) {
        // Only async-signal-safe calls that change no memory of the instrument from here on.
        ::close(report[0]);
        // The instrument's threads block SIGPIPE; the program starts with it as a process does.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            _exit(127); // the instrument ended before the signal was set
        }
        ::execve(path, argv, envp);
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        *err = e;
        return 0;
    }
    return pid;
}

} // namespace

int EndProgramsOfEarlierRun(const std::filesystem::path& stateDir) {
    const std::filesystem::path folder = stateDir / kProgramRecordFolder;
    std::error_code ec;
    std::vector<int> ended;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        try {
            std::size_t used = 0;
            pid = std::stoi(name, &used);
            if (used != name.size()) {
                pid = 0;
            }
        } catch (const std::exception&) {
            pid = 0;
        }
        std::string recorded;
        std::ifstream(entry.path()) >> recorded;
        if (pid > 0 && !recorded.empty() && StartTimeOf(pid) == recorded &&
            ::kill(pid, SIGKILL) == 0) {
            ended.push_back(pid);
        }
    }
    // Killed, they leave the process table when their new parent reaps them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int pid : ended) {
        while (!StartTimeOf(pid).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::filesystem::remove_all(folder, ec);
    return static_cast<int>(ended.size());
}

int HostExitStatus(const ProgramRecord& record) {
    if (record.signal && !record.terminateCode) {
        return 128 + *record.signal;
    }
    return record.exitCode > 255 ? 255 : static_cast<int>(record.exitCode);
}

ProgramSupervisor::ProgramSupervisor(std::filesystem::path root, std::filesystem::path stateDir,
                                     JournalWriter& journal, RunState& state, bool checkPrograms)
    : root_(std::move(root)), stateDir_(std::move(stateDir)), checkPrograms_(checkPrograms),
      journal_(journal), state_(state) {}

void ProgramSupervisor::StartReaper() {
    spawner_ = std::thread([this] { SpawnLoop(); });
    reaper_ = std::thread([this] { ReapLoop(); });
}

void ProgramSupervisor::JoinReaper() {
    if (reaper_.joinable()) {
        reaper_.join();
    }
    // No program runs any more: the spawning thread may end.
    {
        std::lock_guard guard(spawnLock_);
        spawnQuit_ = true;
    }
    spawnChanged_.notify_all();
    if (spawner_.joinable()) {
        spawner_.join();
    }
}

void ProgramSupervisor::SpawnLoop() {
    std::unique_lock guard(spawnLock_);
    for (;;) {
        spawnChanged_.wait(guard, [this] { return spawnQuit_ || spawnJob_ != nullptr; });
        if (spawnJob_ == nullptr) {
            return;
        }
        (*spawnJob_)();
        spawnJob_ = nullptr;
        spawnDone_ = true;
        spawnChanged_.notify_all();
    }
}

void ProgramSupervisor::OnSpawnThread(const std::function<void()>& fn) {
    std::unique_lock guard(spawnLock_);
    if (!spawner_.joinable() || spawnQuit_) {
        fn(); // not serving (yet): the caller's thread forks
        return;
    }
    spawnDone_ = false;
    spawnJob_ = &fn;
    spawnChanged_.notify_all();
    spawnChanged_.wait(guard, [this] { return spawnDone_; });
}

int ProgramSupervisor::StartProgram(const std::string& cePath, const std::string& commandLine,
                                    int owner, std::uint32_t* error) {
    std::filesystem::path host;
    std::uint32_t resolveError = 0;
    std::u16string wide;
    if (!Utf8ToUtf16(cePath, wide)) {
        *error = ERROR_INVALID_NAME; // no text: nothing the journal could name
        return 0;
    }
    // A program that cannot be started is journalled with its path and the error, whatever
    // the reason.
    auto failed = [&](std::uint32_t code) {
        *error = code;
        journal_.Write({{"kind", "program_start_failed"},
                        {"path", cePath},
                        {"command_line", commandLine},
                        {"last_error", code}});
        return 0;
    };
    if (!ResolveCePath(root_, wide, false, host, resolveError)) {
        return failed(resolveError);
    }
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) {
        return failed(ERROR_FILE_NOT_FOUND);
    }
    if (S_ISDIR(st.st_mode)) {
        return failed(ERROR_ACCESS_DENIED);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(ERROR_BAD_EXE_FORMAT);
    }
    std::string module;
    Utf16ToUtf8(HostToCePath(root_, host), module);
    // Where signatures are demanded, a file that carries a package starts only when signed.
    if (const std::optional<std::string> refusal =
            checkPrograms_ ? StartRefusal(root_, host) : std::nullopt) {
        *error = ERROR_INVALID_IMAGE_HASH;
        journal_.Write({{"kind", "start_refused"},
                        {"path", module},
                        {"command_line", commandLine},
                        {"owner", owner},
                        {"reason", *refusal}});
        std::fprintf(stderr, "instrument: refused to start '%s': %s\n", module.c_str(),
                     refusal->c_str());
        return 0;
    }
    // The instrument's file system has no execute permission; any file may be started.
    if ((st.st_mode & S_IXUSR) == 0) {
        chmod(host.c_str(), (st.st_mode & 07777) | S_IXUSR);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (KeepVariable(*e)) {
            env.emplace_back(*e);
        }
    }
    env.push_back("INSTRUMENT_ROOT=" + root_.string());
    env.push_back("INSTRUMENT_MODULE=" + module);
    env.push_back("INSTRUMENT_CMDLINE=" + commandLine);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string hostPath = host.string();
    char* argv[] = {hostPath.data(), nullptr};

    std::lock_guard guard(state_.lock);
    if (state_.stopping) {
        *error = ERROR_GEN_FAILURE;
        return 0;
    }
    pid_t pid = 0;
    int rc = 0;
    OnSpawnThread([&] { pid = ForkProgram(hostPath.c_str(), argv, envp.data(), &rc); });
    if (pid == 0) {
        *error = rc == ENOEXEC   ? ERROR_BAD_EXE_FORMAT
                 : rc == ENOENT  ? ERROR_FILE_NOT_FOUND
                 : rc == EACCES  ? ERROR_ACCESS_DENIED
                 : rc == ETXTBSY ? ERROR_SHARING_VIOLATION
                                 : ERROR_GEN_FAILURE;
        journal_.Write({{"kind", "program_start_failed"},
                        {"path", module},
                        {"command_line", commandLine},
                        {"last_error", *error}});
        return 0;
    }
    ce_reap::ProcessStarted(stateDir_, pid, owner);
    RecordProgram(stateDir_, pid);
    ProgramRecord record;
    record.pid = pid;
    record.cePath = module;
    record.commandLine = commandLine;
    record.owner = owner;
    programs_[pid] = record;
    order_.push_back(pid);
    if (owner == 0) {
        lastTopLevelPid_ = pid;
    }
    journal_.Write({{"kind", "program_start"},
                    {"pid", pid},
                    {"path", module},
                    {"command_line", commandLine},
                    {"owner", owner}});
    state_.changed.notify_all();
    return pid;
}

bool ProgramSupervisor::AnyRunningLocked() const {
    for (const auto& [pid, record] : programs_) {
        if (record.running) {
            return true;
        }
    }
    return false;
}

void ProgramSupervisor::ReapLoop() {
    for (;;) {
        siginfo_t info{};
        int rc = waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
        if (rc != 0) {
            if (errno == EINTR) {
                continue;
            }
            // No children: wait until a program is started or the instrument stops.
            std::unique_lock guard(state_.lock);
            state_.changed.wait(guard, [this] { return state_.stopping || AnyRunningLocked(); });
            if (state_.stopping && !AnyRunningLocked()) {
                return;
            }
            continue;
        }
        int pid = info.si_pid;
        {
            std::lock_guard guard(state_.lock);
            auto it = programs_.find(pid);
            if (it != programs_.end()) {
                ProgramRecord& record = it->second;
                record.running = false;
                if (info.si_code != CLD_EXITED) {
                    record.signal = info.si_status;
                }
                record.exitCode = ExitCodeOf(record, info.si_code == CLD_EXITED, info.si_status);
                Json entry = {{"kind", "program_exit"},
                              {"pid", pid},
                              {"path", record.cePath},
                              {"exit_code", record.exitCode}};
                if (record.signal) {
                    entry["signal"] = *record.signal;
                }
                journal_.Write(std::move(entry));
                ce_reap::ProcessExited(stateDir_, pid, record.exitCode);
                ForgetProgram(stateDir_, pid);
            }
            ce_reap::ReapProcess(stateDir_, pid);
            waitpid(pid, nullptr, WNOHANG);
        }
        state_.changed.notify_all();
    }
}

void ProgramSupervisor::ProgramEnding(int pid, std::uint32_t exitCode) {
    std::lock_guard guard(state_.lock);
    auto it = programs_.find(pid);
    if (it != programs_.end() && it->second.running) {
        it->second.reportedCode = exitCode;
    }
}

bool ProgramSupervisor::TerminateProgram(int pid, std::uint32_t exitCode) {
    std::lock_guard guard(state_.lock);
    auto it = programs_.find(pid);
    if (pid <= 0 || it == programs_.end() || !it->second.running) {
        return false;
    }
    it->second.terminateCode = exitCode;
    journal_.Write({{"kind", "program_terminate"}, {"pid", pid}, {"exit_code", exitCode}});
    kill(pid, SIGKILL);
    return true;
}

bool ProgramSupervisor::Started(int pid) {
    std::lock_guard guard(state_.lock);
    return programs_.count(pid) != 0;
}

void ProgramSupervisor::KillAllLocked() {
    for (auto& [pid, record] : programs_) {
        if (record.running) {
            record.killedByReset = true;
            kill(pid, SIGKILL);
        }
    }
}

int ProgramSupervisor::LastExitStatusLocked() const {
    auto it = programs_.find(lastTopLevelPid_);
    return lastTopLevelPid_ != 0 && it != programs_.end() ? HostExitStatus(it->second) : 0;
}

std::vector<ProgramRecord> ProgramSupervisor::ProgramsLocked() const {
    std::vector<ProgramRecord> programs;
    for (int pid : order_) {
        programs.push_back(programs_.at(pid));
    }
    return programs;
}

} // namespace instrument
