#include "proto.h"

#include "host/write_all.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace instrument {
namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, const int* passFds,
              std::size_t passCount) {
    bool first = true;
    while (size > 0) {
        iovec iov{const_cast<std::uint8_t*>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
        if (first && passCount > 0) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * passCount);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * passCount);
            std::memcpy(CMSG_DATA(c), passFds, sizeof(int) * passCount);
        }
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        first = false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes; passed descriptors land in the free (-1) places of received, and
// those beyond its count are closed.
bool ReadAll(int fd, std::uint8_t* data, std::size_t size, int* received,
             std::size_t receivedCount) {
    while (size > 0) {
        iovec iov{data, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                int* place = std::find(received, received + receivedCount, -1);
                if (place != received + receivedCount) {
                    *place = passed;
                } else {
                    close(passed);
                }
            }
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Walks a CBOR body without building it and stops at the first bound it exceeds, so that
// neither the depth of the reader's recursion nor the values built afterwards are unbounded.
class BoundsCheck final : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t elements) override { return Open(elements); }
    bool key(string_t&) override { return Value(); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t elements) override { return Open(elements); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool Value() { return ++values_ <= kMaxValues; }
    // elements is -1 for a container of indefinite length.
    bool Open(std::size_t elements) {
        const bool fits = elements == static_cast<std::size_t>(-1) || elements <= kMaxValues;
        return fits && Value() && ++depth_ <= kMaxNesting;
    }
    bool Close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

} // namespace

bool DecodeMessage(const std::uint8_t* data, std::size_t size, Json& message) {
    message = Json();
    BoundsCheck bounds;
    try {
        if (!Json::sax_parse(data, data + size, &bounds, Json::input_format_t::cbor, true)) {
            return false;
        }
        message = Json::from_cbor(data, data + size, true, false);
    } catch (const Json::exception&) {
        message = Json();
        return false;
    }
    return !message.is_discarded() && message.is_object();
}

const Json* MessageFields::Find(const char* name, bool (Json::*isType)() const noexcept) {
    auto it = message_.find(name);
    if (it == message_.end()) {
        return nullptr;
    }
    if (!((*it).*isType)()) {
        valid_ = false;
        return nullptr;
    }
    return &*it;
}

std::string MessageFields::Text(const char* name, std::string fallback) {
    const Json* v = Find(name, &Json::is_string);
    return v != nullptr ? v->get_ref<const std::string&>() : fallback;
}

std::uint32_t MessageFields::Word(const char* name, std::uint32_t fallback) {
    const Json* v = Find(name, &Json::is_number_integer);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= UINT32_MAX) {
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
    valid_ = false;
    return fallback;
}

int MessageFields::Int(const char* name, int fallback) {
    const Json* v = Find(name, &Json::is_number_integer);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_number_unsigned()
            ? v->get<std::uint64_t>() <= INT_MAX
            : v->get<std::int64_t>() >= INT_MIN && v->get<std::int64_t>() <= INT_MAX) {
        return static_cast<int>(v->get<std::int64_t>());
    }
    valid_ = false;
    return fallback;
}

bool MessageFields::Flag(const char* name, bool fallback) {
    const Json* v = Find(name, &Json::is_boolean);
    return v != nullptr ? v->get<bool>() : fallback;
}

std::string MessageFields::Binary(const char* name) {
    const Json* v = Find(name, &Json::is_binary);
    return v != nullptr ? BytesOf(*v) : std::string();
}

Json MessageFields::Object(const char* name) {
    const Json* v = Find(name, &Json::is_object);
    return v != nullptr ? *v : Json::object();
}

bool SendMessage(int fd, const Json& message, int passFd) {
    return SendMessage(fd, message, &passFd, passFd >= 0 ? 1 : 0);
}

bool SendMessage(int fd, const Json& message, const int* passFds, std::size_t passCount) {
    std::vector<std::uint8_t> frame = EncodeMessage(message);
    return !frame.empty() && passCount <= kMaxPassedFds &&
           WriteAll(fd, frame.data(), frame.size(), passFds, passCount);
}

bool ReceiveMessage(int fd, Json& message, int* receivedFd) {
    return ReceiveMessage(fd, message, receivedFd, receivedFd != nullptr ? 1 : 0);
}

bool ReceiveMessage(int fd, Json& message, int* receivedFds, std::size_t count) {
    std::fill(receivedFds, receivedFds + count, -1);
    std::uint8_t header[4];
    if (!ReadAll(fd, header, 4, receivedFds, count)) {
        return false;
    }
    const std::uint32_t n = wire::LoadLe32(header);
    if (n > kMaxMessage) {
        return false;
    }
    // The body grows as its bytes arrive: a length alone reserves no memory.
    std::vector<std::uint8_t> body;
    constexpr std::size_t kChunk = 64u << 10;
    while (body.size() < n) {
        const std::size_t have = body.size();
        body.resize(have + std::min<std::size_t>(kChunk, n - have));
        if (!ReadAll(fd, body.data() + have, body.size() - have, receivedFds, count)) {
            return false;
        }
    }
    return DecodeMessage(body.data(), body.size(), message);
}

namespace {

constexpr std::size_t kRequestHeader = 28;
constexpr std::size_t kReplyHeader = 24;

// A frame of the given body size with its length in front; the body starts at byte 4.
std::vector<std::uint8_t> FrameOf(std::size_t bodySize) {
    std::vector<std::uint8_t> frame(4 + bodySize);
    wire::StoreLe32(frame.data(), static_cast<std::uint32_t>(bodySize));
    return frame;
}

} // namespace

std::vector<std::uint8_t> EncodeDeviceRequest(const DeviceRequest& r) {
    std::vector<std::uint8_t> frame = FrameOf(kRequestHeader + r.in.size() + r.outContent.size());
    std::uint8_t* b = frame.data() + 4;
    b[0] = r.kind;
    b[1] = r.hasOut ? 1 : 0;
    wire::StoreLe32(b + 4, r.tag);
    wire::StoreLe32(b + 8, r.handle);
    wire::StoreLe32(b + 12, r.code);
    wire::StoreLe32(b + 16, r.outSize);
    wire::StoreLe32(b + 20, static_cast<std::uint32_t>(r.in.size()));
    wire::StoreLe32(b + 24, static_cast<std::uint32_t>(r.outContent.size()));
    std::memcpy(b + kRequestHeader, r.in.data(), r.in.size());
    std::memcpy(b + kRequestHeader + r.in.size(), r.outContent.data(), r.outContent.size());
    return frame;
}

std::vector<std::uint8_t> EncodeDeviceReply(const DeviceReply& r) {
    std::vector<std::uint8_t> frame = FrameOf(kReplyHeader + r.out.size());
    std::uint8_t* b = frame.data() + 4;
    b[0] = kDeviceReplyFrame;
    b[1] = static_cast<std::uint8_t>((r.ok ? 1 : 0) | (r.resultWord ? 2 : 0) |
                                     (r.opensAlways ? 4 : 0));
    wire::StoreLe32(b + 4, r.tag);
    wire::StoreLe32(b + 8, r.error);
    wire::StoreLe32(b + 12, r.returned);
    wire::StoreLe32(b + 16, r.resultWord.value_or(0));
    wire::StoreLe32(b + 20, static_cast<std::uint32_t>(r.out.size()));
    std::memcpy(b + kReplyHeader, r.out.data(), r.out.size());
    return frame;
}

bool DecodeDeviceRequest(const std::uint8_t* b, std::size_t size, DeviceRequest& r) {
    if (size < kRequestHeader || !IsDeviceRequestFrame(b[0]) || (b[1] & ~1u) != 0 || b[2] != 0 ||
        b[3] != 0) {
        return false;
    }
    const std::uint64_t inSize = wire::LoadLe32(b + 20);
    const std::uint64_t contentSize = wire::LoadLe32(b + 24);
    if (kRequestHeader + inSize + contentSize != size) {
        return false;
    }
    r.kind = b[0];
    r.hasOut = (b[1] & 1u) != 0;
    r.tag = wire::LoadLe32(b + 4);
    r.handle = wire::LoadLe32(b + 8);
    r.code = wire::LoadLe32(b + 12);
    r.outSize = wire::LoadLe32(b + 16);
    const char* data = reinterpret_cast<const char*>(b + kRequestHeader);
    r.in.assign(data, inSize);
    r.outContent.assign(data + inSize, contentSize);
    return true;
}

bool DecodeDeviceReply(const std::uint8_t* b, std::size_t size, DeviceReply& r) {
    if (size < kReplyHeader || b[0] != kDeviceReplyFrame || (b[1] & ~7u) != 0 || b[2] != 0 ||
        b[3] != 0 || kReplyHeader + std::uint64_t{wire::LoadLe32(b + 20)} != size) {
        return false;
    }
    r.ok = (b[1] & 1u) != 0;
    r.opensAlways = (b[1] & 4u) != 0;
    r.tag = wire::LoadLe32(b + 4);
    r.error = wire::LoadLe32(b + 8);
    r.returned = wire::LoadLe32(b + 12);
    r.resultWord.reset();
    if ((b[1] & 2u) != 0) {
        r.resultWord = wire::LoadLe32(b + 16);
    }
    r.out.assign(reinterpret_cast<const char*>(b + kReplyHeader), size - kReplyHeader);
    return true;
}

std::vector<std::uint8_t> EncodeMessage(const Json& message) {
    std::vector<std::uint8_t> frame(4);
    Json::to_cbor(message, frame);
    if (frame.size() - 4 > kMaxMessage) {
        return {};
    }
    wire::StoreLe32(frame.data(), static_cast<std::uint32_t>(frame.size() - 4));
    return frame;
}

bool SendFrame(int fd, const std::vector<std::uint8_t>& frame) {
    return !frame.empty() && WriteAll(fd, frame.data(), frame.size(), nullptr, 0);
}

bool WriteFrame(int fd, const std::vector<std::uint8_t>& frame) {
    return !frame.empty() && host::WriteAll(fd, frame.data(), frame.size());
}

void BlockPipeSignal() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

bool FrameReader::Next(std::vector<std::uint8_t>& body) {
    body.clear();
    std::uint8_t header[4];
    if (!Take(header, 4)) {
        return false;
    }
    const std::uint32_t n = wire::LoadLe32(header);
    if (n > kMaxMessage) {
        return false;
    }
    // The body grows as its bytes arrive: a length alone reserves no memory.
    constexpr std::size_t kChunk = 64u << 10;
    while (body.size() < n) {
        const std::size_t have = body.size();
        body.resize(have + std::min<std::size_t>(kChunk, n - have));
        if (!Take(body.data() + have, body.size() - have)) {
            return false;
        }
    }
    return true;
}

bool FrameReader::Take(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        if (start_ == end_) {
            start_ = 0;
            ssize_t n = read(fd_, buffer_, sizeof(buffer_));
            if (n < 0 && errno == EINTR) {
                end_ = 0;
                continue;
            }
            if (n <= 0) {
                end_ = 0;
                return false;
            }
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t part = std::min(size, end_ - start_);
        std::memcpy(out, buffer_ + start_, part);
        start_ += part;
        out += part;
        size -= part;
    }
    return true;
}

bool SocketAddress(const std::filesystem::path& stateDir, sockaddr_un& addr,
                   host::UniqueFd& dirFd) {
    // Long folder names do not fit into sun_path; go through an open descriptor of the folder.
    dirFd.Reset();
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::string path = (stateDir / kSocketName).string();
    if (path.size() >= sizeof(addr.sun_path)) {
        dirFd.Reset(open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dirFd) {
            return false;
        }
        path = "/proc/self/fd/" + std::to_string(dirFd.Get()) + "/" + kSocketName;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ConnectToInstrument(const std::filesystem::path& stateDir) {
    sockaddr_un addr;
    host::UniqueFd dirFd;
    if (!SocketAddress(stateDir, addr, dirFd)) {
        return -1;
    }
    host::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int saved = errno;
    if (fd && connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        saved = errno;
        fd.Reset();
    }
    dirFd.Reset();
    errno = saved;
    return fd.Release();
}

Json Bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return Json::binary(std::vector<std::uint8_t>(p, p + size));
}

std::string BytesOf(const Json& value) {
    if (!value.is_binary()) {
        return {};
    }
    const auto& b = value.get_binary();
    return std::string(b.begin(), b.end());
}

} // namespace instrument
