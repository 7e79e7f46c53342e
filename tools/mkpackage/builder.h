// Building an update file: the bare launcher, the marker, header and table, and the payloads
// of the manifest's entries, written beside the output and read back as the launcher reads it
// before it replaces the output.
#pragma once

#include <filesystem>
#include <optional>

namespace mkpackage {

// Returns the exit code; throws Failure with the reason of a refused build.
int Build(const std::filesystem::path& launcher, const std::filesystem::path& manifestFile,
          const std::filesystem::path& output, const std::optional<std::filesystem::path>& bin);

} // namespace mkpackage
