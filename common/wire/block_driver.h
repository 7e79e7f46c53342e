// Block drivers of the instrument: the interface class that a driver's registry key names
// ("IClass") to be a block driver, and the requests through which the storage manager reads
// its sectors and learns its storage profile. Pure layout code, shared by the instrument and
// the drivers. Words are unsigned 32-bit little-endian.
#pragma once

#include <cstdint>

// The block-driver interface class (the key's "IClass" value, compared without regard to
// case).
inline constexpr char kBlockDriverClass[] = "{A4E7EDDA-E575-4252-9D6B-4195D48BB865}";

// Read, 8-byte input {first sector, sector count}, output count x kBlockSectorSize bytes.
// At most kBlockMaxSectors sectors a request.
inline constexpr std::uint32_t IOCTL_DISK_READ = 0x00075C08u;
// Read, no input, output kBlockInfoSize bytes: {sector size, flags} and the storage profile
// name (ASCII letters and digits, zero-terminated) from byte 8.
inline constexpr std::uint32_t IOCTL_DISK_DEVICE_INFO = 0x00071C24u;

inline constexpr std::uint32_t kBlockSectorSize = 512;
inline constexpr std::uint32_t kBlockMaxSectors = 16;
inline constexpr std::uint32_t kBlockInfoSize = 40;
inline constexpr std::uint32_t kBlockInfoProfileOffset = 8;
inline constexpr std::uint32_t kBlockProfileCharacters = kBlockInfoSize - kBlockInfoProfileOffset;
// Flags of the device info: the medium cannot be written.
inline constexpr std::uint32_t kBlockFlagReadOnly = 1;
