// Small text helpers of the instrument: hex dumps of byte strings (journal entries, stored
// registry data) and ASCII case of device names, prefixes and driver file names.
#pragma once

#include <string>
#include <string_view>

namespace instrument {

// Two lower-case hex digits a byte.
std::string ToHex(std::string_view bytes);
// The bytes of a text of ToHex; false when it has an odd length or any other character.
bool FromHex(std::string_view hex, std::string& bytes);

// ASCII letters only; every other byte stays as it is.
std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);

} // namespace instrument
