// What `instrument run` says when the program cannot be started.
#pragma once

#include <cstdint>
#include <string>

namespace instrument {

// "cannot start '\Windows\x.exe': the file does not exist (error 2)"
std::string CannotStartText(const std::string& cePath, std::uint32_t error);

} // namespace instrument
