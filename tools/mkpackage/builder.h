// Building an update file: the bare launcher, the marker, header and table, and the payloads
// of the manifest's entries followed by the digest table (unless left out), written beside the
// output and read back as the launcher reads it before it replaces the output.
#pragma once

#include <filesystem>
#include <optional>

namespace mkpackage {

struct BuildOptions {
    // A digest table as the last entry (stage 0, order 0, type 27).
    bool digests = true;
    // The secret key file that signs the digest table.
    std::optional<std::filesystem::path> signKey;
    // Packs the launcher and every program (ELF file) without its symbols and debug
    // information: stripped copies made with binutils' strip, the inputs left as they are.
    bool strip = false;
};

// Returns the exit code; throws Failure with the reason of a refused build.
int Build(const std::filesystem::path& launcher, const std::filesystem::path& manifestFile,
          const std::filesystem::path& output, const std::optional<std::filesystem::path>& bin,
          const BuildOptions& options = {});

} // namespace mkpackage
