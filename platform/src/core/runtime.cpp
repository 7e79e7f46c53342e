#include "core/runtime.h"

#include "core/connection.h"
#include "core/text_convert.h"
#include "instrument/link/cepath.h"
#include "instrument/link/instrument_clock.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace ce_internal {
namespace {

// The connection to the instrument, shared by the program's threads: the socket, and the
// pair of pipes (requests, answers) that the instrument gives the program on it, which are
// quicker; the socket stays open, and its end tells the instrument that the program is gone.
// Every request carries a tag that its answer brings back, and answers may come in another
// order than their requests (a blocking device request is answered after later ones): a
// thread that waits for its answer reads the answers itself while no other thread does, and
// hands each answer it reads to the thread that waits for it. An answer nobody waits for is
// dropped (a handle's close is posted and gets none).
// Rules: the descriptors change only in Attach and OpenChannel, before other threads use the
// link. broken_, refused_, reading_, waiting_ and the waiters' answers only under lock_; only the
// thread that set reading_ uses reader_; whole frames go out under sendLock_.
class Link {
  public:
    struct Answer {
        bool done = false;
        bool isDevice = false;
        instrument::Json message;
        instrument::DeviceReply device;
    };

    void Attach(int socket) {
        std::lock_guard guard(lock_);
        socket_ = socket;
        send_ = socket;
        reader_.emplace(socket);
    }

    // Asks for the pipes; without them the requests go on over the socket.
    void OpenChannel() {
        std::lock_guard guard(lock_);
        instrument::Json reply;
        int fds[2] = {-1, -1};
        const instrument::Json request = {
            {instrument::request::kOp, instrument::request::Channel::kName},
            {instrument::request::kTag, NextTag()}};
        if (!instrument::SendMessage(socket_, request) ||
            !instrument::ReceiveMessage(socket_, reply, fds, 2) ||
            !reply.value(instrument::request::kOk, false) || fds[0] < 0 || fds[1] < 0) {
            for (int fd : fds) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            return;
        }
        send_ = fds[0];
        pipes_ = true;
        reader_.emplace(fds[1]);
    }

    std::uint32_t NextTag() {
        std::uint32_t tag = nextTag_.fetch_add(1, std::memory_order_relaxed);
        return tag == 0 ? nextTag_.fetch_add(1, std::memory_order_relaxed) : tag;
    }

    // Sends the frame and, with an answer given, waits for the answer tagged so.
    bool Exchange(std::uint32_t tag, const std::vector<std::uint8_t>& frame, Answer* answer) {
        std::unique_lock guard(lock_);
        if (send_ < 0 || broken_) {
            return false;
        }
        if (answer != nullptr) {
            waiting_[tag] = answer;
        }
        guard.unlock();
        bool sent = false;
        {
            std::lock_guard sending(sendLock_);
            sent =
                pipes_ ? instrument::WriteFrame(send_, frame) : instrument::SendFrame(send_, frame);
        }
        guard.lock();
        if (!sent) {
            Break();
            waiting_.erase(tag);
            return false;
        }
        while (answer != nullptr && !answer->done) {
            if (broken_) {
                waiting_.erase(tag);
                return false;
            }
            if (reading_) {
                changed_.wait(guard);
                continue;
            }
            reading_ = true;
            guard.unlock();
            Answer incoming;
            std::uint32_t incomingTag = 0;
            const bool got = Receive(incoming, incomingTag);
            guard.lock();
            reading_ = false;
            if (!got) {
                Break();
                continue;
            }
            if (incomingTag == 0 && !incoming.isDevice &&
                incoming.message.value(instrument::request::kError, 0u) ==
                    instrument::request::kConnectionRefusedError) {
                refused_ = true; // the instrument closes the connection after its refusal
            }
            auto it = waiting_.find(incomingTag);
            if (it != waiting_.end()) {
                *it->second = std::move(incoming);
                it->second->done = true;
                waiting_.erase(it);
            }
            changed_.notify_all();
        }
        return true;
    }

    // Whether the instrument refused the connection (requests.h: too many connections).
    bool Refused() {
        std::lock_guard guard(lock_);
        return refused_;
    }

  private:
    void Break() {
        broken_ = true;
        changed_.notify_all();
    }

    // Reads and decodes one answer; false when the connection ended or sent no answer.
    bool Receive(Answer& answer, std::uint32_t& tag) {
        if (!reader_->Next(buffer_)) {
            return false;
        }
        if (!buffer_.empty() && buffer_[0] == instrument::kDeviceReplyFrame) {
            answer.isDevice = true;
            if (!instrument::DecodeDeviceReply(buffer_.data(), buffer_.size(), answer.device)) {
                return false;
            }
            tag = answer.device.tag;
            return true;
        }
        if (!instrument::DecodeMessage(buffer_.data(), buffer_.size(), answer.message)) {
            return false;
        }
        auto t = answer.message.find(instrument::request::kTag);
        tag = t != answer.message.end() && t->is_number_unsigned()
                  ? static_cast<std::uint32_t>(t->get<std::uint64_t>())
                  : 0;
        return true;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    int socket_ = -1;
    int send_ = -1;
    bool pipes_ = false;
    bool broken_ = false;
    bool refused_ = false;
    bool reading_ = false;
    std::map<std::uint32_t, Answer*> waiting_;
    std::optional<instrument::FrameReader> reader_; // the reading thread's
    std::vector<std::uint8_t> buffer_;              // the reading thread's
    std::mutex sendLock_;
    std::atomic<std::uint32_t> nextTag_{1};
};

struct Runtime {
    std::filesystem::path root;
    std::u16string module;
    std::u16string commandLine;
    instrument::Config config;
    Link link;
};

Runtime& rt() {
    static Runtime* r = new Runtime; // lives until the process ends
    return *r;
}

} // namespace

const std::filesystem::path& DeviceRoot() {
    return rt().root;
}
std::filesystem::path StateDir() {
    return rt().root / ".instrument";
}
const std::u16string& ModulePath() {
    return rt().module;
}
const std::u16string& CommandLine() {
    return rt().commandLine;
}
const instrument::Config& InstrumentConfig() {
    return rt().config;
}

// Hooks for tests (ce_testing/runtime.h).
void SetDeviceRootForTesting(const std::filesystem::path& root) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(root, ec);
    rt().root = ec ? root : canonical;
}
void SetConfigForTesting(const instrument::Config& config) {
    rt().config = config;
}
void SetModulePathForTesting(const std::u16string& path) {
    rt().module = path;
}
void SetCommandLineForTesting(const std::u16string& line) {
    rt().commandLine = line;
}

bool Boot(const char* programName) {
    Runtime& r = rt();
    // The program's requests go into a pipe. As on the instrument, a write to a pipe nobody
    // reads fails instead of ending the program; the threads started later keep the mask.
    instrument::BlockPipeSignal();
    const char* root = std::getenv(kEnvRoot);
    if (root == nullptr || *root == 0) {
        std::fprintf(stderr,
                     "%s: not running on an instrument (%s is not set); start it with "
                     "'instrument --root DIR run \"CE PATH\"'\n",
                     programName, kEnvRoot);
        return false;
    }
    std::error_code ec;
    r.root = std::filesystem::canonical(root, ec);
    if (ec) {
        std::fprintf(stderr, "%s: the instrument root %s cannot be used: %s\n", programName, root,
                     ec.message().c_str());
        return false;
    }
    std::string error;
    auto config = instrument::LoadConfig(StateDir() / "instrument.toml", error);
    if (!config) {
        std::fprintf(stderr, "%s: %s\n", programName, error.c_str());
        return false;
    }
    r.config = *config;
    ce_clock::InstrumentClock::Attach(StateDir());
    ce_clock::MarkSanitizerThreads();
    const int control = instrument::ConnectToInstrument(StateDir());
    if (control < 0) {
        std::fprintf(stderr, "%s: cannot reach the instrument at %s: %s\n", programName,
                     r.root.c_str(), std::strerror(errno));
        return false;
    }
    r.link.Attach(control);
    if (const char* module = std::getenv(kEnvModule)) {
        r.module = FromUtf8(module);
    } else {
        std::error_code ignored;
        r.module = instrument::HostToCePath(
            r.root, std::filesystem::read_symlink("/proc/self/exe", ignored));
    }
    if (const char* line = std::getenv(kEnvCommandLine)) {
        r.commandLine = FromUtf8(line);
    }
    instrument::Json reply;
    using instrument::request::Hello;
    instrument::Json hello = {{instrument::request::kOp, Hello::kName},
                              {Hello::kPid, static_cast<int>(getpid())},
                              {Hello::kProgram, ToUtf8(r.module)}};
    const bool answered = CallInstrument(hello, reply);
    if (!answered && r.link.Refused()) {
        std::fprintf(stderr,
                     "%s: the instrument at %s refused the connection: it serves too many "
                     "connections (of this program or in all)\n",
                     programName, r.root.c_str());
        return false;
    }
    if (!answered || !reply.value(instrument::request::kOk, false)) {
        std::fprintf(stderr, "%s: the instrument at %s did not accept this program\n", programName,
                     r.root.c_str());
        return false;
    }
    r.link.OpenChannel();
    return true;
}

bool CallInstrument(instrument::Json request, instrument::Json& reply) {
    Link& link = rt().link;
    const std::uint32_t tag = link.NextTag();
    request[instrument::request::kTag] = tag;
    Link::Answer answer;
    if (!link.Exchange(tag, instrument::EncodeMessage(request), &answer) || answer.isDevice) {
        return false;
    }
    reply = std::move(answer.message);
    return true;
}

bool PostToInstrument(instrument::Json request) {
    Link& link = rt().link;
    const std::uint32_t tag = link.NextTag();
    request[instrument::request::kTag] = tag;
    return link.Exchange(tag, instrument::EncodeMessage(request), nullptr);
}

bool CallDevice(instrument::DeviceRequest& request, instrument::DeviceReply& reply) {
    Link& link = rt().link;
    request.tag = link.NextTag();
    Link::Answer answer;
    {
        // A driver may spend its time waiting in instrument time: the thread waits for it.
        ce_clock::RequestWait waiting("a device request");
        if (!link.Exchange(request.tag, instrument::EncodeDeviceRequest(request), &answer) ||
            !answer.isDevice) {
            return false;
        }
    }
    reply = std::move(answer.device);
    return true;
}

bool PostDevice(instrument::DeviceRequest& request) {
    Link& link = rt().link;
    request.tag = link.NextTag();
    return link.Exchange(request.tag, instrument::EncodeDeviceRequest(request), nullptr);
}

void ReportExitCode(std::uint32_t exitCode) {
    instrument::Json reply;
    using instrument::request::Exit;
    CallInstrument({{instrument::request::kOp, Exit::kName}, {Exit::kExitCode, exitCode}}, reply);
}

void Journal(instrument::Json entry) {
    instrument::Json reply;
    using instrument::request::Journal;
    CallInstrument(
        {{instrument::request::kOp, Journal::kName}, {Journal::kEntry, std::move(entry)}}, reply);
}

int OpenInstrumentConnection() {
    if (rt().root.empty()) {
        errno = ENOENT;
        return -1;
    }
    return instrument::ConnectToInstrument(StateDir());
}

bool AskOnNewConnection(int fd, const instrument::Json& request, instrument::Json& reply, int* fds,
                        std::size_t count) {
    [[maybe_unused]] const bool sent = instrument::SendMessage(fd, request);
    return instrument::ReceiveMessage(fd, reply, fds, fds != nullptr ? count : 0);
}

} // namespace ce_internal
