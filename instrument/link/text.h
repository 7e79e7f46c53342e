// Small text helpers of the instrument: hex dumps of byte strings (journal entries, stored
// registry data), ASCII case of device names, prefixes and driver file names, and the lines of
// the instrument's small state files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace instrument {

// Two lower-case hex digits a byte.
std::string ToHex(std::string_view bytes);
// The same appended to out, and a number in decimal: the journal's lines are put together from
// them without a string of their own for each field.
void AppendHex(std::string& out, std::string_view bytes);
void AppendDecimal(std::string& out, std::uint64_t value);
void AppendSigned(std::string& out, std::int64_t value);
// The bytes of a text of ToHex; false when it has an odd length or any other character.
bool FromHex(std::string_view hex, std::string& bytes);

// ASCII letters only; every other byte stays as it is.
std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);

// Calls fn with each line of text, without its '\n' (a last line without one as well).
template <typename Fn> void ForEachLine(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        fn(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace instrument
