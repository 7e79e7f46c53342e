// Whether the window front end can show anything.
#pragma once

namespace ce_internal::qt {

// A display the program can reach: DISPLAY names one and it accepts a connection.
bool DisplayReachable();

} // namespace ce_internal::qt
