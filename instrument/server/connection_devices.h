// The device handles of one connection of the instrument's socket and the connection's sending
// side, for the socket server and its request handlers.
#pragma once

#include "device_manager.h"
#include "host/unique_fd.h"
#include "instrument/link/journal.h"
#include "instrument/link/proto.h"
#include "instrument/link/text.h"
#include "reset_control.h"
#include "wire/error_codes.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace instrument {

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

    // quotedName: the device's name as a JSON string, for the journal. named: the handle that
    // a posted open names (one that CanName accepted), 0 for the next of the instrument's.
    std::uint32_t Add(std::string quotedName, std::unique_ptr<DeviceContext> context,
                      std::uint32_t named = 0) {
        const std::uint32_t handle = named != 0 ? named : nextHandle_++;
        handles_.emplace(
            handle, std::make_unique<Handle>(*this, std::move(quotedName), std::move(context)));
        return handle;
    }
    bool Close(std::uint32_t handle) { return handles_.erase(handle) > 0; }
    // Whether a posted open may name this handle: one of the programs' range, not open.
    bool CanName(std::uint32_t handle) const {
        return handle >= kPostedHandleFirst && handles_.count(handle) == 0;
    }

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
        // The journal line's fields of the request being served (one at a time).
        std::string journalHead;
        std::string journalMiddle;
    };

    bool Execute(Handle& h, const DeviceRequest& request) {
        IoResult result = h.context->IoControl(request.code, request.in, request.outSize,
                                               request.hasOut, request.outContent);
        // {"code","device","input","kind","last_error"} "ms" {"pid","result"} "seq", put
        // together in the handle's buffers, which keep their capacity from request to request.
        std::string& head = h.journalHead;
        head.assign("\"code\":");
        AppendDecimal(head, request.code);
        head += ",\"device\":";
        head += h.quotedName;
        head += ",\"input\":\"";
        AppendHex(head, request.in);
        head += "\",\"kind\":\"device_request\",\"last_error\":";
        AppendDecimal(head, result.ok ? 0u : result.error);
        std::string& middle = h.journalMiddle;
        middle.assign("\"pid\":");
        AppendSigned(middle, pid_);
        middle += result.ok ? ",\"result\":true" : ",\"result\":false";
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

} // namespace instrument
