// A heap buffer placed within its page for copies out of the file cache and back into it.
#pragma once

#include "ce/types.h"

#include <cstdint>
#include <memory>
#include <new>

// The kernel's copies between the file cache and a program's buffer run several times slower
// when the destination lies 1 to 63 bytes past the source's place within a page, as it does
// for a heap block read from a page boundary. The buffer is placed so that neither a read at
// `readOffset` (and at every whole number of pages past it) nor a write from it to a page
// boundary of a file meets that case.
class CacheCopyBuffer {
  public:
    bool Allocate(DWORD size, DWORD readOffset) {
        constexpr std::uintptr_t kPage = 4096;
        constexpr std::uintptr_t kNear = 64;
        raw_.reset(new (std::nothrow) BYTE[size + kPage]);
        if (!raw_) {
            return false;
        }
        // At a page boundary, unless the read's data lies less than kNear bytes before the
        // end of its page: then kNear bytes before the data's place.
        const std::uintptr_t place =
            readOffset % kPage > kPage - kNear ? readOffset % kPage - kNear : 0;
        const auto at = reinterpret_cast<std::uintptr_t>(raw_.get());
        data_ = raw_.get() + (place + kPage - at % kPage) % kPage;
        return true;
    }
    BYTE* get() const { return data_; }

  private:
    std::unique_ptr<BYTE[]> raw_;
    BYTE* data_ = nullptr;
};
