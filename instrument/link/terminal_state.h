// The terminal that the instrument and its programs share: the file in the state folder in
// which the programs agree on who draws the terminal's live line (platform/src/window/
// terminal_screen.h has its rules). The instrument empties it at every boot and reset.
#pragma once

namespace instrument {

inline constexpr const char* kTerminalStateFile = "terminal";

} // namespace instrument
