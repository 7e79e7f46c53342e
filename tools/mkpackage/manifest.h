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
// One [[os_image]] table per OS image, expanded into the entries the launcher needs (the image
// entry and one part entry per MiB of its disk, os_image.h); these follow every [[entry]]:
//   type                 5 the OS image (the file NK.BIN), 25 the backup OS image (RESOS.BIN)
//   stage, order         of the image entry; its parts get the same, so that they follow it
//   image = "PATH"       the image as the firmware writer must receive it
//   driver = "PATH"      the virtual file disk driver it brings; "@vfdisk.dll" when not given
// Top level: terminator = true ends the table with an all-zero entry. Paths are relative to
// the manifest's folder.
#pragma once

#include "tools/packfolder/pack_format.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mkpackage {

enum class PayloadKind { File, Folder, Filler };

// A piece of a disk for a packed folder: `imageBytes` bytes of the image from `imageOffset`,
// then zeros up to `length` bytes.
struct DiskPiece {
    std::filesystem::path image;
    std::uint64_t imageOffset = 0;
    std::uint64_t imageBytes = 0;
    std::uint64_t length = 0;
};

struct EntrySpec {
    std::uint32_t type = 0;
    std::uint32_t stage = 0;
    std::uint32_t order = 0;
    PayloadKind kind = PayloadKind::File;
    std::filesystem::path file;
    std::optional<std::filesystem::path> folder;
    std::vector<packfolder::PackItem> files;
    // Folder: one more file, taken from a disk's piece when the folder is packed.
    std::optional<std::pair<std::string, DiskPiece>> piece;
    std::uint64_t size = 0; // filler size, then the payload's size
};

struct OsImageSpec {
    std::string where; // "FILE: os_image N", for messages
    std::uint32_t type = 0;
    std::uint32_t stage = 0;
    std::uint32_t order = 0;
    std::filesystem::path image;
    std::filesystem::path driver;
};

struct Manifest {
    std::vector<EntrySpec> entries;
    std::vector<OsImageSpec> osImages;
    bool terminator = false;
};

// Reads and checks the manifest; "@NAME" paths are taken from bin. Throws Failure.
Manifest ParseManifest(const std::filesystem::path& file,
                       const std::optional<std::filesystem::path>& bin);

} // namespace mkpackage
