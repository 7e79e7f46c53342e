// Files on volumes that the instrument's storage manager mounted (a block driver's FAT
// volume under its profile's folder): the instrument reads them, the program asks it. The
// mounted folders stand in the instrument's state (STATEDIR/mounts, one CE path a line).
// Mounted volumes are read-only.
#pragma once

#include "ce/types.h"
#include "core/stream.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ce_internal {

// True when the CE path lies in a mounted folder (or is one).
bool IsOnMountedVolume(std::u16string_view cePath);

// CreateFileW on a mounted volume: only existing files open, and only for reading; anything
// that would write fails with ERROR_WRITE_PROTECT.
HANDLE OpenMountedFile(std::u16string_view cePath, DWORD access, DWORD creation);

struct MountedEntry {
    std::u16string name;
    bool directory = false;
    std::uint32_t size = 0;
};
// The entries of a mounted folder that match the pattern's mask; false with the last error.
bool FindMounted(std::u16string_view pattern, std::vector<MountedEntry>& out);

// An open file of a mounted volume: a connection of its own to the instrument, so that a read
// that waits for the volume's driver holds up no other request of the program.
class MountedFileObject final : public StreamObject {
  public:
    MountedFileObject(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~MountedFileObject() override;
    const char* Kind() const override { return "file"; }
    bool Read(void* buffer, DWORD size, DWORD& done) override;
    bool Write(const void* buffer, DWORD size, DWORD& done) override;
    bool Flush() override;

    std::uint64_t Size() const { return size_; }
    std::uint64_t Position();
    void SetPosition(std::uint64_t position);

  private:
    int fd_;
    std::uint64_t size_;
    std::mutex lock_;
    std::uint64_t position_ = 0;
};

} // namespace ce_internal
