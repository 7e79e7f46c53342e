#include "instrument/link/utf.h"

#include "wire/byte_order.h"

namespace instrument {
namespace {

// Appends one scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Appends one scalar value as UTF-16, as a surrogate pair above the Basic Multilingual Plane.
void AppendUtf16(char32_t c, std::u16string& out) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

} // namespace

bool Utf16ToUtf8(std::u16string_view text, std::string& out, bool strict) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            if (strict) {
                return false;
            }
            c = kReplacementCharacter;
        }
        AppendUtf8(c, out);
    }
    return true;
}

bool Utf8ToUtf16(std::string_view text, std::u16string& out, bool strict) {
    out.clear();
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        // The lead byte fixes the number of continuation bytes and the range of the first one,
        // which rules out overlong forms, surrogates and values above U+10FFFF. 0x80-0xC1 and
        // 0xF5-0xFF never start a sequence.
        std::size_t need = 0;
        char32_t c = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0F;
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        }
        // used counts the bytes of the longest well-formed start: all of them are replaced by
        // one U+FFFD when the sequence breaks off.
        std::size_t used = 1;
        bool good = need > 0;
        for (std::size_t k = 0; good && k < need; ++k) {
            if (i + used >= n) {
                good = false;
                break;
            }
            auto cb = static_cast<unsigned char>(text[i + used]);
            if (cb < (k == 0 ? low : 0x80) || cb > (k == 0 ? high : 0xBF)) {
                good = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
            ++used;
        }
        i += used;
        if (!good) {
            if (strict) {
                return false;
            }
            c = kReplacementCharacter;
        }
        AppendUtf16(c, out);
    }
    return true;
}

std::u16string Utf16FromLe(const void* bytes, std::size_t units) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::u16string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        out += static_cast<char16_t>(wire::LoadLe16(p + 2 * i));
    }
    return out;
}

} // namespace instrument
