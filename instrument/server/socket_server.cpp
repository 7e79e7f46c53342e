#include "socket_server.h"

#include "connection.h"
#include "connection_devices.h"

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
                                     const std::string& deviceName, std::uint32_t access, int pid,
                                     std::optional<std::uint32_t> named) {
    const std::string name = AsciiUpper(deviceName);
    std::uint32_t error = ERROR_FILE_NOT_FOUND;
    bool opensAlways = false;
    std::unique_ptr<DeviceContext> context;
    if (named && !devices.CanName(*named)) {
        error = ERROR_INVALID_HANDLE; // a program's mistake: its requests on it find no handle
    } else {
        context = parts_.devices.Open(name, access, pid, &error, &opensAlways);
    }
    const std::string quotedName = Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    // {"access","device","kind","last_error"} "ms" {"pid","result"} "seq"
    std::string head = "\"access\":";
    head.reserve(96);
    AppendDecimal(head, access);
    head += ",\"device\":";
    head += quotedName;
    head += ",\"kind\":\"device_open\",\"last_error\":";
    AppendDecimal(head, context ? 0u : error);
    std::string middle = "\"pid\":";
    AppendSigned(middle, pid);
    middle += context ? ",\"result\":true" : ",\"result\":false";
    parts_.journal.WriteFields(head, middle);
    DeviceReply reply;
    reply.tag = tag;
    if (!context) {
        reply.error = error;
        return reply;
    }
    reply.ok = true;
    reply.opensAlways = opensAlways;
    reply.returned = devices.Add(quotedName, std::move(context), named.value_or(0));
    return reply;
}

} // namespace instrument
