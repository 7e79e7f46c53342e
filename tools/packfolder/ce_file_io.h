// Packed-folder input and output through the instrument's file API, for the programs of the
// instrument that read and place packed folders.
#pragma once

#include "ce/kernel.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <cstdint>

namespace packfolder {

// A packed file read through an open handle; reads that follow each other need no seek.
class CeFileSource final : public Source {
  public:
    CeFileSource(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        if (offset != position_) {
            LONG high = static_cast<LONG>(offset >> 32);
            if (SetFilePointer(file_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
                    INVALID_SET_FILE_POINTER &&
                GetLastError() != ERROR_SUCCESS) {
                position_ = kUnknown;
                return false;
            }
        }
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
            if (!ReadFile(file_, out + done, want, &got, nullptr) || got == 0) {
                position_ = kUnknown;
                return false;
            }
            done += got;
        }
        position_ = offset + size;
        return true;
    }

  private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    HANDLE file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// A placed file written through an open handle; error keeps the last error of a failed write.
class CeFileSink final : public Sink {
  public:
    explicit CeFileSink(HANDLE file) : file_(file) {}
    bool Write(const void* data, std::size_t size) override {
        DWORD written = 0;
        if (!WriteFile(file_, data, static_cast<DWORD>(size), &written, nullptr) ||
            written != size) {
            error = GetLastError();
            return false;
        }
        return true;
    }
    DWORD error = 0;

  private:
    HANDLE file_;
};

} // namespace packfolder
