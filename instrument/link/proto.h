// Messages between programs and the instrument: a 4-byte little-endian length followed by a
// CBOR-encoded JSON object (or a compact device frame, below), over a Unix stream socket,
// optionally carrying one file descriptor.
#pragma once

#include "host/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct sockaddr_un;

namespace instrument {

using Json = nlohmann::json;

// Name of the socket inside ROOT/.instrument.
inline constexpr const char* kSocketName = "kernel.sock";
// Largest message accepted (device requests carry their buffers).
inline constexpr std::size_t kMaxMessage = 16u << 20;
// Deepest nesting of arrays and objects in a message, and most values in one: a message is
// outside input, decoded within these bounds before any value is built.
inline constexpr std::size_t kMaxNesting = 16;
inline constexpr std::size_t kMaxValues = 1u << 18;

// Most descriptors that go along with one message.
inline constexpr std::size_t kMaxPassedFds = 2;

// Sends one message over a socket; passFd >= 0 goes along with it. False on any failure.
bool SendMessage(int fd, const Json& message, int passFd = -1);
bool SendMessage(int fd, const Json& message, const int* passFds, std::size_t passCount);
// Receives one message from a socket; a passed descriptor lands in *receivedFd (else -1).
// False at end of stream or on a malformed message.
bool ReceiveMessage(int fd, Json& message, int* receivedFd = nullptr);
// The same with up to count passed descriptors, in the order sent (-1 where none came).
bool ReceiveMessage(int fd, Json& message, int* receivedFds, std::size_t count);

// Decodes a message body: a CBOR object within kMaxNesting and kMaxValues. False when the
// body is malformed, exceeds a bound or is no object.
bool DecodeMessage(const std::uint8_t* data, std::size_t size, Json& message);

// Reads the fields of a received message, checking each one's type where it is read. An
// absent field gives the fallback; a field of the wrong type or out of range gives the
// fallback too and makes Valid() false, so that the request is refused as a whole.
class MessageFields {
  public:
    explicit MessageFields(const Json& message) : message_(message) {}

    std::string Text(const char* name, std::string fallback = {});
    std::uint32_t Word(const char* name, std::uint32_t fallback = 0);
    int Int(const char* name, int fallback = 0);
    bool Flag(const char* name, bool fallback = false);
    // A byte string (Bytes()).
    std::string Binary(const char* name);
    // An object; an empty one when absent.
    Json Object(const char* name);

    bool Valid() const { return valid_; }

  private:
    // The field, null when absent or (marking the message invalid) when of the wrong type.
    const Json* Find(const char* name, bool (Json::*isType)() const noexcept);

    const Json& message_;
    bool valid_ = true;
};

// The compact frames of device requests, the hot path between a program and the instrument:
// a body whose first byte is kDeviceRequestFrame or kDeviceReplyFrame (no CBOR object starts
// so) followed by little-endian words and the buffers. A frame whose sizes do not add up to
// its length does not decode.
inline constexpr std::uint8_t kDeviceRequestFrame = 0x01;
inline constexpr std::uint8_t kDeviceReplyFrame = 0x02;
// The opening and closing of a device handle in the request's layout: an open gives the access
// as its code and the device's name as its input, and its reply the new handle as "returned";
// a close gives the handle and gets no reply: the program goes on at once, and a reply left in
// its answers would cost it a read, or a wake-up when it already waits for its next answer.
inline constexpr std::uint8_t kDeviceOpenFrame = 0x03;
inline constexpr std::uint8_t kDeviceCloseFrame = 0x04;
// An open that gets no reply either, of a device whose answered open said that its opens
// always succeed (DeviceReply::opensAlways): the program names the new handle itself, from
// kPostedHandleFirst up, so that a one-shot query costs one round trip instead of two. The
// instrument journals it as it would an answered open.
inline constexpr std::uint8_t kDevicePostedOpenFrame = 0x05;
// The handles a program names; the instrument numbers the handles of answered opens from 1.
inline constexpr std::uint32_t kPostedHandleFirst = 0x80000000u;

// True for the first byte of a frame that DecodeDeviceRequest takes.
inline bool IsDeviceRequestFrame(std::uint8_t first) {
    return first == kDeviceRequestFrame || first == kDeviceOpenFrame ||
           first == kDeviceCloseFrame || first == kDevicePostedOpenFrame;
}

// One I/O control request on an open device handle of the connection (or an open or close).
struct DeviceRequest {
    std::uint8_t kind = kDeviceRequestFrame;
    std::uint32_t tag = 0;    // the reply carries it back
    std::uint32_t handle = 0; // as device_open answered it
    std::uint32_t code = 0;
    std::uint32_t outSize = 0;
    bool hasOut = false;
    std::string in;
    std::string outContent; // what the output buffer held, for drivers that read it
};

struct DeviceReply {
    std::uint32_t tag = 0;
    bool ok = false;
    std::uint32_t error = 0;
    std::uint32_t returned = 0;
    std::optional<std::uint32_t> resultWord; // written through the output pointer itself
    std::string out;
    // In the reply of an open that succeeded: the device's opens never fail (a built-in driver
    // that refuses none), so the program may post its later opens (kDevicePostedOpenFrame).
    bool opensAlways = false;
};

// Encode a whole frame (length and body), ready to be sent.
std::vector<std::uint8_t> EncodeDeviceRequest(const DeviceRequest& request);
std::vector<std::uint8_t> EncodeDeviceReply(const DeviceReply& reply);
// A message as a whole frame; empty when it exceeds kMaxMessage.
std::vector<std::uint8_t> EncodeMessage(const Json& message);
// Decode a frame's body; false when it is not such a frame or does not add up.
bool DecodeDeviceRequest(const std::uint8_t* data, std::size_t size, DeviceRequest& request);
bool DecodeDeviceReply(const std::uint8_t* data, std::size_t size, DeviceReply& reply);

// Sends a whole frame over a socket, or writes it to a pipe. False on any failure. Writes to a
// pipe whose reader is gone raise SIGPIPE: the threads that write to pipes keep it blocked
// (BlockPipeSignal), so that such a write fails with EPIPE instead.
bool SendFrame(int fd, const std::vector<std::uint8_t>& frame);
bool WriteFrame(int fd, const std::vector<std::uint8_t>& frame);
// Blocks SIGPIPE for the calling thread and the threads it starts afterwards.
void BlockPipeSignal();

// Reads frames (of either kind) from a socket or a pipe, as many bytes at a time as are there.
// Descriptors passed along are not taken (the kernel closes them).
class FrameReader {
  public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // The next frame's body; false at end of stream, on a read error or on a length over
    // kMaxMessage.
    bool Next(std::vector<std::uint8_t>& body);
    // Whether bytes of a next frame wait here already.
    bool Buffered() const { return start_ < end_; }

  private:
    bool Take(std::uint8_t* out, std::size_t size);

    int fd_;
    std::uint8_t buffer_[4096];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Fills a socket address for ROOT/.instrument/kernel.sock; the address may name dirFd, which
// must stay open until bind or connect is done.
bool SocketAddress(const std::filesystem::path& stateDir, ::sockaddr_un& addr,
                   host::UniqueFd& dirFd);

// Connects to the instrument whose state folder is given; -1 with errno set on failure.
int ConnectToInstrument(const std::filesystem::path& stateDir);

// Binary buffers travel as CBOR byte strings.
Json Bytes(const void* data, std::size_t size);
std::string BytesOf(const Json& value);

} // namespace instrument
