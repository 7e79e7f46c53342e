// Building an update file: the bare launcher, the marker, header and table, and the payloads
// of the manifest's entries followed by the digest table (unless left out), written beside the
// output and read back as the launcher reads it before it replaces the output.
#pragma once

#include <filesystem>
#include <optional>

namespace mkpackage {

struct Manifest;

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

// What build checks before it packs anything: the manifest read, its OS images laid out, its
// warnings printed and every payload readable. Prints the number of entries; returns the exit
// code; throws Failure as Build does.
int Check(const std::filesystem::path& manifestFile,
          const std::optional<std::filesystem::path>& bin);

// Warns on stderr ("mkpackage: warning: ...") of what the launcher would take otherwise than
// the manifest probably means: a type code that fails the list construction, a stage above 9,
// two entries with the same stage and order, and kinds whose need no entry meets (a packed
// folder without the folder unpacker's entry, an image without the firmware writer's).
void WarnOfManifest(const Manifest& manifest);

// Throws Failure naming the entry of the first payload file or folder that cannot be read.
void RefuseUnreadablePayloads(const Manifest& manifest);

} // namespace mkpackage
