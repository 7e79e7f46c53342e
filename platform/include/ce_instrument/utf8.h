// UTF-8 <-> UTF-16 conversion as the layer does it (host names, paths and journal texts are
// UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace ce_internal {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

} // namespace ce_internal
