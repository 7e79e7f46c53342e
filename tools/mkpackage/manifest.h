// The manifest of an update file (TOML): one [[entry]] table per package entry, in table
// (= payload) order:
//   type, stage, order   the entry's type code, stage and order (unsigned 32-bit)
//   and one payload:
//   file = "PATH"        the file taken as it is; "@NAME" is the built program DIR/NAME of --bin
//   folder = "PATH"      a packed folder of everything below PATH, which stands for the
//                        instrument's root (PATH/ROMDisk2/x.exe goes to "\ROMDisk2\x.exe")
//   files = { 'CEPATH' = "PATH", ... }
//                        packed folder entries given one by one (alone or besides folder)
//   size = N             N filler bytes from a fixed pseudo-random sequence of the entry
//                        number, for packages of a given layout
// Top level: terminator = true ends the table with an all-zero entry. Paths are relative to
// the manifest's folder.
#pragma once

#include "tools/packfolder/pack_format.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mkpackage {

enum class PayloadKind { File, Folder, Filler };

struct EntrySpec {
    std::uint32_t type = 0;
    std::uint32_t stage = 0;
    std::uint32_t order = 0;
    PayloadKind kind = PayloadKind::File;
    std::filesystem::path file;
    std::optional<std::filesystem::path> folder;
    std::vector<packfolder::PackItem> files;
    std::uint64_t size = 0; // filler size, then the payload's size
    // Where messages place the entry: "FILE:LINE: entry I (type T, stage S, order O)".
    std::string where;
    std::size_t line = 0;
    // The file or folder as the manifest names it.
    std::string payloadText;
};

struct Manifest {
    std::vector<EntrySpec> entries;
    bool terminator = false;
};

// Reads and checks the manifest; "@NAME" paths are taken from bin. Throws Failure.
Manifest ParseManifest(const std::filesystem::path& file,
                       const std::optional<std::filesystem::path>& bin);

} // namespace mkpackage
