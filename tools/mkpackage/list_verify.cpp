#include "tools/mkpackage/list_verify.h"

#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/package_file.h"
#include "wire/type_codes.h"

#include <cinttypes>
#include <cstdio>

namespace mkpackage {

namespace {

std::string ItemKind(std::uint32_t code) {
    TypeCodeInfo info = DescribeTypeCode(code);
    switch (info.action) {
    case EntryAction::Fail:
        return "(construction fails)";
    case EntryAction::NoItem:
        return "(no item)";
    case EntryAction::CheckItem:
        return std::string(info.kind) + " (unless no-skip)";
    case EntryAction::VersionItem:
        return std::string(info.kind) + " (only at stage 9)";
    case EntryAction::Item:
        break;
    }
    return info.kind;
}

} // namespace

int List(const std::string& file) {
    PackageFile package(file);
    const Package& p = package.Contents();
    std::printf("%s: %" PRIu64 " bytes, marker at %" PRIu64 "\n", file.c_str(), p.fileSize,
                p.packageAt - kPackageMarkerLength);
    if (!p.headerComplete) {
        std::printf("header: incomplete\n");
        return 0;
    }
    std::printf("blockSize %" PRIu32 ", tableCheck %s", p.header.blockSize,
                Hex(p.header.tableCheck).c_str());
    if (!p.TableRead()) {
        std::printf(" (table block incomplete)\n");
        return 0;
    }
    std::printf(p.computedCheck == p.header.tableCheck ? " (matches)\n"
                                                       : " (computed %s: does not match)\n",
                Hex(p.computedCheck).c_str());
    std::printf("%-5s %10s %10s %-10s %5s %5s %4s  %s\n", "entry", "offset", "length", "check",
                "stage", "order", "type", "item");
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const PackageEntry& e = p.rows[i].entry;
        std::printf("%-5zu %10" PRIu64 " %10" PRIu32 " %-10s %5" PRIu32 " %5" PRIu32 " %4" PRIu32
                    "  %s\n",
                    i, p.rows[i].payloadOffset, e.payloadLength, Hex(e.payloadCheck).c_str(),
                    e.stage, e.order, e.typeCode, ItemKind(e.typeCode).c_str());
    }
    if (p.terminated) {
        std::printf("terminator after entry %zu\n", p.rows.size());
    }
    std::size_t rest = p.bytesAfterRows - (p.terminated ? kPackageEntrySize : 0);
    if (rest != 0) {
        std::printf("%zu further bytes in the table block\n", rest);
    }
    return 0;
}

int Verify(const std::string& file) {
    PackageFile package(file);
    const Package& p = package.Contents();
    std::string fault = package.FirstFault();
    if (!fault.empty()) {
        Throw(file + ": " + fault);
    }
    std::uint64_t end =
        p.rows.empty() ? p.packageAt + p.header.blockSize : p.rows.back().PayloadEnd();
    std::printf("%s: ok: %zu entries, tableCheck %s, payloads end at %" PRIu64 " of %" PRIu64
                " bytes\n",
                file.c_str(), p.rows.size(), Hex(p.header.tableCheck).c_str(), end, p.fileSize);
    return 0;
}

} // namespace mkpackage
