// The reading commands of the packaging tool: list shows what the launcher reads of an update
// file, verify names the first fault the launcher would find.
#pragma once

#include <string>

namespace mkpackage {

// Both return the exit code; they throw Failure when the file holds no package, and verify
// throws it with the fault found.
int List(const std::string& file);
int Verify(const std::string& file);

} // namespace mkpackage
