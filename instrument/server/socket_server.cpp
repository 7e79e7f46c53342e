#include "socket_server.h"

#include "host/write_all.h"
#include "instrument/link/driver_abi.h"
#include "instrument/link/kernel_objects_reap.h"
#include "instrument/link/text.h"
#include "instrument/link/utf.h"
#include "wire/error_codes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace instrument {
namespace {

constexpr int kSendLimitSeconds = 10;

Json Failed(std::uint32_t error) {
    return {{"ok", false}, {"error", error}};
}

// The requests of the `instrument` command's own connections.
bool IsCommandRequest(const std::string& op) {
    return op == "run" || op == "wait_idle" || op == "reset";
}

// What a program journals itself (the platform layer and wceload): its windows, dialogs and
// message boxes, its log and progress, the files it copied and the cabinets it installed.
// Every other kind (boot, program starts and ends, device opens and requests, restarts...)
// only the instrument writes.
bool ProgramMayJournal(const std::string& kind) {
    static constexpr std::string_view kKinds[] = {
        "beep", "cab_install", "caption", "dialog_end", "dialog_waiting",    "file_copy",
        "log",  "message_box", "press",   "progress",   "serial_bytes_lost", "volume_full"};
    return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// The parent of a process, 0 when it cannot be told (/proc/PID/stat: the field after the
// command name, which is in parentheses and may hold any character).
int ParentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    int parent = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) {
        return 0;
    }
    return parent;
}

// Whether pid descends from the instrument. Orphans come back to the instrument (a child
// subreaper), so every process started below it stays below it.
bool IsBelowThisProcess(int pid) {
    const int self = getpid();
    for (int depth = 0; depth < 1024 && pid > 1; ++depth) {
        pid = ParentOf(pid);
        if (pid == self) {
            return true;
        }
    }
    return false;
}

// Ends the reading of a request pipe whose reader blocks: a frame length over the limit, written
// through a descriptor of its own (the program may hold its end still).
void EndRequestPipe(int requests) {
    const std::string path = "/proc/self/fd/" + std::to_string(requests);
    host::UniqueFd end(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::uint8_t tooLong[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (end) {
        [[maybe_unused]] ssize_t n = write(end.Get(), tooLong, sizeof(tooLong));
    }
}

// Whether pid runs the instrument's own executable.
bool RunsThisExecutable(int pid) {
    struct stat self {};
    struct stat other {};
    return stat("/proc/self/exe", &self) == 0 &&
           stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

} // namespace

// The device handles a connection has open, and its sending side (the socket, or the answer
// pipe once the program has its pipes). The connection's thread
// (Serve) opens, closes and finds handles and answers the requests of drivers that answer at
// once itself; every other driver's requests go to a worker of their handle, so that a
// blocking request on one handle never holds up the connection's other requests.
// Rules: handles_ and nextHandle_ only on the connection's thread. Whole frames go out under
// sendLock_. A handle's next_, busy_ and stop_ only under its lock_; its worker is joined
// before the handle (and its context) is destroyed, which the connection's thread does.
class ConnectionDevices {
  public:
    ConnectionDevices(int fd, int pid, JournalWriter& journal, ResetControl& resets)
        : fd_(fd), pid_(pid), journal_(journal), resets_(resets) {}
    ~ConnectionDevices() { handles_.clear(); }

    bool Send(const std::vector<std::uint8_t>& frame) {
        std::lock_guard guard(sendLock_);
        return answers_ ? WriteFrame(answers_.Get(), frame) : SendFrame(fd_, frame);
    }
    // A message over the socket with descriptors.
    bool SendWithFds(const Json& message, const int* fds, std::size_t count) {
        std::lock_guard guard(sendLock_);
        return SendMessage(fd_, message, fds, count);
    }
    // From now on the answers go into the program's answer pipe.
    void UseAnswerPipe(host::UniqueFd answers) {
        std::lock_guard guard(sendLock_);
        answers_ = std::move(answers);
    }

    // quotedName: the device's name as a JSON string, for the journal.
    std::uint32_t Add(std::string quotedName, std::unique_ptr<DeviceContext> context) {
        const std::uint32_t handle = nextHandle_++;
        handles_.emplace(
            handle, std::make_unique<Handle>(*this, std::move(quotedName), std::move(context)));
        return handle;
    }
    bool Close(std::uint32_t handle) { return handles_.erase(handle) > 0; }

    // Serves one request; false when its answer could not be sent.
    bool Request(DeviceRequest request) {
        auto it = handles_.find(request.handle);
        if (it == handles_.end()) {
            DeviceReply reply;
            reply.tag = request.tag;
            reply.error = ERROR_INVALID_HANDLE;
            return Send(EncodeDeviceReply(reply));
        }
        Handle& h = *it->second;
        if (h.context->AnswersAtOnce()) {
            return Execute(h, request);
        }
        h.Submit(std::move(request));
        return true;
    }

  private:
    struct Handle {
        Handle(ConnectionDevices& owner, std::string deviceName,
               std::unique_ptr<DeviceContext> deviceContext)
            : connection(owner), quotedName(std::move(deviceName)),
              context(std::move(deviceContext)) {}
        ~Handle() {
            {
                std::lock_guard guard(lock);
                stop = true;
            }
            changed.notify_all();
            if (worker.joinable()) {
                worker.join();
            }
        }
        // Waits while the handle serves a request: one request at a time, as on the caller's
        // side.
        void Submit(DeviceRequest request) {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return !busy; });
            next = std::move(request);
            busy = true;
            if (!worker.joinable()) {
                worker = std::thread([this] { Work(); });
            }
            changed.notify_all();
        }
        void Work() {
            std::unique_lock guard(lock);
            for (;;) {
                changed.wait(guard, [this] { return stop || next.has_value(); });
                if (!next) {
                    return;
                }
                DeviceRequest request = std::move(*next);
                next.reset();
                guard.unlock();
                if (!connection.Execute(*this, request)) {
                    // The program no longer reads its answers: its connection ends.
                    shutdown(connection.fd_, SHUT_RD);
                }
                guard.lock();
                busy = false;
                changed.notify_all();
            }
        }

        ConnectionDevices& connection;
        const std::string quotedName; // the device's name as a JSON string
        const std::unique_ptr<DeviceContext> context;
        std::mutex lock;
        std::condition_variable changed;
        std::optional<DeviceRequest> next;
        bool busy = false;
        bool stop = false;
        std::thread worker;
    };

    bool Execute(Handle& h, const DeviceRequest& request) {
        IoResult result = h.context->IoControl(request.code, request.in, request.outSize,
                                               request.hasOut, request.outContent);
        // {"code","device","input","kind","last_error"} "ms" {"pid","result"} "seq"
        std::string head = "\"code\":" + std::to_string(request.code) +
                           ",\"device\":" + h.quotedName + ",\"input\":\"" + ToHex(request.in) +
                           "\",\"kind\":\"device_request\",\"last_error\":" +
                           std::to_string(result.ok ? 0u : result.error);
        std::string middle = "\"pid\":" + std::to_string(pid_) +
                             (result.ok ? ",\"result\":true" : ",\"result\":false");
        journal_.WriteFields(head, middle);
        DeviceReply reply;
        reply.tag = request.tag;
        reply.ok = result.ok;
        reply.error = result.error;
        reply.returned = result.returned.value_or(static_cast<std::uint32_t>(result.out.size()));
        reply.resultWord = result.resultWord;
        reply.out = std::move(result.out);
        const bool sent = Send(EncodeDeviceReply(reply));
        // A restart takes effect once its request has been answered and journalled.
        resets_.RequestAnswered();
        return sent;
    }

    const int fd_;
    const int pid_;
    JournalWriter& journal_;
    ResetControl& resets_;
    std::mutex sendLock_;
    host::UniqueFd answers_;
    std::map<std::uint32_t, std::unique_ptr<Handle>> handles_;
    std::uint32_t nextHandle_ = 1;
};

SocketServer::SocketServer(std::filesystem::path stateDir, Parts parts)
    : stateDir_(std::move(stateDir)), parts_(parts) {}

SocketServer::~SocketServer() {
    if (listenFd_) {
        listenFd_.Reset();
        std::error_code ec;
        std::filesystem::remove(stateDir_ / kSocketName, ec);
    }
}

bool SocketServer::Bind(std::string& error) {
    std::error_code ec;
    std::filesystem::remove(stateDir_ / kSocketName, ec);
    // The folder and the socket are the owner's alone, whatever the umask: the folder is
    // closed first, so that the socket is out of others' reach before it is made owner-only.
    host::UniqueFd folder(open(stateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || fchmod(folder.Get(), 0700) != 0) {
        error = "cannot protect " + stateDir_.string() + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_un addr;
    host::UniqueFd dirFd;
    if (!SocketAddress(stateDir_, addr, dirFd)) {
        error = "cannot address the socket in " + stateDir_.string();
        return false;
    }
    listenFd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool bound =
        listenFd_ && bind(listenFd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        fchmodat(folder.Get(), kSocketName, 0600, 0) == 0 && listen(listenFd_.Get(), 64) == 0;
    int saved = errno;
    dirFd.Reset();
    if (!bound) {
        error = "cannot serve " + (stateDir_ / kSocketName).string() + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

void SocketServer::StartAccepting() {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void SocketServer::ShutdownConnectionsLocked() {
    // Only the reading side: every connection ends at its next read, while an answer under
    // way (that of a wait for the instrument to become idle, say) still reaches its client.
    for (int fd : connectionFds_) {
        shutdown(fd, SHUT_RD);
    }
    for (const auto& [fd, requests] : requestPipes_) {
        EndRequestPipe(requests);
    }
    requestPipes_.clear();
}

void SocketServer::BeginStop() {
    std::lock_guard guard(lock_);
    stopping_ = true;
    ShutdownConnectionsLocked();
    work_.notify_all();
}

void SocketServer::StopAccepting() {
    if (listenFd_) {
        shutdown(listenFd_.Get(), SHUT_RDWR);
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
}

void SocketServer::JoinConnections() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        ShutdownConnectionsLocked();
        work_.notify_all();
        threads.swap(finishedWorkers_);
        for (auto& [id, thread] : workers_) {
            threads.push_back(std::move(thread));
        }
        workers_.clear();
    }
    for (auto& t : threads) {
        t.join();
    }
}

void SocketServer::ReclaimFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard guard(lock_);
        finished.swap(finishedWorkers_);
    }
    for (auto& t : finished) {
        t.join();
    }
}

void SocketServer::AcceptLoop() {
    for (;;) {
        ReclaimFinished();
        host::UniqueFd fd(accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        // A client that reads no answers holds its worker for a while at most.
        const timeval sendLimit{kSendLimitSeconds, 0};
        setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
        std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        connectionFds_.push_back(fd.Get());
        pending_.push_back(std::move(fd));
        if (pending_.size() > idleWorkers_) {
            // The worker cannot reach its end before it is in the table: that end takes lock_.
            const std::uint64_t id = ++nextWorker_;
            workers_.emplace(id, std::thread([this, id] { Work(id); }));
        }
        work_.notify_one();
    }
}

void SocketServer::Work(std::uint64_t id) {
    std::unique_lock lock(lock_);
    for (;;) {
        while (pending_.empty() && !stopping_ && idleWorkers_ < kIdleWorkers) {
            ++idleWorkers_;
            work_.wait(lock);
            --idleWorkers_;
        }
        if (pending_.empty()) {
            break;
        }
        host::UniqueFd connection = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        const int fd = connection.Get();
        try {
            Serve(fd, Identify(fd));
        } catch (const std::exception&) {
            // Only this connection ends; the instrument goes on serving the others.
        }
        lock.lock();
        std::erase(connectionFds_, fd);
        connection.Reset();
    }
    auto self = workers_.find(id);
    if (self != workers_.end()) {
        finishedWorkers_.push_back(std::move(self->second));
        workers_.erase(self);
    }
}

SocketServer::Peer SocketServer::Identify(int fd) {
    Peer peer;
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0 ||
        cred.uid != geteuid()) {
        return peer;
    }
    peer.pid = cred.pid;
    if (parts_.programs.Started(cred.pid)) {
        peer.kind = Peer::Kind::Program;
    } else if (RunsThisExecutable(cred.pid)) {
        peer.kind = Peer::Kind::Command;
    } else if (IsBelowThisProcess(cred.pid)) {
        peer.kind = Peer::Kind::Program;
    }
    return peer;
}

void SocketServer::Serve(int fd, const Peer& peer) {
    if (peer.kind == Peer::Kind::Refused) {
        SendMessage(fd, Failed(ERROR_ACCESS_DENIED));
        return;
    }
    ConnectionDevices devices(fd, peer.pid, parts_.journal, parts_.resets);
    int helloPid = 0;
    std::vector<std::uint8_t> body;
    FrameReader socketReader(fd);
    // Once the program has its pipes, its requests come through the request pipe, which ends
    // when the program is gone (or when the instrument stops serving: ShutdownConnectionsLocked).
    host::UniqueFd requests;
    std::optional<FrameReader> pipeReader;
    struct Unregister {
        SocketServer& server;
        int fd;
        ~Unregister() {
            std::lock_guard guard(server.lock_);
            server.requestPipes_.erase(fd);
        }
    } unregister{*this, fd};
    for (;;) {
        if (pipeReader) {
            if (!pipeReader->Next(body)) {
                break;
            }
        } else if (!socketReader.Next(body)) {
            break;
        }
        if (!body.empty() && IsDeviceRequestFrame(body[0])) {
            DeviceRequest device;
            if (!DecodeDeviceRequest(body.data(), body.size(), device)) {
                break;
            }
            bool sent = true;
            if (peer.kind == Peer::Kind::Command) {
                DeviceReply refused;
                refused.tag = device.tag;
                refused.error = ERROR_ACCESS_DENIED;
                sent = devices.Send(EncodeDeviceReply(refused));
            } else if (device.kind == kDeviceOpenFrame) {
                sent = devices.Send(EncodeDeviceReply(
                    OpenDevice(devices, device.tag, device.in, device.code, peer.pid)));
            } else if (device.kind == kDeviceCloseFrame) {
                DeviceReply closed;
                closed.tag = device.tag;
                closed.ok = devices.Close(device.handle);
                closed.error = closed.ok ? 0 : ERROR_INVALID_HANDLE;
                sent = devices.Send(EncodeDeviceReply(closed));
            } else {
                sent = devices.Request(std::move(device));
            }
            if (!sent) {
                break;
            }
            continue;
        }
        Json request;
        if (!DecodeMessage(body.data(), body.size(), request)) {
            break;
        }
        MessageFields f(request);
        const std::string op = f.Text("op");
        const bool tagged = request.contains("tag");
        const std::uint32_t tag = f.Word("tag");
        Json reply = {{"ok", true}};
        if (!f.Valid()) {
            // answered below
        } else if (peer.kind == Peer::Kind::Command && !IsCommandRequest(op)) {
            reply = Failed(ERROR_ACCESS_DENIED);
        } else if (op == "hello") {
            helloPid = peer.pid;
        } else if (op == "journal") {
            Json entry = f.Object("entry");
            auto kind = entry.find("kind");
            if (kind == entry.end() || !kind->is_string()) {
                reply = Failed(ERROR_INVALID_PARAMETER);
            } else if (!ProgramMayJournal(kind->get_ref<const std::string&>())) {
                reply = Failed(ERROR_ACCESS_DENIED);
            } else if (f.Valid()) {
                entry["pid"] = peer.pid;
                parts_.journal.Write(std::move(entry));
            }
        } else if (op == "spawn" || op == "run") {
            const std::string module = f.Text("module");
            const std::string commandLine = f.Text("cmdline");
            if (f.Valid()) {
                std::uint32_t error = 0;
                int owner = op == "run" ? 0 : helloPid;
                int pid = parts_.programs.StartProgram(module, commandLine, owner, &error);
                reply = pid > 0 ? Json{{"ok", true}, {"pid", pid}} : Failed(error);
            }
        } else if (op == "terminate") {
            const int pid = f.Int("pid");
            const std::uint32_t exitCode = f.Word("exit_code");
            if (f.Valid() && !parts_.programs.TerminateProgram(pid, exitCode)) {
                reply = Failed(ERROR_INVALID_HANDLE);
            }
        } else if (op == "exit") {
            const std::uint32_t exitCode = f.Word("exit_code");
            if (f.Valid()) {
                parts_.programs.ProgramEnding(helloPid, exitCode);
            }
        } else if (op == "wait_idle") {
            reply["last_exit_status"] = parts_.resets.WaitIdle();
        } else if (op == "reset") {
            // The operator's reset button; answered once the reset is done.
            if (!parts_.resets.OperatorReset()) {
                reply = {{"ok", false}, {"error", ERROR_NOT_READY}};
            }
        } else if (op == "activate_device") {
            Json checked = {{"context", f.Word("context")}};
            if (request.contains("key")) {
                checked["key"] = f.Text("key");
            }
            if (f.Valid()) {
                reply = parts_.devices.Activate(checked, helloPid);
            }
        } else if (op == "deactivate_device") {
            Json checked = {{"handle", f.Word("handle")}};
            if (f.Valid()) {
                reply = parts_.devices.Deactivate(checked, helloPid);
            }
        } else if (op == "device_open") {
            const std::string name = AsciiUpper(f.Text("name"));
            const std::uint32_t access = f.Word("access");
            if (f.Valid()) {
                DeviceReply opened = OpenDevice(devices, 0, name, access, peer.pid);
                reply = opened.ok ? Json{{"ok", true}, {"handle", opened.returned}}
                                  : Failed(opened.error);
            }
        } else if (op == "device_close") {
            const std::uint32_t handle = f.Word("handle");
            if (f.Valid() && !devices.Close(handle)) {
                reply = Failed(ERROR_INVALID_HANDLE);
            }
        } else if (op == "channel") {
            if (pipeReader || peer.kind != Peer::Kind::Program) {
                reply = Failed(ERROR_INVALID_PARAMETER);
            } else if (std::optional<host::UniqueFd> got =
                           OpenChannel(devices, tagged ? Json(tag) : Json())) {
                requests = std::move(*got);
                pipeReader.emplace(requests.Get());
                std::lock_guard guard(lock_);
                if (stopping_) {
                    break;
                }
                requestPipes_[fd] = requests.Get();
                continue;
            } else {
                break;
            }
        } else if (op == "mount_find") {
            std::u16string pattern;
            const std::string text = f.Text("pattern");
            if (f.Valid()) {
                std::vector<MountEntry> entries;
                std::uint32_t error = Utf8ToUtf16(text, pattern)
                                          ? parts_.devices.Storage().Find(pattern, entries)
                                          : ERROR_INVALID_NAME;
                if (error != 0) {
                    reply = Failed(error);
                } else {
                    Json list = Json::array();
                    for (const auto& e : entries) {
                        list.push_back(
                            {{"name", e.name}, {"directory", e.directory}, {"size", e.size}});
                    }
                    reply["entries"] = std::move(list);
                }
            }
        } else if (op == "mount_open") {
            const std::string path = f.Text("path");
            const std::uint32_t access = f.Word("access");
            if (f.Valid()) {
                ServeMountedFile(fd, path, access);
                break;
            }
        } else if (op == "serial_open") {
            Json checked = {{"port", f.Word("port")},
                            {"name", f.Text("name")},
                            {"access", f.Word("access")},
                            {"pid", peer.pid}};
            if (f.Valid()) {
                parts_.serial.Serve(fd, checked);
                break;
            }
        } else {
            reply = Failed(ERROR_NOT_SUPPORTED);
        }
        if (!f.Valid()) {
            reply = Failed(ERROR_INVALID_PARAMETER);
        } else if (tagged) {
            reply["tag"] = tag;
        }
        if (!devices.Send(EncodeMessage(reply))) {
            break;
        }
    }
    if (helloPid > 0) {
        // The reaper handles our own programs; others are gone when their connection ends.
        if (!parts_.programs.Started(helloPid)) {
            ce_reap::ReapProcess(stateDir_, helloPid);
        }
    }
}

void SocketServer::ServeMountedFile(int fd, const std::string& path, std::uint32_t access) {
    StorageManager& storage = parts_.devices.Storage();
    std::u16string wide;
    std::uint32_t error = 0;
    std::uint64_t size = 0;
    std::uint64_t file = 0;
    if (!Utf8ToUtf16(path, wide)) {
        error = ERROR_INVALID_NAME;
    } else if ((access & kDriverAccessWrite) != 0) {
        error = ERROR_WRITE_PROTECT; // the volume is mounted read-only
    } else {
        file = storage.Open(wide, &size, &error);
    }
    if (file == 0) {
        SendMessage(fd, Failed(error));
        return;
    }
    if (SendMessage(fd, {{"ok", true}, {"size", size}})) {
        Json request;
        while (ReceiveMessage(fd, request)) {
            MessageFields f(request);
            const std::uint64_t offset = f.Word("offset_high") * 0x100000000ull + f.Word("offset");
            const std::uint32_t length = std::min<std::uint32_t>(f.Word("size"), kMaxFileRead);
            if (!f.Valid()) {
                if (!SendMessage(fd, Failed(ERROR_INVALID_PARAMETER))) {
                    break;
                }
                continue;
            }
            std::string data(length, '\0');
            std::uint32_t done = 0;
            std::uint32_t readError = 0;
            if (!storage.Read(file, offset, data.data(), length, &done, &readError)) {
                if (!SendMessage(fd, Failed(readError))) {
                    break;
                }
                continue;
            }
            // The bytes follow the answer as they are, not encoded. SIGPIPE is blocked on every
            // thread of the instrument: a client that has gone fails the write with EPIPE.
            if (!SendMessage(fd, {{"ok", true}, {"raw", done}}) ||
                !host::WriteAll(fd, data.data(), done)) {
                break;
            }
        }
    }
    storage.Close(file);
}

std::optional<host::UniqueFd> SocketServer::OpenChannel(ConnectionDevices& devices,
                                                        const Json& tag) {
    int requests[2];
    int answers[2];
    if (pipe2(requests, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    if (pipe2(answers, O_CLOEXEC) != 0) {
        close(requests[0]);
        close(requests[1]);
        return std::nullopt;
    }
    host::UniqueFd requestEnd(requests[0]);
    host::UniqueFd answerEnd(answers[1]);
    Json reply = {{"ok", true}};
    if (!tag.is_null()) {
        reply["tag"] = tag;
    }
    // The program's ends go to it; the instrument keeps only its own.
    const int passed[2] = {requests[1], answers[0]};
    const bool sent = devices.SendWithFds(reply, passed, 2);
    close(requests[1]);
    close(answers[0]);
    if (!sent) {
        return std::nullopt;
    }
    devices.UseAnswerPipe(std::move(answerEnd));
    return requestEnd;
}

DeviceReply SocketServer::OpenDevice(ConnectionDevices& devices, std::uint32_t tag,
                                     const std::string& deviceName, std::uint32_t access, int pid) {
    const std::string name = AsciiUpper(deviceName);
    std::uint32_t error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DeviceContext> context = parts_.devices.Open(name, access, pid, &error);
    const std::string quotedName = Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    // {"access","device","kind","last_error"} "ms" {"pid","result"} "seq"
    const std::string head =
        "\"access\":" + std::to_string(access) + ",\"device\":" + quotedName +
        ",\"kind\":\"device_open\",\"last_error\":" + std::to_string(context ? 0u : error);
    const std::string middle =
        "\"pid\":" + std::to_string(pid) + (context ? ",\"result\":true" : ",\"result\":false");
    parts_.journal.WriteFields(head, middle);
    DeviceReply reply;
    reply.tag = tag;
    if (!context) {
        reply.error = error;
        return reply;
    }
    reply.ok = true;
    reply.returned = devices.Add(quotedName, std::move(context));
    return reply;
}

} // namespace instrument
