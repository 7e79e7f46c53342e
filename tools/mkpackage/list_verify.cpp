#include "tools/mkpackage/list_verify.h"

#include "tools/mkpackage/digests.h"
#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/package_file.h"
#include "wire/type_codes.h"

#include <cinttypes>
#include <cstdio>

namespace mkpackage {

namespace {

std::string ItemKind(std::uint32_t code, bool digestTable) {
    if (digestTable) {
        return "(no item: digest table)";
    }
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
                    e.stage, e.order, e.typeCode,
                    ItemKind(e.typeCode, p.digestEntries != 0 && i == p.digestIndex).c_str());
    }
    if (p.terminated) {
        std::printf("terminator after entry %zu\n", p.rows.size());
    }
    std::size_t rest = p.bytesAfterRows - (p.terminated ? kPackageEntrySize : 0);
    if (rest != 0) {
        std::printf("%zu further bytes in the table block\n", rest);
    }
    if (p.digestEntries == 0) {
        std::printf("no digest table\n");
    } else if (!p.HasDigests()) {
        std::printf("digest table in entry %zu: damaged (verify names the fault)\n", p.digestIndex);
    } else {
        const DigestTable& t = p.digests;
        std::printf("digest table in entry %zu: version %" PRIu32 ", %" PRIu32
                    " SHA-256 digests (the launcher's bytes and %" PRIu32 " payloads), %s\n",
                    p.digestIndex, kDigestVersion, t.Count(), t.Count() - 1,
                    t.Signed() ? ("signed by key id " + HexBytes(t.KeyId())).c_str()
                               : "not signed");
    }
    return 0;
}

int Verify(const std::string& file, const std::optional<std::filesystem::path>& key) {
    PackageFile package(file);
    const Package& p = package.Contents();
    std::string fault = package.FirstFault();
    if (fault.empty() && key) {
        const PublicKey publicKey = ReadPublicKey(*key);
        fault =
            p.HasDigests() ? SignatureFault(p.digests, publicKey) : "no digest table: not signed";
    }
    if (!fault.empty()) {
        Throw(file + ": " + fault);
    }
    std::uint64_t end =
        p.rows.empty() ? p.packageAt + p.header.blockSize : p.rows.back().PayloadEnd();
    std::printf("%s: ok: %zu entries, tableCheck %s, payloads end at %" PRIu64 " of %" PRIu64
                " bytes",
                file.c_str(), p.rows.size(), Hex(p.header.tableCheck).c_str(), end, p.fileSize);
    if (p.HasDigests()) {
        std::printf(", %" PRIu32 " digests match, %s\n", p.digests.Count(),
                    !p.digests.Signed() ? "not signed"
                    : key               ? "signature holds"
                                        : "signature not checked (no --key)");
    } else {
        std::printf("\n");
    }
    return 0;
}

} // namespace mkpackage
