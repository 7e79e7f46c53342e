#include "tools/mkpackage/package_file.h"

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
    PackageMarkerMatcher matcher;
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t n = ReadAt(fd, offset, buffer.data(), buffer.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (matcher.Feed(buffer[i]) && matcher.Found() == 2) {
                return offset + i + 1;
            }
        }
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
}

std::uint32_t PayloadCheck(int fd, std::uint64_t offset, std::uint64_t length) {
    PackageCheck check;
    std::vector<unsigned char> buffer(kCopyChunk);
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        std::size_t n = ReadAt(fd, offset, buffer.data(), want);
        check.Add(buffer.data(), n);
        if (n < want) {
            break;
        }
        offset += n;
        length -= n;
    }
    return check.Value();
}

} // namespace

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08" PRIX32, value);
    return text;
}

PackageFile::PackageFile(const std::filesystem::path& file) {
    fd_ = OpenRead(file, package_.fileSize);
    std::optional<std::uint64_t> at = FindPackage(fd_.Get());
    if (!at) {
        Throw(file.string() + ": no package: the marker does not occur a second time");
    }
    package_.packageAt = *at;
    ReadPackage(fd_.Get(), package_);
}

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
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const PackageTableRow& r = p.rows[i];
        const std::string which = "entry " + std::to_string(i) + ": ";
        if (DescribeTypeCode(r.entry.typeCode).action == EntryAction::Fail) {
            return which + "type code " + std::to_string(r.entry.typeCode) +
                   " makes the list construction fail";
        }
        if (r.PayloadEnd() > p.fileSize) {
            return which + "payload at " + std::to_string(r.payloadOffset) + " of " +
                   std::to_string(r.entry.payloadLength) + " bytes runs past the end of the file";
        }
        std::uint32_t check = PayloadCheck(fd_.Get(), r.payloadOffset, r.entry.payloadLength);
        if (check != r.entry.payloadCheck) {
            return which + "payload check " + Hex(r.entry.payloadCheck) + " stored, " + Hex(check) +
                   " computed";
        }
    }
    return {};
}

} // namespace mkpackage
