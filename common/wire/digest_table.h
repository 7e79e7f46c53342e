// The digest table: the payload of one type-27 entry (an entry that gets no item) holding the
// SHA-256 of the launcher's own bytes before the marker and of every other entry's payload, in
// table order, each with the entry fields it belongs to, and optionally an Ed25519 signature
// over the table with the id of the signing key. Also the one-line text form of key files.
// Pure layout code without platform or crypto dependency; the launcher's update layer and the
// packaging tool hash and sign. All integers are little-endian and unsigned.
//
//   offset  width      field
//   0       8          magic "SETUPDGT"
//   8       u32        version (1)
//   12      u32        record count N (at least 1: the launcher's bytes, then one per entry)
//   16      u32        flags: bit 0 = signed
//   20      48 * N     records: u32 length, u32 order, u32 stage, u32 typeCode, 32-byte SHA-256
//   then, when signed:  8-byte key id, 64-byte Ed25519 signature over every byte before it
//
// The key id is the first 8 bytes of the SHA-256 of the 32-byte public key.
// Record 0 covers the launcher's bytes before the marker: its length is their count, order,
// stage and typeCode are 0. Record k (k >= 1) covers the k-th entry of the table that is not the
// digest entry, with that entry's payloadLength, order, stage and typeCode.
#pragma once

#include "wire/byte_order.h"
#include "wire/container.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kDigestTypeCode = 27;
inline constexpr char kDigestMagic[] = "SETUPDGT";
inline constexpr std::size_t kDigestMagicLength = sizeof(kDigestMagic) - 1;
inline constexpr std::uint32_t kDigestVersion = 1;
inline constexpr std::uint32_t kDigestSignedFlag = 1;
inline constexpr std::size_t kDigestHeaderSize = 20;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kDigestRecordSize = 16 + kDigestSize;
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSecretKeySize = 64;
// No table of a readable package comes near this; a larger payload with the magic is damage.
inline constexpr std::uint32_t kMaxDigestTableSize = 1u << 20;

using Digest = std::array<unsigned char, kDigestSize>;

struct DigestRecord {
    std::uint32_t length = 0;
    std::uint32_t order = 0;
    std::uint32_t stage = 0;
    std::uint32_t typeCode = 0;
    Digest digest{};
};

// True when the bytes begin with the magic: the payload is meant as a digest table (whole or
// damaged). Any other type-27 payload is an ordinary entry without item.
inline bool HasDigestMagic(std::span<const unsigned char> bytes) {
    if (bytes.size() < kDigestMagicLength) {
        return false;
    }
    for (std::size_t i = 0; i < kDigestMagicLength; ++i) {
        if (bytes[i] != static_cast<unsigned char>(kDigestMagic[i])) {
            return false;
        }
    }
    return true;
}

enum class DigestTableFault {
    None,
    Magic,   // not a digest table
    Version, // a version this reader does not know
    Flags,   // flag bits this reader does not know
    Size,    // the bytes are not exactly header, records and (when signed) key id and signature
};

// A parsed digest table; the spans point into the parsed bytes.
class DigestTable {
  public:
    std::uint32_t Count() const { return count_; }
    bool Signed() const { return signed_; }
    DigestRecord Record(std::size_t i) const {
        const unsigned char* p = records_.data() + i * kDigestRecordSize;
        DigestRecord r{wire::LoadLe32(p),
                       wire::LoadLe32(p + 4),
                       wire::LoadLe32(p + 8),
                       wire::LoadLe32(p + 12),
                       {}};
        for (std::size_t j = 0; j < kDigestSize; ++j) {
            r.digest[j] = p[16 + j];
        }
        return r;
    }
    // What the signature covers: every byte before it. Empty when unsigned.
    std::span<const unsigned char> SignedBytes() const { return signedBytes_; }
    std::span<const unsigned char> KeyId() const { return keyId_; }
    std::span<const unsigned char> Signature() const { return signature_; }

    // Judges the bytes; reads nothing outside them. `out` is filled only on success.
    static DigestTableFault Parse(std::span<const unsigned char> bytes, DigestTable& out) {
        if (!HasDigestMagic(bytes) || bytes.size() < kDigestHeaderSize) {
            return HasDigestMagic(bytes) ? DigestTableFault::Size : DigestTableFault::Magic;
        }
        if (wire::LoadLe32(bytes.data() + 8) != kDigestVersion) {
            return DigestTableFault::Version;
        }
        const std::uint32_t count = wire::LoadLe32(bytes.data() + 12);
        const std::uint32_t flags = wire::LoadLe32(bytes.data() + 16);
        if ((flags & ~kDigestSignedFlag) != 0) {
            return DigestTableFault::Flags;
        }
        const bool isSigned = (flags & kDigestSignedFlag) != 0;
        const std::size_t tail = isSigned ? kKeyIdSize + kSignatureSize : 0;
        const std::size_t room = bytes.size() - kDigestHeaderSize;
        // The count is checked against the bytes before anything is multiplied by it.
        if (count == 0 || room < tail || (room - tail) / kDigestRecordSize < count ||
            room - tail != static_cast<std::size_t>(count) * kDigestRecordSize) {
            return DigestTableFault::Size;
        }
        DigestTable table;
        table.count_ = count;
        table.signed_ = isSigned;
        table.records_ = bytes.subspan(kDigestHeaderSize, count * kDigestRecordSize);
        if (isSigned) {
            const std::size_t signatureAt = bytes.size() - kSignatureSize;
            table.signedBytes_ = bytes.first(signatureAt);
            table.keyId_ = bytes.subspan(signatureAt - kKeyIdSize, kKeyIdSize);
            table.signature_ = bytes.subspan(signatureAt, kSignatureSize);
        }
        out = table;
        return DigestTableFault::None;
    }

  private:
    std::uint32_t count_ = 0;
    bool signed_ = false;
    std::span<const unsigned char> records_;
    std::span<const unsigned char> signedBytes_;
    std::span<const unsigned char> keyId_;
    std::span<const unsigned char> signature_;
};

// True when the record names the entry's length, order, stage and type code.
inline bool RecordMatchesEntry(const DigestRecord& record, const PackageEntry& entry) {
    return record.length == entry.payloadLength && record.order == entry.order &&
           record.stage == entry.stage && record.typeCode == entry.typeCode;
}

inline DigestTableFault ParseDigestTable(std::span<const unsigned char> bytes, DigestTable& out) {
    return DigestTable::Parse(bytes, out);
}

// True when a payload of this length is what a digest table of a table with `entries` entries
// (the digest entry among them) measures, unsigned or signed.
inline bool HasDigestTableSize(std::uint32_t length, std::size_t entries) {
    const std::uint64_t plain = kDigestHeaderSize + std::uint64_t{kDigestRecordSize} * entries;
    return length == plain || length == plain + kKeyIdSize + kSignatureSize;
}

// What the walk over a table's rows before any item finds wrong.
enum class DigestSearchFault {
    None,
    PastEnd,  // a payload runs past the end of the file
    Check,    // a type-27 payload does not give its entry's check value
    Several,  // more than one type-27 entry holds a digest table
    Malformed // a type-27 entry in a digest table's place is not a well-formed one
};

struct DigestSearch {
    DigestSearchFault fault = DigestSearchFault::None;
    std::size_t faultEntry = 0; // the entry the fault was found at
    bool found = false;
    std::size_t index = 0;   // the digest entry's position in the table
    std::size_t entries = 0; // entries read from the table
};

// The walk that every reader of a package makes before it trusts any payload: every payload
// must lie within the file, every type-27 payload must give its entry's check value, and a
// type-27 entry whose payload begins with the magic or has a digest table's exact size is the
// digest table (so a damaged magic does not make it an ordinary entry) and must parse; at most
// one entry may hold it. `read(offset, buffer, size)` reads size bytes of the file whole or
// returns false. On success with `found`, `bytes` holds the table and `out` views into it.
template <class Read>
DigestSearch FindDigestTable(std::span<const unsigned char> tableBlock, std::uint64_t payloadBase,
                             std::uint64_t fileSize, Read&& read, std::vector<unsigned char>& bytes,
                             DigestTable& out) {
    DigestSearch search;
    std::size_t entries = 0;
    {
        PackageTableCursor count(tableBlock, payloadBase);
        for (PackageTableRow row; count.Next(row);) {
            ++entries;
        }
    }
    search.entries = entries;
    auto fail = [&](DigestSearchFault fault, std::size_t entry) {
        search.fault = fault;
        search.faultEntry = entry;
        return search;
    };
    std::vector<unsigned char> chunk;
    PackageTableCursor cursor(tableBlock, payloadBase);
    PackageTableRow row;
    for (std::size_t i = 0; cursor.Next(row); ++i) {
        if (row.PayloadEnd() > fileSize) {
            return fail(DigestSearchFault::PastEnd, i);
        }
        if (row.entry.typeCode != kDigestTypeCode) {
            continue;
        }
        const std::uint32_t length = row.entry.payloadLength;
        chunk.resize(std::min<std::size_t>(length, 1u << 16));
        PackageCheck check;
        unsigned char head[kDigestMagicLength] = {};
        for (std::uint32_t done = 0; done < length;) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(length - done, chunk.size()));
            if (!read(row.payloadOffset + done, chunk.data(), n)) {
                return fail(DigestSearchFault::PastEnd, i);
            }
            for (std::uint32_t k = done; k < kDigestMagicLength && k < done + n; ++k) {
                head[k] = chunk[k - done];
            }
            check.Add(chunk.data(), n);
            done += n;
        }
        if (check.Value() != row.entry.payloadCheck) {
            return fail(DigestSearchFault::Check, i);
        }
        const bool magic =
            length >= kDigestMagicLength && HasDigestMagic(std::span<const unsigned char>(head));
        if (!magic && !HasDigestTableSize(length, entries)) {
            continue; // an ordinary entry without item
        }
        if (search.found) {
            return fail(DigestSearchFault::Several, i);
        }
        if (length > kMaxDigestTableSize) {
            return fail(DigestSearchFault::Malformed, i);
        }
        bytes.resize(length);
        if (!read(row.payloadOffset, bytes.data(), length)) {
            return fail(DigestSearchFault::PastEnd, i);
        }
        if (ParseDigestTable(bytes, out) != DigestTableFault::None) {
            return fail(DigestSearchFault::Malformed, i);
        }
        search.found = true;
        search.index = i;
    }
    return search;
}

// What makes a parsed digest table disagree with the table it belongs to.
enum class DigestRecordFault {
    None,
    Count, // not one record for the launcher's bytes and one for every other entry
    Image, // record 0 does not describe the launcher's bytes before the marker
    Entry, // a record does not name its entry's length, order, stage and type
};

// Judges the records against the entries of the table block (the digest entry at
// `digestIndex` has none) and record 0 against the launcher's `imageSize` bytes. `faultEntry`
// receives the entry whose record does not match.
inline DigestRecordFault CheckDigestRecords(const DigestTable& table,
                                            std::span<const unsigned char> tableBlock,
                                            std::uint64_t imageSize, std::size_t digestIndex,
                                            std::size_t* faultEntry = nullptr) {
    PackageTableCursor cursor(tableBlock, 0);
    PackageTableRow row;
    std::size_t entries = 0;
    while (cursor.Next(row)) {
        ++entries;
    }
    if (table.Count() != entries) {
        return DigestRecordFault::Count;
    }
    const DigestRecord image = table.Record(0);
    if (image.length != imageSize || image.order != 0 || image.stage != 0 || image.typeCode != 0) {
        return DigestRecordFault::Image;
    }
    PackageTableCursor again(tableBlock, 0);
    for (std::size_t index = 0, record = 1; again.Next(row); ++index) {
        if (index != digestIndex && !RecordMatchesEntry(table.Record(record++), row.entry)) {
            if (faultEntry != nullptr) {
                *faultEntry = index;
            }
            return DigestRecordFault::Entry;
        }
    }
    return DigestRecordFault::None;
}

// The record of entry `index` of the table (the digest entry at `digestIndex` has none).
inline std::size_t DigestRecordOf(std::size_t index, std::size_t digestIndex) {
    return index < digestIndex ? index + 1 : index;
}

// The table without signature; when `keyId` is given the signed flag is set and the key id
// appended, and the caller appends the signature over the returned bytes.
inline std::vector<unsigned char> EncodeDigestTable(const std::vector<DigestRecord>& records,
                                                    const unsigned char* keyId = nullptr) {
    std::vector<unsigned char> out(kDigestMagic, kDigestMagic + kDigestMagicLength);
    wire::AppendLe32(out, kDigestVersion);
    wire::AppendLe32(out, static_cast<std::uint32_t>(records.size()));
    wire::AppendLe32(out, keyId != nullptr ? kDigestSignedFlag : 0u);
    for (const DigestRecord& r : records) {
        wire::AppendLe32(out, r.length);
        wire::AppendLe32(out, r.order);
        wire::AppendLe32(out, r.stage);
        wire::AppendLe32(out, r.typeCode);
        out.insert(out.end(), r.digest.begin(), r.digest.end());
    }
    if (keyId != nullptr) {
        out.insert(out.end(), keyId, keyId + kKeyIdSize);
    }
    return out;
}

// Key files hold one line: the kind, a blank and the key's bytes in lower-case hex.
inline constexpr std::string_view kPublicKeyKind = "setup-ed25519-public";
inline constexpr std::string_view kSecretKeyKind = "setup-ed25519-secret";

inline std::string FormatKeyLine(std::string_view kind, std::span<const unsigned char> key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line(kind);
    line += ' ';
    for (unsigned char b : key) {
        line += kHex[b >> 4];
        line += kHex[b & 0xF];
    }
    line += '\n';
    return line;
}

// Reads a key line of the kind with exactly out.size() key bytes; a line end (LF or CRLF) may
// follow, nothing else.
inline bool ParseKeyLine(std::string_view text, std::string_view kind,
                         std::span<unsigned char> out) {
    if (text.substr(0, kind.size()) != kind || text.size() < kind.size() + 1 ||
        text[kind.size()] != ' ') {
        return false;
    }
    text.remove_prefix(kind.size() + 1);
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with("\n")) {
        text.remove_suffix(1);
    }
    if (text.size() != 2 * out.size()) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}
