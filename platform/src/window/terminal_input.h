// The terminal's input lines, read by one thread for the whole process, so that message-box
// prompts and a dialog's "press Enter" never compete for a line.
#pragma once

#include <functional>
#include <string>

namespace ce_internal {

// Waits for the next line (lines typed ahead count); false at the end of the input.
bool ReadTerminalLine(std::string& line);
// Calls `action` on the reader's thread for each line that no ReadTerminalLine waits for; an
// empty action stops that. Lines typed before the call are dropped.
void OnTerminalEnter(std::function<void()> action);

} // namespace ce_internal
