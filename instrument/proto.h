// Messages between programs and the instrument: a 4-byte little-endian length followed by a
// CBOR-encoded JSON object, over a Unix stream socket, optionally carrying one file descriptor.
#pragma once

#include "host/unique_fd.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

struct sockaddr_un;

namespace instrument {

using Json = nlohmann::json;

// Name of the socket inside ROOT/.instrument.
inline constexpr const char* kSocketName = "kernel.sock";
// Largest message accepted (device requests carry their buffers).
inline constexpr std::size_t kMaxMessage = 16u << 20;

// Sends one message; passFd >= 0 goes along with it. False on any failure.
bool SendMessage(int fd, const Json& message, int passFd = -1);
// Receives one message; a passed descriptor lands in *receivedFd (else -1). False at end of
// stream or on a malformed message.
bool ReceiveMessage(int fd, Json& message, int* receivedFd = nullptr);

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
