// libFuzzer target over the packed-folder reader: the header, the index with its path checks,
// and the decompression of every entry into a sink that only counts.
//
// Input: the packed folder itself. Entries are extracted while the stored sizes of those done
// stay within a bound, so that one small input cannot ask for gigabytes of zeros. Aborts when
// an entry is extracted with other than its stored size, or a sink receives more than it.
#include "tools/packfolder/pack_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class MemorySource final : public packfolder::Source {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        if (offset > size_ || size > size_ - offset) {
            std::abort(); // the reader keeps within Size()
        }
        std::memcpy(buffer, data_ + offset, size);
        return true;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

class CountingSink final : public packfolder::Sink {
  public:
    explicit CountingSink(std::uint64_t limit) : limit_(limit) {}
    bool Write(const void*, std::size_t size) override {
        received += size;
        if (received > limit_) {
            std::abort(); // inflated past the stored size
        }
        return true;
    }
    std::uint64_t received = 0;

  private:
    std::uint64_t limit_;
};

constexpr std::uint64_t kMaxExtracted = 64u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    packfolder::Reader reader(source);
    packfolder::Error error;
    if (!reader.Open(error)) {
        if (error.fault == packfolder::Fault::None || error.message.empty() ||
            !reader.Entries().empty()) {
            std::abort();
        }
        return 0;
    }
    std::uint64_t extracted = 0;
    for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
        const std::uint64_t stored = reader.Entries()[i].size;
        if (stored > kMaxExtracted - extracted) {
            break;
        }
        extracted += stored;
        CountingSink sink(stored);
        packfolder::Error extractError;
        const bool ok = reader.Extract(i, sink, extractError);
        if (ok != (extractError.fault == packfolder::Fault::None) ||
            (ok && sink.received != stored)) {
            std::abort();
        }
    }
    return 0;
}
