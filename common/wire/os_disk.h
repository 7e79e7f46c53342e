// The OS disk: how an OS image travels in a package and reaches the virtual file disk. The
// package tool writes the image entry (the disk driver and the disk's head) and one part entry
// per part of the disk after the head; the launcher unpacks them to these paths and serves the
// disk's sectors from them, sector k of part p (from 0) being disk sector head sectors +
// p * kSectorsPerPart + k. Paths are the instrument's; the image's file name on the disk is
// kImageFile (type 5) or kBackupImageFile (type 25).
#pragma once

#include "wire/ascii_name.h"
#include "wire/block_driver.h"

#include <cstdint>

namespace os_disk {

// What the image entry's packed folder brings, and the folder that holds it.
inline constexpr char16_t kToolFolder[] = u"\\Temp\\SetupKVR\\OsTool";
inline constexpr char16_t kDriverPath[] = u"\\Temp\\SetupKVR\\OsTool\\vfdisk.dll";
inline constexpr char16_t kHeadPath[] = u"\\Temp\\SetupKVR\\OsTool\\osdisk.bin";
// What each part entry's packed folder brings: that part of the disk.
inline constexpr char16_t kPartPath[] = u"\\Temp\\SetupKVR\\nksub.bin";

inline constexpr char16_t kImageFile[] = u"NK.BIN";
inline constexpr char16_t kBackupImageFile[] = u"RESOS.BIN";

inline constexpr std::uint32_t kSectorSize = kBlockSectorSize;
// A part is 1 MiB of the disk; the last part holds what is left.
inline constexpr std::uint32_t kSectorsPerPart = 2048;

// The same in the 8-bit spelling the package tool writes.
inline constexpr wire::AsciiName kDriverPathAscii = wire::ToAscii(kDriverPath);
inline constexpr wire::AsciiName kHeadPathAscii = wire::ToAscii(kHeadPath);
inline constexpr wire::AsciiName kPartPathAscii = wire::ToAscii(kPartPath);
inline constexpr wire::AsciiName kImageFileAscii = wire::ToAscii(kImageFile);
inline constexpr wire::AsciiName kBackupImageFileAscii = wire::ToAscii(kBackupImageFile);

} // namespace os_disk
