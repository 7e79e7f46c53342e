// Layout of the package appended to the launcher: marker, header, table of 24-byte entries,
// payloads back to back; and the reader's judgement of header and table block and its walk
// over the entries. Pure code without platform dependency, shared by the launcher's reader and
// the packaging tool. All integers are little-endian and unsigned.
#pragma once

#include "wire/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SETUP_BYTESUM_AVX2 1
#elif defined(__SSE2__)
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

#if defined(SETUP_BYTESUM_AVX2)
// The sum 64 bytes at a time, for processors with AVX2: two chains of 32-byte sums so that the
// loads keep ahead of the adds.
__attribute__((target("avx2"))) inline std::uint64_t ByteSumAvx2(const unsigned char* p,
                                                                 std::size_t& i, std::size_t size) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i a = _mm256_setzero_si256();
    __m256i b = _mm256_setzero_si256();
    for (; i + 64 <= size; i += 64) {
        a = _mm256_add_epi64(
            a, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
        b = _mm256_add_epi64(
            b, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)),
                               zero));
    }
    alignas(32) std::uint64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), _mm256_add_epi64(a, b));
    return parts[0] + parts[1] + parts[2] + parts[3];
}
#endif

// The wrapping 32-bit sum of the bytes. Payloads of tens of megabytes are summed, so the
// bytes go 16 (or, with AVX2, 64) at a time through the vector unit where there is one.
inline std::uint32_t ByteSum(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(SETUP_BYTESUM_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        sum = ByteSumAvx2(p, i, size);
    }
#endif
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    __m128i lanes = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(v, zero)); // two sums of 8 bytes each
    }
    alignas(16) std::uint64_t parts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
    sum += parts[0] + parts[1];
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
    // Feeds bytes as Feed does until one completes an occurrence: how many were taken, that
    // one included, or size when none does. Outside a partial match, bytes that cannot begin
    // an occurrence change nothing and are passed over in one go.
    std::size_t Scan(const unsigned char* data, std::size_t size) {
        std::size_t i = 0;
        while (i < size) {
            if (matched_ == 0) {
                const void* next = std::memchr(data + i, kPackageMarker[0], size - i);
                if (next == nullptr) {
                    return size;
                }
                i = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - data);
            }
            if (Feed(data[i++])) {
                return i;
            }
        }
        return size;
    }
    int Found() const { return found_; }

  private:
    std::size_t matched_ = 0;
    int found_ = 0;
};

// The reader positions the file by a signed 32-bit distance from its start: nothing of the
// package may lie beyond this offset.
inline constexpr std::uint64_t kMaxPackagePosition = 0x7FFFFFFF;

// The header as it lies in the 8 bytes after the marker.
inline PackageHeader LoadPackageHeader(const unsigned char* bytes) {
    return {wire::LoadLe32(bytes), wire::LoadLe32(bytes + 4)};
}

// Reads the entry at `offset` of a table block (the caller checks that 24 bytes remain).
inline PackageEntry EntryAt(const unsigned char* tableBlock, std::size_t offset) {
    const unsigned char* p = tableBlock + offset;
    return {wire::LoadLe32(p),      wire::LoadLe32(p + 4),  wire::LoadLe32(p + 8),
            wire::LoadLe32(p + 12), wire::LoadLe32(p + 16), wire::LoadLe16(p + 20),
            wire::LoadLe16(p + 22)};
}

// What makes the reader refuse a header and its table block.
enum class PackageTableFault {
    None,
    BlockSize,  // blockSize is not above 8
    Incomplete, // the table block reaches past the bytes that follow the header
    Check,      // the table block's check value is not the stored tableCheck
};

// The judgement of a header before its table block is read: blockSize above 8, and a table
// block of blockSize - 8 bytes within the `available` bytes that follow the header.
inline PackageTableFault CheckPackageHeader(const PackageHeader& header, std::uint64_t available) {
    if (header.blockSize <= kPackageHeaderSize) {
        return PackageTableFault::BlockSize;
    }
    if (header.blockSize - kPackageHeaderSize > available) {
        return PackageTableFault::Incomplete;
    }
    return PackageTableFault::None;
}

// The whole judgement of a header and the bytes that follow it: the header's as above, then the
// check value over the table block (the first blockSize - 8 of those bytes). `computed`, when
// given, receives that check value once it is computed.
inline PackageTableFault CheckPackageTable(const PackageHeader& header,
                                           std::span<const unsigned char> afterHeader,
                                           std::uint32_t* computed = nullptr) {
    if (PackageTableFault fault = CheckPackageHeader(header, afterHeader.size());
        fault != PackageTableFault::None) {
        return fault;
    }
    const std::uint32_t check =
        CheckValue(afterHeader.data(), header.blockSize - kPackageHeaderSize);
    if (computed != nullptr) {
        *computed = check;
    }
    return check == header.tableCheck ? PackageTableFault::None : PackageTableFault::Check;
}

// One entry of a table block with what the reader derives from it.
struct PackageTableRow {
    PackageEntry entry{};
    std::uint64_t payloadOffset = 0; // file offset of the payload
    // The entry's reference bytes within the table block; empty, without data, when refOffset
    // and refLength reach past the block's end.
    std::span<const unsigned char> reference;

    std::uint64_t PayloadEnd() const { return payloadOffset + entry.payloadLength; }
};

// Walks the entries of a table block as the reader does: 24 bytes an entry while 24 remain, up
// to the all-zero terminator; the payloads lie back to back from `payloadBase` (the end of the
// table block) in table order. Reads nothing outside `table` and allocates nothing.
class PackageTableCursor {
  public:
    PackageTableCursor(std::span<const unsigned char> table, std::uint64_t payloadBase)
        : table_(table), payloadOffset_(payloadBase) {}

    // True when no byte of the table block is left.
    bool AtEnd() const { return position_ >= table_.size(); }

    // Reads the next entry. False, from then on, when fewer than 24 bytes remain or the entry
    // is the terminator.
    bool Next(PackageTableRow& row) {
        if (stopped_ || table_.size() - position_ < kPackageEntrySize) {
            stopped_ = true;
            return false;
        }
        const PackageEntry entry = EntryAt(table_.data(), position_);
        if (IsTableTerminator(entry)) {
            stopped_ = true;
            terminated_ = true;
            return false;
        }
        row.entry = entry;
        row.payloadOffset = payloadOffset_;
        const bool referenceInside =
            static_cast<std::size_t>(entry.refOffset) + entry.refLength <= table_.size();
        row.reference = referenceInside ? table_.subspan(entry.refOffset, entry.refLength)
                                        : std::span<const unsigned char>();
        payloadOffset_ += entry.payloadLength;
        position_ += kPackageEntrySize;
        return true;
    }

    // File offset of the next entry's payload: the end of the payloads read so far.
    std::uint64_t PayloadOffset() const { return payloadOffset_; }
    // True once the walk ended at the terminator.
    bool Terminated() const { return terminated_; }
    // Bytes of the table block from the entry not read on (the terminator included).
    std::size_t Remaining() const { return table_.size() - position_; }

  private:
    std::span<const unsigned char> table_;
    std::uint64_t payloadOffset_;
    std::size_t position_ = 0;
    bool stopped_ = false;
    bool terminated_ = false;
};
