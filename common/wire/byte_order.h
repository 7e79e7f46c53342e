// Little-endian words and wide texts as they lie in records that cross a process, file or
// driver boundary. Every reader and writer of such a record uses these, whatever the host's
// byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline std::uint16_t LoadLe16(const void* at) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t LoadLe32(const void* at) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t LoadLe64(const void* at) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    return static_cast<std::uint64_t>(LoadLe32(p)) |
           (static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32);
}

inline void StoreLe16(void* at, std::uint16_t value) {
    auto* p = static_cast<std::uint8_t*>(at);
    p[0] = static_cast<std::uint8_t>(value & 0xFFu);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreLe32(void* at, std::uint32_t value) {
    auto* p = static_cast<std::uint8_t*>(at);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
    }
}

inline void StoreLe64(void* at, std::uint64_t value) {
    auto* p = static_cast<std::uint8_t*>(at);
    StoreLe32(p, static_cast<std::uint32_t>(value));
    StoreLe32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

// Appends a word to a byte container (std::string or a vector of bytes).
template <typename Bytes> void AppendLe16(Bytes& out, std::uint16_t value) {
    std::uint8_t bytes[2];
    StoreLe16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

template <typename Bytes> void AppendLe32(Bytes& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    StoreLe32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

template <typename Bytes> void AppendLe64(Bytes& out, std::uint64_t value) {
    std::uint8_t bytes[8];
    StoreLe64(bytes, value);
    out.insert(out.end(), bytes, bytes + 8);
}

// Writes the text's UTF-16 units and a terminator; returns the position behind them.
inline std::uint8_t* StoreWideText(std::uint8_t* at, std::u16string_view text) {
    for (char16_t c : text) {
        StoreLe16(at, static_cast<std::uint16_t>(c));
        at += 2;
    }
    StoreLe16(at, 0);
    return at + 2;
}

// Reads a text of `chars` units whose last one, and only that one, is the terminator.
inline bool LoadWideText(const std::uint8_t* at, std::size_t chars, std::u16string& out) {
    std::u16string text;
    for (std::size_t i = 0; i < chars; ++i) {
        const auto c = static_cast<char16_t>(LoadLe16(at + 2 * i));
        if ((c == 0) != (i + 1 == chars)) {
            return false;
        }
        if (c != 0) {
            text += c;
        }
    }
    out = std::move(text);
    return true;
}

} // namespace wire
