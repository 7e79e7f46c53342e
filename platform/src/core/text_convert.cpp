#include "core/text_convert.h"

#include "instrument/link/utf.h"

namespace ce_internal {

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    instrument::Utf16ToUtf8(text, out, /*strict=*/false);
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    instrument::Utf8ToUtf16(text, out, /*strict=*/false);
    return out;
}

std::size_t WideLength(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

} // namespace ce_internal
