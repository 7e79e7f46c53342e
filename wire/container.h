// Layout of the package appended to the launcher: marker, header, table of 24-byte entries,
// payloads back to back. Pure layout code without platform dependency, shared by the
// launcher's reader and the packaging tool. All integers are little-endian and unsigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The 64 marker characters, without terminator. The launcher's own copy of them lies in its
// constant data; the package follows the second occurrence in the file.
inline constexpr char kPackageMarker[] =
    "155E8E6A93E44BC68FC1C38FC2DE73050959C6290DE24E33A6163C79A8B8501B";
inline constexpr std::size_t kPackageMarkerLength = sizeof(kPackageMarker) - 1;
static_assert(kPackageMarkerLength == 64);

struct PackageHeader {
    std::uint32_t blockSize;  // header and table block together; valid only above 8
    std::uint32_t tableCheck; // check value over the blockSize - 8 bytes of the table block
};
static_assert(sizeof(PackageHeader) == 8);

struct PackageEntry {
    std::uint32_t payloadLength;
    std::uint32_t payloadCheck;
    std::uint32_t order;
    std::uint32_t stage;
    std::uint32_t typeCode;
    std::uint16_t refLength;
    std::uint16_t refOffset;
};
static_assert(sizeof(PackageEntry) == 24);

inline constexpr std::uint32_t kPackageHeaderSize = 8;
inline constexpr std::uint32_t kPackageEntrySize = 24;

// The wrapping 32-bit sum of the bytes. Payloads of tens of megabytes are summed, so the
// bytes go 16 at a time through the vector unit where there is one.
inline std::uint32_t ByteSum(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    __m128i lanes = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(v, zero)); // two sums of 8 bytes each
    }
    alignas(16) std::uint64_t parts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
    sum = parts[0] + parts[1];
#endif
    for (; i < size; ++i) {
        sum += p[i];
    }
    return static_cast<std::uint32_t>(sum);
}

// Running check value: the bitwise complement of the wrapping 32-bit sum of the bytes.
class PackageCheck {
  public:
    void Add(const void* data, std::size_t size) { sum_ += ByteSum(data, size); }
    std::uint32_t Value() const { return ~sum_; }

  private:
    std::uint32_t sum_ = 0;
};

inline std::uint32_t CheckValue(const void* data, std::size_t size) {
    PackageCheck check;
    check.Add(data, size);
    return check.Value();
}

// True for the all-zero entry that may end the table.
inline bool IsTableTerminator(const PackageEntry& entry) {
    return entry.payloadLength == 0 && entry.payloadCheck == 0;
}

// The reader's marker search, fed one byte at a time: a matched count that restarts judging
// only the failing byte (so an occurrence that begins inside a failed partial match is not
// seen), and a count of complete occurrences. The package follows the second occurrence.
class PackageMarkerMatcher {
  public:
    // True when the byte completes an occurrence.
    bool Feed(unsigned char byte) {
        if (byte == static_cast<unsigned char>(kPackageMarker[matched_])) {
            if (++matched_ == kPackageMarkerLength) {
                matched_ = 0;
                ++found_;
                return true;
            }
            return false;
        }
        matched_ = byte == static_cast<unsigned char>(kPackageMarker[0]) ? 1 : 0;
        return false;
    }
    int Found() const { return found_; }

  private:
    std::size_t matched_ = 0;
    int found_ = 0;
};

// Reads entry i of a table block (the caller checks that 24 bytes remain).
inline PackageEntry EntryAt(const unsigned char* tableBlock, std::size_t offset) {
    PackageEntry entry;
    std::memcpy(&entry, tableBlock + offset, sizeof(entry));
    return entry;
}
