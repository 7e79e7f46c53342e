// A name that the system spells in 16-bit characters (wire/names.h), turned at compile time into
// the 8-bit spelling of the interfaces that take char: the drivers' host interface, the tools.
// Only for ASCII names: each character is kept as its low byte.
#pragma once

#include <cstddef>

namespace wire {

template <std::size_t N> struct AsciiName { char text[N]; };

template <std::size_t N> constexpr AsciiName<N> ToAscii(const char16_t (&wide)[N]) {
    AsciiName<N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out.text[i] = static_cast<char>(wide[i]);
    }
    return out;
}

} // namespace wire
