// The terminal's input, read by one thread for the whole process, so that message-box
// prompts and a dialog's "press Enter" never compete for a key. On a terminal each key counts
// at once, without Enter: while something waits for input the terminal is switched to
// reading single keys without echo, and switched back when nothing waits any more, at the
// process's exit and on the signals that end it (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Input
// that is no terminal (a pipe, a file) is read a line at a time.
#pragma once

#include <functional>
#include <string>

namespace ce_internal {

// Waits for the next answer: on a terminal one key ("" for Enter), else one line (keys and
// lines typed before are dropped on a terminal, kept otherwise). `ask`, when given, shows the
// question once the terminal reads single keys. False at the end of the input.
bool ReadTerminalAnswer(std::string& answer, const std::function<void()>& ask = {});
// Calls `action` on the reader's thread for each Enter that no ReadTerminalAnswer waits for;
// an empty action stops that. Input typed before the call is dropped; show the prompt after
// it.
void OnTerminalEnter(std::function<void()> action);

} // namespace ce_internal
