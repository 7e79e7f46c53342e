// Whether the window front end can show anything.
#pragma once

namespace ce_internal::qt {

// A display the program can reach: DISPLAY names one and it accepts a connection. The probe's
// connection stays open until ReleaseDisplayProbe: an X server that loses its last client
// resets itself, and would refuse the application's own connection meanwhile.
bool DisplayReachable();
void ReleaseDisplayProbe();

} // namespace ce_internal::qt
