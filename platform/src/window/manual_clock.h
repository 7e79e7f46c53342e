// The passing of time on a clock that moves only when told (a test's manual clock): the window
// model lets its message loops handle what falls due on the way.
#pragma once

#include "core/clock.h"

#include <cstdint>
#include <functional>

namespace ce_internal {

// Moves `clock` on to `target` with `moveTo`, from one due timer or task to the next. At each
// step the calling thread's own windows handle what is due, and every other thread that runs a
// message loop has handled all it can before time moves on. Returns at the target time with
// all message loops idle.
void PassManualTime(const Clock& clock, std::uint64_t target,
                    const std::function<void(std::uint64_t)>& moveTo);

} // namespace ce_internal
