// The terminal the instrument was started from, which its programs share. A program that
// reads single keys changes the terminal's settings and puts them back as it ends; one that
// the instrument kills (at a reset, at the end) cannot, so the instrument puts back the
// settings it found at boot, and empties the programs' shared record of the screen.
#pragma once

#include <filesystem>

namespace instrument {

// At boot: remembers the settings of standard input when it is a terminal.
void KeepConsoleSettings(const std::filesystem::path& stateDir);
// After the instrument ended its programs: the settings as they were at boot, and no owner
// of the live line.
void RestoreConsole(const std::filesystem::path& stateDir);

} // namespace instrument
