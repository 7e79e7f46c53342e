#include "server.h"

#include "instrument/cepath.h"
#include "instrument/registry_store.h"
#include "kernel_objects_reap.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace instrument {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorDeviceInUse = 2404;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorBadExeFormat = 193;

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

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
                                 "TMPDIR="};
    for (const char* prefix : keep) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

Server::Server(std::filesystem::path root, Config config)
    : root_(std::move(root)), stateDir_(root_ / ".instrument"), config_(std::move(config)),
      journal_(stateDir_ / "journal.jsonl") {}

Server::~Server() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (int fd : connectionFds_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    if (listenFd_ >= 0) {
        shutdown(listenFd_, SHUT_RDWR);
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    if (reapThread_.joinable()) {
        reapThread_.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        for (int fd : connectionFds_) {
            shutdown(fd, SHUT_RDWR);
        }
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    drivers_.clear();
    if (listenFd_ >= 0) {
        close(listenFd_);
        std::error_code ec;
        std::filesystem::remove(stateDir_ / kSocketName, ec);
    }
    if (lockFd_ >= 0) {
        close(lockFd_);
    }
}

bool Server::Start(std::string& error) {
    lockFd_ = open((stateDir_ / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        error = "cannot use " + stateDir_.string() + ": " + std::strerror(errno);
        return false;
    }
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        error = "another instrument is running on " + root_.string();
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(stateDir_ / kSocketName, ec);
    sockaddr_un addr;
    host::UniqueFd dirFd;
    if (!SocketAddress(stateDir_, addr, dirFd)) {
        error = "cannot address the socket in " + stateDir_.string();
        return false;
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = listenFd_ >= 0 &&
                 bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 listen(listenFd_, 64) == 0;
    int saved = errno;
    dirFd.Reset();
    if (!bound) {
        error = "cannot serve " + (stateDir_ / kSocketName).string() + ": " + std::strerror(saved);
        return false;
    }
    // Programs whose parent ended come back to the instrument, which reaps every program.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    {
        std::ifstream in(stateDir_ / "relaunch.json", std::ios::binary);
        Json record = Json::parse(in, nullptr, false);
        if (!record.is_discarded() && record.is_object() && record.contains("path")) {
            relaunch_ =
                RelaunchRegistration{record.value("path", ""), record.value("command_line", "")};
        }
    }
    ce_reap::ResetKernelObjects(stateDir_);
    drivers_["GIO1:"] = MakeGio1Driver(*this);
    journal_.Write({{"kind", "boot"}, {"platform_id", config_.platformId}});
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    reapThread_ = std::thread([this] { ReapLoop(); });
    return true;
}

void Server::AcceptLoop() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard guard(lock_);
        if (stopping_) {
            close(fd);
            return;
        }
        connectionFds_.push_back(fd);
        connectionThreads_.emplace_back([this, fd] { ServeConnection(fd); });
    }
}

void Server::ServeConnection(int fd) {
    int helloPid = 0;
    Json request;
    while (ReceiveMessage(fd, request)) {
        std::string op = request.value("op", "");
        Json reply = {{"ok", true}};
        if (op == "hello") {
            helloPid = request.value("pid", 0);
        } else if (op == "journal") {
            Json entry = request.value("entry", Json::object());
            if (!entry.is_object()) {
                entry = Json::object();
            }
            entry["pid"] = helloPid;
            journal_.Write(std::move(entry));
        } else if (op == "spawn" || op == "run") {
            std::uint32_t error = 0;
            int owner = op == "run" ? 0 : helloPid;
            int pid = StartProgram(request.value("module", ""), request.value("cmdline", ""), owner,
                                   &error);
            reply =
                pid > 0 ? Json{{"ok", true}, {"pid", pid}} : Json{{"ok", false}, {"error", error}};
        } else if (op == "terminate") {
            if (!TerminateProgram(request.value("pid", 0), request.value("exit_code", 0))) {
                reply = {{"ok", false}, {"error", 6}};
            }
        } else if (op == "wait_idle") {
            std::unique_lock guard(lock_);
            changed_.wait(guard,
                          [this] { return stopping_ || (!AnyRunning() && !RestartAhead()); });
            reply["last_exit_code"] = lastTopLevelPid_ != 0 && programs_.count(lastTopLevelPid_)
                                          ? programs_[lastTopLevelPid_].exitCode
                                          : 0;
        } else if (op == "activate_device") {
            reply = ActivateDevice(request, helloPid);
        } else if (op == "deactivate_device") {
            reply = DeactivateDevice(request, helloPid);
        } else if (op == "device_open") {
            ServeDevice(fd, request);
            break;
        } else {
            reply = {{"ok", false}, {"error", kErrorNotSupported}};
        }
        if (!SendMessage(fd, reply)) {
            break;
        }
    }
    if (helloPid > 0) {
        bool ours;
        {
            std::lock_guard guard(lock_);
            ours = programs_.count(helloPid) != 0;
        }
        // The reaper handles our own programs; others are gone when their connection ends.
        if (!ours) {
            ce_reap::ReapProcess(stateDir_, helloPid);
        }
    }
    std::lock_guard guard(lock_);
    std::erase(connectionFds_, fd);
    close(fd);
}

void Server::ServeDevice(int fd, const Json& openRequest) {
    std::string name = Upper(openRequest.value("name", ""));
    int pid = openRequest.value("pid", 0);
    std::uint32_t access = openRequest.value("access", 0u);
    std::uint32_t error = kErrorFileNotFound;
    std::unique_ptr<DeviceContext> context;
    {
        // Opened under the lock: a deactivation cannot remove the driver meanwhile. The
        // handle keeps what it needs of the driver alive by itself.
        std::lock_guard guard(lock_);
        auto it = drivers_.find(name);
        if (it != drivers_.end()) {
            context = it->second->Open(access, pid, &error);
        }
    }
    journal_.Write({{"kind", "device_open"},
                    {"device", name},
                    {"access", access},
                    {"pid", pid},
                    {"result", context != nullptr},
                    {"last_error", context ? 0u : error}});
    if (!context) {
        SendMessage(fd, {{"ok", false}, {"error", error}});
        return;
    }
    if (!SendMessage(fd, {{"ok", true}})) {
        return;
    }
    Json request;
    while (ReceiveMessage(fd, request)) {
        std::uint32_t code = request.value("code", 0u);
        std::string in = request.contains("in") ? BytesOf(request["in"]) : std::string();
        std::string outContent =
            request.contains("out_content") ? BytesOf(request["out_content"]) : std::string();
        IoResult result = context->IoControl(code, in, request.value("out_size", 0u),
                                             request.value("has_out", false), outContent);
        journal_.Write({{"kind", "device_request"},
                        {"device", name},
                        {"code", code},
                        {"input", Hex(in)},
                        {"result", result.ok},
                        {"last_error", result.ok ? 0u : result.error},
                        {"pid", pid}});
        Json reply = {
            {"ok", result.ok},
            {"error", result.error},
            {"out", Bytes(result.out.data(), result.out.size())},
            {"returned", result.returned.value_or(static_cast<std::uint32_t>(result.out.size()))}};
        if (result.resultWord) {
            reply["result_word"] = *result.resultWord;
        }
        bool sent = SendMessage(fd, reply);
        // A restart takes effect once its request has been answered and journalled.
        {
            std::lock_guard guard(lock_);
            if (pendingRestart_) {
                restartRequest_ = pendingRestart_;
                pendingRestart_.reset();
            }
        }
        changed_.notify_all();
        if (!sent) {
            break;
        }
    }
}

std::uint32_t Server::DriverResolvePath(void* context, const char* cePath, char* out,
                                        std::uint32_t capacity) {
    auto* server = static_cast<Server*>(context);
    std::u16string wide;
    std::filesystem::path host;
    std::uint32_t error = 0;
    if (cePath == nullptr || out == nullptr || !Utf8ToUtf16(cePath, wide) ||
        !ResolveCePath(server->root_, wide, true, host, error)) {
        return 0;
    }
    const std::string text = host.string();
    if (text.size() + 1 > capacity) {
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<std::uint32_t>(text.size());
}

void Server::DriverJournal(void* context, const char* entryJson) {
    auto* server = static_cast<Server*>(context);
    Json entry = Json::parse(entryJson == nullptr ? "" : entryJson, nullptr, false);
    if (entry.is_object() && entry.contains("kind")) {
        server->journal_.Write(std::move(entry));
    }
}

Json Server::ActivateDevice(const Json& request, int pid) {
    std::string key = request.contains("key") && request["key"].is_string()
                          ? request["key"].get<std::string>()
                          : std::string();
    std::uint32_t context = request.value("context", 0u);
    Json entry = {{"kind", "activate_device"}, {"key", key}, {"context", context}, {"pid", pid}};
    auto fail = [&](std::uint32_t error, const std::string& detail) {
        entry["result"] = false;
        entry["last_error"] = error;
        if (!detail.empty()) {
            entry["detail"] = detail;
        }
        journal_.Write(entry);
        return Json{{"ok", false}, {"error", error}};
    };
    std::u16string keyWide;
    if (!Utf8ToUtf16(key, keyWide)) {
        entry["key"] = "";
        return fail(kErrorInvalidName, "key is not text");
    }
    RegistryStore registry(stateDir_);
    std::string path;
    if (key.empty()) {
        return fail(kErrorInvalidParameter, "");
    }
    if (std::uint32_t e = RegistryStore::JoinPath("HKEY_LOCAL_MACHINE", key, path); e != 0) {
        return fail(e, "");
    }
    RegistryValue dllValue;
    RegistryValue prefixValue;
    std::string dll;
    std::string prefix;
    if (std::uint32_t e = registry.QueryValue(path, "Dll", dllValue); e != 0) {
        return fail(e == ERROR_KEY_DELETED ? kErrorFileNotFound : e, "no Dll value");
    }
    if (std::uint32_t e = registry.QueryValue(path, "Prefix", prefixValue); e != 0) {
        return fail(e == ERROR_KEY_DELETED ? kErrorFileNotFound : e, "no Prefix value");
    }
    std::u16string dllWide;
    if (!RegistryStore::TextOf(dllValue, dll) || !Utf8ToUtf16(dll, dllWide) ||
        !IsValidCeName(dllWide)) {
        // Only a plain file name in "\Windows\": the value cannot point anywhere else.
        return fail(kErrorInvalidName, "Dll is not a file name");
    }
    entry["dll"] = dll;
    bool prefixOk = RegistryStore::TextOf(prefixValue, prefix) && prefix.size() == 3;
    for (char c : prefix) {
        prefixOk = prefixOk && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (!prefixOk) {
        return fail(kErrorInvalidParameter, "Prefix is not three letters");
    }
    prefix = Upper(prefix);
    entry["prefix"] = prefix;
    std::filesystem::path host;
    std::uint32_t resolveError = 0;
    if (!ResolveCePath(root_, u"\\Windows\\" + dllWide, false, host, resolveError)) {
        return fail(resolveError, "");
    }
    DriverServices services;
    services.context = this;
    services.resolvePath = &Server::DriverResolvePath;
    services.journal = &Server::DriverJournal;
    services.stateDir = stateDir_.string();
    std::string dllLower = dll;
    for (char& ch : dllLower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (auto it = config_.driverSettings.find(dllLower); it != config_.driverSettings.end()) {
        services.settings = it->second;
    }
    std::uint32_t error = 0;
    std::string detail;
    std::unique_ptr<Driver> driver =
        LoadStreamDriver(host, prefix, key, context, services, &error, &detail);
    if (!driver) {
        return fail(error, detail);
    }
    std::string name;
    std::uint32_t handle = 0;
    {
        std::lock_guard guard(lock_);
        for (int index = 1; index <= 9 && name.empty(); ++index) {
            std::string candidate = prefix + std::to_string(index) + ":";
            if (drivers_.count(candidate) == 0) {
                name = candidate;
            }
        }
        if (!name.empty()) {
            drivers_[name] = std::move(driver);
            handle = nextActivation_++;
            activations_[handle] = name;
        }
    }
    if (name.empty()) {
        return fail(kErrorDeviceInUse, "no free index");
    }
    entry["device"] = name;
    entry["handle"] = handle;
    entry["result"] = true;
    entry["last_error"] = 0;
    journal_.Write(entry);
    return {{"ok", true}, {"handle", handle}, {"device", name}};
}

Json Server::DeactivateDevice(const Json& request, int pid) {
    std::uint32_t handle = request.value("handle", 0u);
    std::unique_ptr<Driver> driver;
    std::string name;
    {
        std::lock_guard guard(lock_);
        auto it = activations_.find(handle);
        if (it != activations_.end()) {
            name = it->second;
            activations_.erase(it);
            auto d = drivers_.find(name);
            if (d != drivers_.end()) {
                driver = std::move(d->second);
                drivers_.erase(d);
            }
        }
    }
    // Open handles keep the device until they are closed.
    driver.reset();
    bool ok = !name.empty();
    Json entry = {{"kind", "deactivate_device"},
                  {"handle", handle},
                  {"pid", pid},
                  {"result", ok},
                  {"last_error", ok ? 0u : kErrorInvalidHandle}};
    if (ok) {
        entry["device"] = name;
    }
    journal_.Write(std::move(entry));
    return ok ? Json{{"ok", true}} : Json{{"ok", false}, {"error", kErrorInvalidHandle}};
}

int Server::StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                         std::uint32_t* error) {
    std::filesystem::path host;
    std::uint32_t resolveError = 0;
    std::u16string wide;
    if (!Utf8ToUtf16(cePath, wide)) {
        *error = kErrorInvalidName;
        return 0;
    }
    if (!ResolveCePath(root_, wide, false, host, resolveError)) {
        *error = resolveError;
        return 0;
    }
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) {
        *error = kErrorFileNotFound;
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = kErrorAccessDenied;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = kErrorBadExeFormat;
        return 0;
    }
    // The instrument's file system has no execute permission; any file may be started.
    if ((st.st_mode & S_IXUSR) == 0) {
        chmod(host.c_str(), (st.st_mode & 07777) | S_IXUSR);
    }
    std::string module;
    Utf16ToUtf8(HostToCePath(root_, host), module);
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

    std::lock_guard guard(lock_);
    if (stopping_) {
        *error = kErrorGenFailure;
        return 0;
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, hostPath.c_str(), nullptr, nullptr, argv, envp.data());
    if (rc != 0) {
        *error = rc == ENOEXEC   ? kErrorBadExeFormat
                 : rc == ENOENT  ? kErrorFileNotFound
                 : rc == EACCES  ? kErrorAccessDenied
                 : rc == ETXTBSY ? 32u
                                 : kErrorGenFailure;
        journal_.Write({{"kind", "program_start_failed"},
                        {"path", module},
                        {"command_line", commandLine},
                        {"last_error", *error}});
        return 0;
    }
    ce_reap::ProcessStarted(stateDir_, pid, owner);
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
    changed_.notify_all();
    return pid;
}

bool Server::AnyRunning() const {
    for (const auto& [pid, record] : programs_) {
        if (record.running) {
            return true;
        }
    }
    return false;
}

void Server::ReapLoop() {
    for (;;) {
        siginfo_t info{};
        int rc = waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
        if (rc != 0) {
            if (errno == EINTR) {
                continue;
            }
            // No children: wait until a program is started or the instrument stops.
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return stopping_ || AnyRunning(); });
            if (stopping_ && !AnyRunning()) {
                return;
            }
            continue;
        }
        int pid = info.si_pid;
        int exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        {
            std::lock_guard guard(lock_);
            auto it = programs_.find(pid);
            if (it != programs_.end()) {
                if (it->second.terminateCode) {
                    exitCode = *it->second.terminateCode;
                }
                it->second.running = false;
                it->second.exitCode = exitCode;
                Json entry = {{"kind", "program_exit"},
                              {"pid", pid},
                              {"path", it->second.cePath},
                              {"exit_code", exitCode}};
                if (info.si_code != CLD_EXITED) {
                    entry["signal"] = info.si_status;
                }
                journal_.Write(std::move(entry));
                ce_reap::ProcessExited(stateDir_, pid, exitCode);
            }
            ce_reap::ReapProcess(stateDir_, pid);
            waitpid(pid, nullptr, WNOHANG);
        }
        changed_.notify_all();
    }
}

bool Server::TerminateProgram(int pid, int exitCode) {
    std::lock_guard guard(lock_);
    auto it = programs_.find(pid);
    if (pid <= 0 || it == programs_.end() || !it->second.running) {
        return false;
    }
    it->second.terminateCode = exitCode;
    journal_.Write({{"kind", "program_terminate"}, {"pid", pid}, {"exit_code", exitCode}});
    kill(pid, SIGKILL);
    return true;
}

void Server::RequestRestart(std::uint32_t value) {
    std::lock_guard guard(lock_);
    pendingRestart_ = value;
}

void Server::RegisterRelaunch(RelaunchRegistration registration) {
    journal_.Write({{"kind", "relaunch_registration"},
                    {"path", registration.path},
                    {"command_line", registration.commandLine}});
    std::lock_guard guard(lock_);
    // The driver keeps the registration in the instrument's flash: it outlasts power cycles
    // until the next restart uses it.
    std::filesystem::path file = stateDir_ / "relaunch.json";
    std::filesystem::path temp = stateDir_ / "relaunch.json.new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << Json{{"path", registration.path}, {"command_line", registration.commandLine}}.dump();
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    relaunch_ = std::move(registration);
}

void Server::RunUntilIdle() {
    std::unique_lock guard(lock_);
    for (;;) {
        // A restart asked for and still being answered keeps the instrument up although its
        // requester may already have ended.
        changed_.wait(guard,
                      [this] { return restartRequest_ || (!AnyRunning() && !pendingRestart_); });
        if (restartRequest_) {
            std::uint32_t value = *restartRequest_;
            guard.unlock();
            DoRestart(value);
            guard.lock();
            continue;
        }
        break;
    }
}

void Server::DoRestart(std::uint32_t value) {
    journal_.Write({{"kind", "restart"}, {"value", value}});
    {
        std::unique_lock guard(lock_);
        for (auto& [pid, record] : programs_) {
            if (record.running) {
                kill(pid, SIGKILL);
            }
        }
        changed_.wait(guard, [this] { return !AnyRunning(); });
    }
    EmptyTemp();
    ce_reap::ResetKernelObjects(stateDir_);
    // A reset unloads the drivers that programs loaded; the built-in GIO1: stays.
    std::vector<std::unique_ptr<Driver>> unloaded;
    {
        std::lock_guard guard(lock_);
        for (auto& [handle, name] : activations_) {
            auto d = drivers_.find(name);
            if (d != drivers_.end()) {
                unloaded.push_back(std::move(d->second));
                drivers_.erase(d);
            }
        }
        activations_.clear();
    }
    unloaded.clear();
    std::optional<RelaunchRegistration> relaunch;
    {
        std::lock_guard guard(lock_);
        ++restarts_;
        relaunch.swap(relaunch_);
        restartRequest_.reset();
        std::error_code ec;
        std::filesystem::remove(stateDir_ / "relaunch.json", ec);
    }
    journal_.Write({{"kind", "reset_done"}, {"relaunch", relaunch.has_value()}});
    if (relaunch) {
        std::uint32_t error = 0;
        journal_.Write({{"kind", "relaunch"},
                        {"path", relaunch->path},
                        {"command_line", relaunch->commandLine}});
        if (StartProgram(relaunch->path, relaunch->commandLine, 0, &error) == 0) {
            journal_.Write({{"kind", "relaunch_failed"}, {"last_error", error}});
        }
    }
    changed_.notify_all();
}

void Server::EmptyTemp() {
    std::error_code ec;
    std::filesystem::path temp = root_ / "Temp";
    for (auto it = std::filesystem::directory_iterator(temp, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code removeError;
        std::filesystem::remove_all(it->path(), removeError);
    }
}

Server::Summary Server::Results() {
    std::lock_guard guard(lock_);
    Summary s;
    s.programsStarted = static_cast<int>(order_.size());
    s.restarts = restarts_;
    for (int pid : order_) {
        s.programs.push_back(programs_[pid]);
    }
    if (lastTopLevelPid_ != 0) {
        s.lastExitCode = programs_[lastTopLevelPid_].exitCode;
    }
    return s;
}

} // namespace instrument
