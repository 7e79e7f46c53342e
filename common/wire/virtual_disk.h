// The virtual file disk's exchange between its driver and the launcher: the layout of the
// request and the response that cross the two named signalled blocks (names::kDiskRequestBlock,
// names::kDiskResponseBlock). The launcher makes both blocks and answers; the driver asks.
// Pure layout code. Words are unsigned 32-bit little-endian, the sector count 16-bit.
#pragma once

#include "wire/ascii_name.h"
#include "wire/block_driver.h"
#include "wire/names.h"

#include <cstddef>
#include <cstdint>

namespace virtual_disk {

// ---- The named block ----
// A block is a named mapping: its data size in the first 4 bytes, the data from byte 8. Its
// mutex and its event are named after it with these suffixes.
inline constexpr std::uint32_t kBlockHeadSize = 8;
inline constexpr char kMutexSuffix[] = "_MUTEX";
inline constexpr char kEventSuffix[] = "_EVENT";

// ---- Request (data area of the request block) ----
inline constexpr std::size_t kRequestKindOffset = 0;
inline constexpr std::size_t kRequestFirstOffset = 4; // first sector
inline constexpr std::size_t kRequestCountOffset = 8; // sector count, 16 bits
inline constexpr std::uint32_t kRequestSize = 10;
inline constexpr std::uint32_t kRequestAcknowledge = 1;
inline constexpr std::uint32_t kRequestRead = 3;

// ---- Response (data area of the response block) ----
inline constexpr std::size_t kResponseStatusOffset = 0;
inline constexpr std::size_t kResponseFirstOffset = 4; // delivered: first sector
inline constexpr std::size_t kResponseCountOffset = 8; // delivered: sector count, 16 bits
inline constexpr std::size_t kResponseErrorOffset = 4; // failed: the error code
inline constexpr std::uint32_t kResponseHeadSize = 16; // the sectors follow
inline constexpr std::uint32_t kStatusAcknowledged = 0x100;
inline constexpr std::uint32_t kStatusFailed = 0x200;
inline constexpr std::uint32_t kStatusDelivered = 0x300;

// Data size of both blocks as the launcher makes them: a response head and the most sectors
// one request may ask for.
inline constexpr std::uint32_t kBlockDataSize =
    kResponseHeadSize + kBlockMaxSectors * kBlockSectorSize;
static_assert(kBlockDataSize == 8208);
// Room for sectors in a response.
inline constexpr std::uint32_t kSectorArea = kBlockDataSize - kResponseHeadSize;

// The block names in the 8-bit spelling the driver's host interface takes.
inline constexpr wire::AsciiName kRequestBlockAscii = wire::ToAscii(names::kDiskRequestBlock);
inline constexpr wire::AsciiName kResponseBlockAscii = wire::ToAscii(names::kDiskResponseBlock);

} // namespace virtual_disk
