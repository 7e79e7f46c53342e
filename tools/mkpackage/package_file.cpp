#include "tools/mkpackage/package_file.h"

#include "tools/mkpackage/digests.h"
#include "tools/mkpackage/file_io.h"
#include "wire/type_codes.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

namespace mkpackage {

namespace {

// Offset just after the second occurrence of the marker as the reader finds it.
std::optional<std::uint64_t> FindPackage(int fd) {
    // The matcher lives outside the loop and so keeps its state from one buffer to the next; a
    // marker that straddles two 64 KiB reads is still found.
    PackageMarkerMatcher matcher;
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t n = ReadAt(fd, offset, buffer.data(), buffer.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (matcher.Feed(buffer[i]) && matcher.Found() == 2) {
                // For a buffer read at offset 65536 whose byte 9 completes the marker, the package
                // begins at 65546.
                return offset + i + 1;
            }
        }
        // A short read is taken as the end of the file.
        if (n < buffer.size()) {
            return std::nullopt;
        }
        offset += n;
    }
}

void ReadPackage(int fd, Package& p) {
    unsigned char head[kPackageHeaderSize];
    p.headerComplete = ReadAt(fd, p.packageAt, head, sizeof(head)) == sizeof(head);
    if (!p.headerComplete) {
        return;
    }
    p.header = LoadPackageHeader(head);
    const std::uint64_t tableAt = p.packageAt + kPackageHeaderSize;
    p.tableFault = CheckPackageHeader(p.header, p.fileSize > tableAt ? p.fileSize - tableAt : 0);
    if (p.tableFault != PackageTableFault::None) {
        return;
    }
    p.table.resize(p.header.blockSize - kPackageHeaderSize);
    if (ReadAt(fd, tableAt, p.table.data(), p.table.size()) != p.table.size()) {
        p.tableFault = PackageTableFault::Incomplete; // the file shrank meanwhile
        return;
    }
    p.tableFault = CheckPackageTable(p.header, p.table, &p.computedCheck);
    PackageTableCursor cursor(p.table, p.packageAt + p.header.blockSize);
    for (PackageTableRow row; cursor.Next(row);) {
        p.rows.push_back(row);
    }
    p.terminated = cursor.Terminated();
    p.bytesAfterRows = cursor.Remaining();

    // The launcher's walk before any item. A payload past the end or a type-27 payload that
    // fails its check is named by FirstFault's walk over the entries, in table order.
    const auto read = [fd](std::uint64_t offset, unsigned char* out, std::uint32_t length) {
        return ReadAt(fd, offset, out, length) == length;
    };
    const DigestSearch search = FindDigestTable(p.table, p.packageAt + p.header.blockSize,
                                                p.fileSize, read, p.digestBytes, p.digests);
    switch (search.fault) {
    case DigestSearchFault::None:
        p.digestEntries = search.found ? 1 : 0;
        p.digestIndex = search.index;
        break;
    case DigestSearchFault::PastEnd:
    case DigestSearchFault::Check:
        break;
    case DigestSearchFault::Several:
        p.digestEntries = 2;
        p.digestIndex = search.faultEntry;
        break;
    case DigestSearchFault::Malformed: {
        p.digestEntries = 1;
        p.digestIndex = search.faultEntry;
        DigestTable unused;
        p.digestFault = p.rows[search.faultEntry].entry.payloadLength > kMaxDigestTableSize
                            ? DigestTableFault::Size
                            : ParseDigestTable(p.digestBytes, unused);
        break;
    }
    }
}

// Sums a range chunk by chunk, and hashes it too when a digest is asked for. If the file ends
// early, the result covers just the bytes that were there and no error is raised, so callers must
// make sure beforehand that the range lies inside the file.
std::uint32_t PayloadCheck(int fd, std::uint64_t offset, std::uint64_t length,
                           Digest* digest = nullptr) {
    PackageCheck check;
    Sha256 sha;
    std::vector<unsigned char> buffer(kCopyChunk);
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        std::size_t n = ReadAt(fd, offset, buffer.data(), want);
        check.Add(buffer.data(), n);
        if (digest != nullptr) {
            sha.Add(buffer.data(), n);
        }
        if (n < want) {
            break;
        }
        offset += n;
        length -= n;
    }
    if (digest != nullptr) {
        *digest = sha.Finish();
    }
    return check.Value();
}

std::string DigestFaultText(DigestTableFault fault) {
    switch (fault) {
    case DigestTableFault::None:
        break;
    case DigestTableFault::Magic:
        return "it has a digest table's size but not its magic (damaged)";
    case DigestTableFault::Version:
        return "a version other than " + std::to_string(kDigestVersion);
    case DigestTableFault::Flags:
        return "unknown flags";
    case DigestTableFault::Size:
        return "its size does not fit its record count";
    }
    return {};
}

// The faults of the digest table itself that the launcher finds before any payload.
std::string DigestTableFaultOf(int fd, const Package& p) {
    if (p.digestEntries == 0) {
        return {};
    }
    const std::string which = "digest table (entry " + std::to_string(p.digestIndex) + "): ";
    if (p.digestEntries > 1) {
        return "digest table: entry " + std::to_string(p.digestIndex) +
               " holds a second one; a package may hold only one";
    }
    if (p.digestFault != DigestTableFault::None) {
        return which + DigestFaultText(p.digestFault);
    }
    const DigestTable& t = p.digests;
    const std::uint64_t imageSize = p.packageAt - kPackageMarkerLength;
    std::size_t entry = 0;
    switch (CheckDigestRecords(t, p.table, imageSize, p.digestIndex, &entry)) {
    case DigestRecordFault::None:
        break;
    case DigestRecordFault::Count:
        return which + std::to_string(t.Count()) + " records for " +
               std::to_string(p.rows.size() - 1) + " other entries and the launcher";
    case DigestRecordFault::Image:
        return which + "record 0 does not describe the launcher's " + std::to_string(imageSize) +
               " bytes";
    case DigestRecordFault::Entry:
        return which + "record " + std::to_string(DigestRecordOf(entry, p.digestIndex)) +
               " does not name the length, order, stage and type of entry " + std::to_string(entry);
    }
    const DigestRecord image = t.Record(0);
    Digest digest{};
    PayloadCheck(fd, 0, imageSize, &digest);
    if (digest != image.digest) {
        return which + "the launcher's bytes before the marker do not give their digest";
    }
    return {};
}

} // namespace

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08" PRIX32, value);
    return text;
}

std::string FileSha256(int fd, std::uint64_t size) {
    Digest digest{};
    PayloadCheck(fd, 0, size, &digest);
    return HexBytes(digest);
}

PackageFile::PackageFile(const std::filesystem::path& file) {
    // OpenRead also fills in fileSize, which ReadPackage needs for its bounds, so it has to run
    // first.
    fd_ = OpenRead(file, package_.fileSize);
    std::optional<std::uint64_t> at = FindPackage(fd_.Get());
    if (!at) {
        Throw(file.string() + ": no package: the marker does not occur a second time");
    }
    package_.packageAt = *at;
    ReadPackage(fd_.Get(), package_);
}

// Returns at the first fault, and later steps lean on earlier ones: rows and digests are consulted
// only after the table proved faultless, and payloads are summed last because that reads the whole
// package.
std::string PackageFile::FirstFault() const {
    const Package& p = package_;
    if (p.fileSize > kMaxPackagePosition) {
        return "the file has " + std::to_string(p.fileSize) +
               " bytes: it reaches 2 GiB, beyond what the reader can position in";
    }
    if (!p.headerComplete) {
        return "header: fewer than 8 bytes after the marker";
    }
    switch (p.tableFault) {
    case PackageTableFault::None:
        break;
    case PackageTableFault::BlockSize:
        return "header: blockSize " + std::to_string(p.header.blockSize) + " is not above 8";
    case PackageTableFault::Incomplete:
        return "header: blockSize " + std::to_string(p.header.blockSize) +
               " reaches past the end of the file";
    case PackageTableFault::Check:
        return "table: tableCheck " + Hex(p.header.tableCheck) + " stored, " +
               Hex(p.computedCheck) + " computed";
    }
    if (std::string fault = DigestTableFaultOf(fd_.Get(), p); !fault.empty()) {
        return fault;
    }
    const bool digests = p.HasDigests();
    for (std::size_t i = 0, record = 0; i < p.rows.size(); ++i) {
        const PackageTableRow& r = p.rows[i];
        const std::string which = "entry " + std::to_string(i) + ": ";
        const bool isDigestEntry = digests && i == p.digestIndex;
        // Raised before use, so record is the number of the current row's record. If row 0 is the
        // digest entry, record stays 0 there and becomes 1 at row 1.
        record += digests && !isDigestEntry ? 1 : 0;
        if (DescribeTypeCode(r.entry.typeCode).action == EntryAction::Fail) {
            return which + "type code " + std::to_string(r.entry.typeCode) +
                   " makes the list construction fail";
        }
        // Must precede the summing: PayloadCheck stops quietly at the end of the file, and a cut
        // payload would otherwise be reported as a wrong check value.
        if (r.PayloadEnd() > p.fileSize) {
            return which + "payload at " + std::to_string(r.payloadOffset) + " of " +
                   std::to_string(r.entry.payloadLength) + " bytes runs past the end of the file";
        }
        if (isDigestEntry) {
            continue; // the launcher does not sum it; its records and signature stand for it
        }
        Digest digest{};
        std::uint32_t check = PayloadCheck(fd_.Get(), r.payloadOffset, r.entry.payloadLength,
                                           digests ? &digest : nullptr);
        if (check != r.entry.payloadCheck) {
            return which + "payload check " + Hex(r.entry.payloadCheck) + " stored, " + Hex(check) +
                   " computed";
        }
        if (digests && digest != p.digests.Record(record).digest) {
            return which + "payload digest " + HexBytes(p.digests.Record(record).digest) +
                   " stored, " + HexBytes(digest) + " computed";
        }
    }
    return {};
}

} // namespace mkpackage
