#include "socket_server.h"

#include "instrument/text.h"
#include "kernel_objects_reap.h"
#include "wire/error_codes.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>

namespace instrument {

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
    sockaddr_un addr;
    host::UniqueFd dirFd;
    if (!SocketAddress(stateDir_, addr, dirFd)) {
        error = "cannot address the socket in " + stateDir_.string();
        return false;
    }
    listenFd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool bound = listenFd_ &&
                 bind(listenFd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 listen(listenFd_.Get(), 64) == 0;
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
    for (int fd : connectionFds_) {
        shutdown(fd, SHUT_RDWR);
    }
}

void SocketServer::BeginStop() {
    std::lock_guard guard(lock_);
    stopping_ = true;
    ShutdownConnectionsLocked();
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
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) {
        t.join();
    }
}

void SocketServer::AcceptLoop() {
    for (;;) {
        host::UniqueFd fd(accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        connectionFds_.push_back(fd.Get());
        connectionThreads_.emplace_back([this, connection = std::move(fd)]() mutable {
            ServeConnection(std::move(connection));
        });
    }
}

void SocketServer::ServeConnection(host::UniqueFd connection) {
    const int fd = connection.Get();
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
            parts_.journal.Write(std::move(entry));
        } else if (op == "spawn" || op == "run") {
            std::uint32_t error = 0;
            int owner = op == "run" ? 0 : helloPid;
            int pid = parts_.programs.StartProgram(request.value("module", ""),
                                                   request.value("cmdline", ""), owner, &error);
            reply =
                pid > 0 ? Json{{"ok", true}, {"pid", pid}} : Json{{"ok", false}, {"error", error}};
        } else if (op == "terminate") {
            if (!parts_.programs.TerminateProgram(request.value("pid", 0),
                                                  request.value("exit_code", 0u))) {
                reply = {{"ok", false}, {"error", ERROR_INVALID_HANDLE}};
            }
        } else if (op == "exit") {
            parts_.programs.ProgramEnding(helloPid, request.value("exit_code", 0u));
        } else if (op == "wait_idle") {
            reply["last_exit_status"] = parts_.resets.WaitIdle();
        } else if (op == "reset") {
            // The operator's reset button; answered once the reset is done.
            if (!parts_.resets.OperatorReset()) {
                reply = {{"ok", false}, {"error", ERROR_NOT_READY}};
            }
        } else if (op == "activate_device") {
            reply = parts_.devices.Activate(request, helloPid);
        } else if (op == "deactivate_device") {
            reply = parts_.devices.Deactivate(request, helloPid);
        } else if (op == "device_open") {
            ServeDevice(fd, request);
            break;
        } else if (op == "serial_open") {
            parts_.serial.Serve(fd, request);
            break;
        } else {
            reply = {{"ok", false}, {"error", ERROR_NOT_SUPPORTED}};
        }
        if (!SendMessage(fd, reply)) {
            break;
        }
    }
    if (helloPid > 0) {
        // The reaper handles our own programs; others are gone when their connection ends.
        if (!parts_.programs.Started(helloPid)) {
            ce_reap::ReapProcess(stateDir_, helloPid);
        }
    }
    std::lock_guard guard(lock_);
    std::erase(connectionFds_, fd);
    connection.Reset();
}

void SocketServer::ServeDevice(int fd, const Json& openRequest) {
    std::string name = AsciiUpper(openRequest.value("name", ""));
    int pid = openRequest.value("pid", 0);
    std::uint32_t access = openRequest.value("access", 0u);
    std::uint32_t error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DeviceContext> context = parts_.devices.Open(name, access, pid, &error);
    parts_.journal.Write({{"kind", "device_open"},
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
        parts_.journal.Write({{"kind", "device_request"},
                              {"device", name},
                              {"code", code},
                              {"input", ToHex(in)},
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
        parts_.resets.RequestAnswered();
        if (!sent) {
            break;
        }
    }
}

} // namespace instrument
