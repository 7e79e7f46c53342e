// The clock of the window layer; the clocks themselves and the test's installing of one are in
// ce_testing/clock.h.
#pragma once

#include "ce_testing/clock.h"

namespace ce_internal {

// The installed clock, else the system's steady clock.
Clock& CurrentClock();

} // namespace ce_internal
