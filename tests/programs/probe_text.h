// Text helpers for the test programs of the instrument: their output is plain ASCII lines.
#pragma once

#include <cstdio>
#include <string>

namespace probe_text {

// The text with every character beyond ASCII as '?'.
inline std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// One line on stdout, flushed at once so that a test reading it sees it as it happens.
inline void Say(const char* format, auto... values) {
    if constexpr (sizeof...(values) == 0) {
        std::fputs(format, stdout);
    } else {
        std::printf(format, values...);
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace probe_text
