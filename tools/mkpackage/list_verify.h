// The reading commands of the packaging tool: list shows what the launcher reads of an update
// file and its digest table, verify names the first fault the launcher would find.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mkpackage {

// Both return the exit code; they throw Failure when the file holds no package, and verify
// throws it with the fault found. With a key, verify also checks the digest table's signature.
int List(const std::string& file);
int Verify(const std::string& file, const std::optional<std::filesystem::path>& key);

} // namespace mkpackage
