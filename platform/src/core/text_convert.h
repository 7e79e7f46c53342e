// UTF-8 <-> UTF-16 conversion used inside the layer (host names and paths are UTF-8).
#pragma once

#include "ce_instrument/utf8.h"

#include <cstddef>

namespace ce_internal {

// Length of a terminated wide text.
std::size_t WideLength(const char16_t* text);

} // namespace ce_internal
