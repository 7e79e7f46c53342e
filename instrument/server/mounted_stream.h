// A file on a mounted volume, opened by a program's MountOpen request (requests.h) on a
// connection of its own: the connection then carries the file's reads until it ends.
#pragma once

#include "storage_manager.h"

#include <cstdint>
#include <string>

namespace instrument {

// The most one read of a mounted file moves.
inline constexpr std::uint32_t kMaxMountedRead = 1u << 20;

// Answers the open of the file at path (a CE path) with access on connection fd, then serves
// its reads until the connection ends; the file is closed then. The caller keeps fd.
void ServeMountedFile(int fd, StorageManager& storage, const std::string& path,
                      std::uint32_t access);

} // namespace instrument
