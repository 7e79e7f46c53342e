// UTF-8 <-> UTF-16 conversion used inside the layer (host names and paths are UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace ce_internal {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Length of a terminated wide text.
std::size_t WideLength(const char16_t* text);

} // namespace ce_internal
