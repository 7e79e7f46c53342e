// Packed-folder input and output through the instrument's file API, for the programs of the
// instrument that read and place packed folders.
#pragma once

#include "ce/kernel.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace packfolder {

// A packed file read through an open handle. Small reads are served from a read-ahead buffer
// (the index and the streams of small files lie close together: one call for many entries);
// reads that follow each other need no seek.
class CeFileSource final : public Source {
  public:
    static constexpr std::size_t kReadAhead = 64 * 1024;

    CeFileSource(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        auto* out = static_cast<unsigned char*>(buffer);
        if (offset >= bufferAt_ && offset - bufferAt_ <= buffered_ &&
            size <= buffered_ - (offset - bufferAt_)) {
            std::copy_n(buffer_.data() + (offset - bufferAt_), size, out);
            return true;
        }
        if (size >= kReadAhead / 2 || offset >= size_) {
            return ReadThrough(offset, out, size);
        }
        buffer_.resize(kReadAhead);
        buffered_ = 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, size_ - offset));
        if (want < size || !ReadThrough(offset, buffer_.data(), want)) {
            return false;
        }
        bufferAt_ = offset;
        buffered_ = want;
        std::copy_n(buffer_.data(), size, out);
        return true;
    }

  private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

    bool ReadThrough(std::uint64_t offset, unsigned char* out, std::size_t size) {
        if (offset != position_) {
            LONG high = static_cast<LONG>(offset >> 32);
            if (SetFilePointer(file_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
                    INVALID_SET_FILE_POINTER &&
                GetLastError() != ERROR_SUCCESS) {
                position_ = kUnknown;
                return false;
            }
        }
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

    HANDLE file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<unsigned char> buffer_;
    std::uint64_t bufferAt_ = 0;
    std::size_t buffered_ = 0;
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
