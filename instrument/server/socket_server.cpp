#include "socket_server.h"

#include "instrument/link/kernel_objects_reap.h"
#include "instrument/link/requests.h"
#include "instrument/link/text.h"
#include "instrument/link/utf.h"
#include "mounted_stream.h"
#include "wire/error_codes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// The peer's pid as the kernel tells it; 0 when it cannot.
int PeerPid(int fd) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0 ? cred.pid
                                                                                      : 0;
}

Json Failed(std::uint32_t error) {
    return {{request::kOk, false}, {request::kError, error}};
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
    for (const auto& [fd, pid] : connectionFds_) {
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
        const int pid = PeerPid(fd.Get());
        std::unique_lock guard(lock_);
        if (stopping_) {
            return;
        }
        bool firstRefusal = false;
        if (!WithinBoundsLocked(pid, firstRefusal)) {
            guard.unlock();
            Refuse(fd.Get(), pid, firstRefusal);
            continue;
        }
        connectionFds_.emplace(fd.Get(), pid);
        ++peerConnections_[pid];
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
        auto served = connectionFds_.find(fd);
        auto count = peerConnections_.find(served->second);
        if (--count->second == 0) {
            refusedPeers_.erase(count->first);
            peerConnections_.erase(count);
        }
        connectionFds_.erase(served);
        connection.Reset();
    }
    auto self = workers_.find(id);
    if (self != workers_.end()) {
        finishedWorkers_.push_back(std::move(self->second));
        workers_.erase(self);
    }
}

bool SocketServer::WithinBoundsLocked(int pid, bool& firstRefusal) {
    auto held = peerConnections_.find(pid);
    if (connectionFds_.size() < kConnections &&
        (held == peerConnections_.end() || held->second < kConnectionsPerPeer)) {
        return true;
    }
    // A peer that holds none (refused by the total bound) stays in the set until it has had
    // one served; the set is bounded all the same.
    if (refusedPeers_.size() >= kConnections) {
        refusedPeers_.clear();
    }
    firstRefusal = refusedPeers_.insert(pid).second;
    return false;
}

void SocketServer::Refuse(int fd, int pid, bool journal) {
    // The connection is new and its buffer empty: the short answer goes out without waiting.
    const std::vector<std::uint8_t> refusal =
        EncodeMessage(Failed(request::kConnectionRefusedError));
    [[maybe_unused]] ssize_t n =
        send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (journal) {
        std::size_t held = 0;
        std::size_t all = 0;
        {
            std::lock_guard guard(lock_);
            auto it = peerConnections_.find(pid);
            held = it == peerConnections_.end() ? 0 : it->second;
            all = connectionFds_.size();
        }
        parts_.journal.Write(
            {{"kind", "connection_refused"},
             {"pid", pid},
             {"peer_connections", held},
             {"connections", all},
             {"bound", held >= kConnectionsPerPeer ? kConnectionsPerPeer : kConnections}});
    }
}

SocketServer::Peer SocketServer::Identify(int fd) {
    return IdentifyPeer(fd, parts_.programs);
}

// One connection's state while Serve reads its requests, and the handler of each request,
// found by its name in kRoutes. A handler reads the request's fields through f (a field of the
// wrong type makes the whole request invalid, which Message answers) and fills the reply.
struct SocketServer::Connection {
    // What follows a request's handler.
    enum class After {
        Answer,   // the reply goes out, then the next request is read
        Answered, // the handler has sent the answer itself; the next request is read
        End,      // the connection ends (it was handed on, or its pipes could not be set up)
    };
    using Handler = After (Connection::*)(const Json& message, MessageFields& f, Json& reply);
    struct Route {
        const char* name;
        Handler handler;
        bool commandMayAsk; // a connection of the `instrument` command may make it too
    };
    static const Route kRoutes[];

    Connection(SocketServer& owner, int socket, const Peer& other)
        : server(owner), fd(socket), peer(other),
          devices(socket, other.pid, owner.parts_.journal, owner.parts_.resets),
          socketReader(socket) {}

    // The next frame's body, from the socket or, once the program has its pipes, from the
    // request pipe; false at the end of either.
    bool NextFrame(std::vector<std::uint8_t>& body) {
        return pipeReader ? pipeReader->Next(body) : socketReader.Next(body);
    }
    // Serve one device frame or one request message; false when the connection ends.
    bool DeviceFrame(const std::vector<std::uint8_t>& body);
    bool Message(const std::vector<std::uint8_t>& body);

    After OnHello(const Json&, MessageFields&, Json&) {
        helloPid = peer.pid;
        return After::Answer;
    }
    After OnJournal(const Json&, MessageFields& f, Json& reply) {
        Json entry = f.Object(request::Journal::kEntry);
        auto kind = entry.find("kind");
        if (kind == entry.end() || !kind->is_string()) {
            reply = Failed(ERROR_INVALID_PARAMETER);
        } else if (!ProgramMayJournal(kind->get_ref<const std::string&>())) {
            reply = Failed(ERROR_ACCESS_DENIED);
        } else if (f.Valid()) {
            entry["pid"] = peer.pid;
            server.parts_.journal.Write(std::move(entry));
        }
        return After::Answer;
    }
    // A program started for a program (Spawn) is owned by it; one for the command, by nobody.
    After Start(MessageFields& f, Json& reply, int owner) {
        const std::string module = f.Text(request::Spawn::kModule);
        const std::string commandLine = f.Text(request::Spawn::kCommandLine);
        if (f.Valid()) {
            std::uint32_t error = 0;
            int pid = server.parts_.programs.StartProgram(module, commandLine, owner, &error);
            reply =
                pid > 0 ? Json{{request::kOk, true}, {request::Spawn::kPid, pid}} : Failed(error);
        }
        return After::Answer;
    }
    After OnSpawn(const Json&, MessageFields& f, Json& reply) { return Start(f, reply, helloPid); }
    After OnRun(const Json&, MessageFields& f, Json& reply) { return Start(f, reply, 0); }
    After OnTerminate(const Json&, MessageFields& f, Json& reply) {
        const int pid = f.Int(request::Terminate::kPid);
        const std::uint32_t exitCode = f.Word(request::Terminate::kExitCode);
        if (f.Valid() && !server.parts_.programs.TerminateProgram(pid, exitCode)) {
            reply = Failed(ERROR_INVALID_HANDLE);
        }
        return After::Answer;
    }
    After OnExit(const Json&, MessageFields& f, Json&) {
        const std::uint32_t exitCode = f.Word(request::Exit::kExitCode);
        if (f.Valid()) {
            server.parts_.programs.ProgramEnding(helloPid, exitCode);
        }
        return After::Answer;
    }
    After OnWaitIdle(const Json&, MessageFields&, Json& reply) {
        reply[request::WaitIdle::kLastExitStatus] = server.parts_.resets.WaitIdle();
        return After::Answer;
    }
    // The operator's reset button; answered once the reset is done.
    After OnReset(const Json&, MessageFields&, Json& reply) {
        if (!server.parts_.resets.OperatorReset()) {
            reply = Failed(ERROR_NOT_READY);
        }
        return After::Answer;
    }
    // The power cut a program's durability event planned, or the `instrument power-cut`
    // command's; answered once it is done (a program that asks is ended by it).
    After OnPowerCut(const Json& message, MessageFields& f, Json&) {
        using request::PowerCut;
        Json entry = {{"kind", "power_cut"}};
        if (message.contains(PowerCut::kCount)) {
            entry["n"] = f.Word(PowerCut::kCount);
            entry["event"] = f.Text(PowerCut::kEvent);
            entry["path"] = f.Text(PowerCut::kPath);
        } else {
            entry["by"] = "operator";
        }
        if (f.Valid()) {
            server.parts_.resets.PowerCut(std::move(entry));
        }
        return After::Answer;
    }
    After OnActivateDevice(const Json& message, MessageFields& f, Json& reply) {
        using request::ActivateDevice;
        Json checked = {{ActivateDevice::kContext, f.Word(ActivateDevice::kContext)}};
        if (message.contains(ActivateDevice::kKey)) {
            checked[ActivateDevice::kKey] = f.Text(ActivateDevice::kKey);
        }
        if (f.Valid()) {
            reply = server.parts_.devices.Activate(checked, helloPid);
        }
        return After::Answer;
    }
    After OnDeactivateDevice(const Json&, MessageFields& f, Json& reply) {
        using request::DeactivateDevice;
        Json checked = {{DeactivateDevice::kHandle, f.Word(DeactivateDevice::kHandle)}};
        if (f.Valid()) {
            reply = server.parts_.devices.Deactivate(checked, helloPid);
        }
        return After::Answer;
    }
    After OnDeviceOpen(const Json&, MessageFields& f, Json& reply) {
        using request::DeviceOpen;
        const std::string name = AsciiUpper(f.Text(DeviceOpen::kDeviceName));
        const std::uint32_t access = f.Word(DeviceOpen::kAccess);
        if (f.Valid()) {
            DeviceReply opened = server.OpenDevice(devices, 0, name, access, peer.pid);
            reply = opened.ok ? Json{{request::kOk, true}, {DeviceOpen::kHandle, opened.returned}}
                              : Failed(opened.error);
        }
        return After::Answer;
    }
    After OnDeviceClose(const Json&, MessageFields& f, Json& reply) {
        const std::uint32_t handle = f.Word(request::DeviceClose::kHandle);
        if (f.Valid() && !devices.Close(handle)) {
            reply = Failed(ERROR_INVALID_HANDLE);
        }
        return After::Answer;
    }
    After OnChannel(const Json&, MessageFields&, Json& reply) {
        if (pipeReader || peer.kind != Peer::Kind::Program) {
            reply = Failed(ERROR_INVALID_PARAMETER);
            return After::Answer;
        }
        std::optional<host::UniqueFd> got =
            server.OpenChannel(devices, tagged ? Json(tag) : Json());
        if (!got) {
            return After::End;
        }
        requests = std::move(*got);
        pipeReader.emplace(requests.Get());
        std::lock_guard guard(server.lock_);
        if (server.stopping_) {
            return After::End;
        }
        server.requestPipes_[fd] = requests.Get();
        return After::Answered;
    }
    After OnMountFind(const Json&, MessageFields& f, Json& reply) {
        using request::MountFind;
        std::u16string pattern;
        const std::string text = f.Text(MountFind::kPattern);
        if (!f.Valid()) {
            return After::Answer;
        }
        std::vector<MountEntry> entries;
        std::uint32_t error = Utf8ToUtf16(text, pattern)
                                  ? server.parts_.devices.Storage().Find(pattern, entries)
                                  : ERROR_INVALID_NAME;
        if (error != 0) {
            reply = Failed(error);
            return After::Answer;
        }
        Json list = Json::array();
        for (const auto& e : entries) {
            list.push_back({{MountFind::kEntryName, e.name},
                            {MountFind::kDirectory, e.directory},
                            {MountFind::kSize, e.size}});
        }
        reply[MountFind::kEntries] = std::move(list);
        return After::Answer;
    }
    // The connection goes on as the file's (mounted_stream.h).
    After OnMountOpen(const Json&, MessageFields& f, Json&) {
        const std::string path = f.Text(request::MountOpen::kPath);
        const std::uint32_t access = f.Word(request::MountOpen::kAccess);
        if (!f.Valid()) {
            return After::Answer;
        }
        ServeMountedFile(fd, server.parts_.devices.Storage(), path, access);
        return After::End;
    }
    // The connection goes on as the port's (serial_ports.h).
    After OnSerialOpen(const Json&, MessageFields& f, Json&) {
        using request::SerialOpen;
        Json checked = {{SerialOpen::kPort, f.Word(SerialOpen::kPort)},
                        {SerialOpen::kDeviceName, f.Text(SerialOpen::kDeviceName)},
                        {SerialOpen::kAccess, f.Word(SerialOpen::kAccess)},
                        {SerialOpen::kPid, peer.pid}};
        if (!f.Valid()) {
            return After::Answer;
        }
        server.parts_.serial.Serve(fd, checked);
        return After::End;
    }

    SocketServer& server;
    const int fd;
    const Peer& peer;
    ConnectionDevices devices;
    int helloPid = 0; // the peer's pid once it has said hello
    FrameReader socketReader;
    // Once the program has its pipes, its requests come through the request pipe, which ends
    // when the program is gone (or when the instrument stops serving: ShutdownConnectionsLocked).
    host::UniqueFd requests;
    std::optional<FrameReader> pipeReader;
    // Whether the request being served carries a tag, and the tag.
    bool tagged = false;
    std::uint32_t tag = 0;
};

const SocketServer::Connection::Route SocketServer::Connection::kRoutes[] = {
    {request::Hello::kName, &Connection::OnHello, false},
    {request::Journal::kName, &Connection::OnJournal, false},
    {request::Spawn::kName, &Connection::OnSpawn, false},
    {request::Run::kName, &Connection::OnRun, true},
    {request::Terminate::kName, &Connection::OnTerminate, false},
    {request::Exit::kName, &Connection::OnExit, false},
    {request::WaitIdle::kName, &Connection::OnWaitIdle, true},
    {request::Reset::kName, &Connection::OnReset, true},
    {request::PowerCut::kName, &Connection::OnPowerCut, true},
    {request::ActivateDevice::kName, &Connection::OnActivateDevice, false},
    {request::DeactivateDevice::kName, &Connection::OnDeactivateDevice, false},
    {request::DeviceOpen::kName, &Connection::OnDeviceOpen, false},
    {request::DeviceClose::kName, &Connection::OnDeviceClose, false},
    {request::Channel::kName, &Connection::OnChannel, false},
    {request::MountFind::kName, &Connection::OnMountFind, false},
    {request::MountOpen::kName, &Connection::OnMountOpen, false},
    {request::SerialOpen::kName, &Connection::OnSerialOpen, false},
};

bool SocketServer::Connection::DeviceFrame(const std::vector<std::uint8_t>& body) {
    DeviceRequest device;
    if (!DecodeDeviceRequest(body.data(), body.size(), device)) {
        return false;
    }
    if (peer.kind == Peer::Kind::Command) {
        DeviceReply refused;
        refused.tag = device.tag;
        refused.error = ERROR_ACCESS_DENIED;
        return devices.Send(EncodeDeviceReply(refused));
    }
    if (device.kind == kDeviceOpenFrame) {
        return devices.Send(EncodeDeviceReply(
            server.OpenDevice(devices, device.tag, device.in, device.code, peer.pid)));
    }
    if (device.kind == kDeviceCloseFrame) {
        DeviceReply closed;
        closed.tag = device.tag;
        closed.ok = devices.Close(device.handle);
        closed.error = closed.ok ? 0 : ERROR_INVALID_HANDLE;
        return devices.Send(EncodeDeviceReply(closed));
    }
    return devices.Request(std::move(device));
}

bool SocketServer::Connection::Message(const std::vector<std::uint8_t>& body) {
    Json message;
    if (!DecodeMessage(body.data(), body.size(), message)) {
        return false;
    }
    MessageFields f(message);
    const std::string op = f.Text(request::kOp);
    tagged = message.contains(request::kTag);
    tag = f.Word(request::kTag);
    Json reply = {{request::kOk, true}};
    if (f.Valid()) {
        const Route* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                          [&](const Route& r) { return op == r.name; });
        const bool known = route != std::end(kRoutes);
        if (peer.kind == Peer::Kind::Command && !(known && route->commandMayAsk)) {
            reply = Failed(ERROR_ACCESS_DENIED);
        } else if (!known) {
            reply = Failed(ERROR_NOT_SUPPORTED);
        } else {
            switch ((this->*route->handler)(message, f, reply)) {
            case After::Answer:
                break;
            case After::Answered:
                return true;
            case After::End:
                return false;
            }
        }
    }
    if (!f.Valid()) {
        reply = Failed(ERROR_INVALID_PARAMETER);
    } else if (tagged) {
        reply[request::kTag] = tag;
    }
    return devices.Send(EncodeMessage(reply));
}

void SocketServer::Serve(int fd, const Peer& peer) {
    if (peer.kind == Peer::Kind::Refused) {
        SendMessage(fd, Failed(ERROR_ACCESS_DENIED));
        return;
    }
    Connection connection(*this, fd, peer);
    // Out of the table before the request pipe closes (connection's end).
    struct Unregister {
        SocketServer& server;
        int fd;
        ~Unregister() {
            std::lock_guard guard(server.lock_);
            server.requestPipes_.erase(fd);
        }
    } unregister{*this, fd};
    std::vector<std::uint8_t> body;
    while (connection.NextFrame(body)) {
        const bool goOn = !body.empty() && IsDeviceRequestFrame(body[0])
                              ? connection.DeviceFrame(body)
                              : connection.Message(body);
        if (!goOn) {
            break;
        }
    }
    if (connection.helloPid > 0) {
        // The reaper handles our own programs; others are gone when their connection ends.
        if (!parts_.programs.Started(connection.helloPid)) {
            ce_reap::ReapProcess(stateDir_, connection.helloPid);
        }
    }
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
    Json reply = {{request::kOk, true}};
    if (!tag.is_null()) {
        reply[request::kTag] = tag;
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
