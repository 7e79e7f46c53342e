// UTF-16 <-> UTF-8 conversion, shared by the instrument program and the platform layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace instrument {

// The character that stands for malformed input when conversion is not strict.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The two halves of a UTF-16 surrogate pair.
constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 to UTF-8. strict: a lone surrogate makes the conversion fail (false; out then holds
// the part converted before it). Not strict: each lone surrogate becomes U+FFFD and the result is
// true.
bool Utf16ToUtf8(std::u16string_view text, std::string& out, bool strict = true);
// UTF-8 to UTF-16. strict: malformed input (a byte that cannot start a sequence, a missing or
// stray continuation byte, an overlong form, an encoded surrogate, anything above U+10FFFF, a
// sequence cut short) makes the conversion fail (false; out then holds the part converted before
// it). Not strict: each maximal ill-formed part becomes one U+FFFD and the result is true.
bool Utf8ToUtf16(std::string_view text, std::u16string& out, bool strict = true);

// The units of a UTF-16LE text as they lie in a record or a registry value (no terminator
// handling: every unit is taken).
std::u16string Utf16FromLe(const void* bytes, std::size_t units);

} // namespace instrument
