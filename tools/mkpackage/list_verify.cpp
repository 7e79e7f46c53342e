/*
 * Prints what a package holds and checks whether it would be accepted. Both commands let
 * PackageFile read the file and work on its Contents(). List goes through the header, the rows,
 * the OS disks and the digest table, and returns 0 early when the header or table block is
 * incomplete. Verify asks for the first fault, adds the signature check when a key is given, and
 * throws on a fault. For the OS disks List also opens payloads as packed folders, through
 * PayloadSource, to learn the sizes of files within them.
 */
#include "tools/mkpackage/list_verify.h"

#include "tools/mkpackage/digests.h"
#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/os_image.h"
#include "tools/mkpackage/package_file.h"
#include "tools/packfolder/pack_format.h"
#include "wire/type_codes.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

namespace mkpackage {

namespace {

// Words the item column of the list. The digest table is tested first because its entry brings no
// item whatever the type code says. In the switch only a plain Item goes on to the bare kind.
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

// A payload of the update file as the source of a packed folder.
class PayloadSource final : public packfolder::Source {
  public:
    PayloadSource(int fd, const PackageTableRow& row) : fd_(fd), row_(row) {}
    std::uint64_t Size() const override { return row_.entry.payloadLength; }
    // Offsets count from the start of the payload: with the payload at 1000, offset 24 reads from
    // file offset 1024. A short read gives false, while a read error leaves as a thrown Failure.
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        return mkpackage::ReadAt(fd_, row_.payloadOffset + offset, buffer, size) == size;
    }

  private:
    // Both members are borrowed: the descriptor and the row must outlive this object.
    int fd_;
    const PackageTableRow& row_;
};

// The size of one file of a payload that is a packed folder; none when it is not there.
std::optional<std::uint64_t> PackedFileSize(int fd, const PackageTableRow& row,
                                            std::string_view cePath) {
    PayloadSource source(fd, row);
    packfolder::Reader reader(source);
    packfolder::Error error;
    // A payload that does not open as a packed folder gives the same answer as one without the
    // file, so callers cannot tell the two apart.
    if (!reader.Open(error)) {
        return std::nullopt;
    }
    // Widens each char by itself without decoding UTF-8, so cePath has to be ASCII.
    const std::u16string wanted(cePath.begin(), cePath.end());
    for (const packfolder::Entry& e : reader.Entries()) {
        if (packfolder::SameName(e.cePath, wanted)) {
            return e.size;
        }
    }
    return std::nullopt;
}

// The disk of each OS image: its head in the image entry, its parts in table order, each with
// the sectors it covers.
void ListOsDisks(const PackageFile& package) {
    const Package& p = package.Contents();
    // The parts of an image have its type code plus one: 6 belongs to 5, and 26 to 25.
    for (std::uint32_t imageType : {5u, 25u}) {
        std::optional<std::size_t> imageRow;
        std::vector<std::size_t> partRows;
        for (std::size_t i = 0; i < p.rows.size(); ++i) {
            // The first image entry supplies the head; a further one of the same type is passed
            // over.
            if (p.rows[i].entry.typeCode == imageType && !imageRow) {
                imageRow = i;
            } else if (p.rows[i].entry.typeCode == imageType + 1) {
                partRows.push_back(i);
            }
        }
        if (!imageRow && partRows.empty()) {
            continue;
        }
        std::optional<std::uint64_t> head;
        if (imageRow) {
            head = PackedFileSize(package.Fd(), p.rows[*imageRow], kOsDiskHeadPath);
        }
        std::printf("%s disk (%s):", imageType == 5 ? "OS image" : "backup OS image",
                    OsImageFileName(imageType));
        if (!imageRow) {
            std::printf(" no image entry of type %" PRIu32, imageType);
        } else if (!head) {
            std::printf(" entry %zu brings no osdisk.bin", *imageRow);
        } else {
            std::printf(" head osdisk.bin in entry %zu, %" PRIu64 " bytes", *imageRow, *head);
        }
        std::printf(", %zu parts\n", partRows.size());
        // Rounded up to whole sectors: a head one byte longer than a sector takes two.
        const std::uint64_t headSectors =
            head ? (*head + kDiskSectorSize - 1) / kDiskSectorSize : 0;
        if (head) {
            std::printf("  head   sectors %10" PRIu64 " to %10" PRIu64 "\n", std::uint64_t{0},
                        headSectors - 1);
        }
        for (std::size_t k = 0; k < partRows.size(); ++k) {
            // The place follows from the index alone, as each part has a slot of kSectorsPerPart.
            // The third part (k = 2) starts two slots after the head even if an earlier one is
            // short or brings no file.
            const std::uint64_t first = headSectors + k * kSectorsPerPart;
            std::optional<std::uint64_t> bytes =
                PackedFileSize(package.Fd(), p.rows[partRows[k]], kOsPartPath);
            std::printf("  part %zu (entry %zu): ", k + 1, partRows[k]);
            if (!bytes) {
                std::printf("brings no nksub.bin\n");
                continue;
            }
            const std::uint64_t sectors = (*bytes + kDiskSectorSize - 1) / kDiskSectorSize;
            // Leaves before first + sectors - 1 is printed, which names a last sector only if
            // there is one.
            if (sectors == 0) {
                std::printf("an empty nksub.bin\n");
                continue;
            }
            std::printf("sectors %10" PRIu64 " to %10" PRIu64 "%s%s\n", first, first + sectors - 1,
                        head ? "" : " (counted from the end of the head)",
                        sectors < kSectorsPerPart && k + 1 < partRows.size()
                            ? " (short, not the last part)"
                            : "");
        }
    }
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
    // The matching text has no conversion, so printf ignores the extra argument.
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
    ListOsDisks(package);
    // bytesAfterRows still counts the terminator, so its entry is taken off here.
    std::size_t rest = p.bytesAfterRows - (p.terminated ? kPackageEntrySize : 0);
    if (rest != 0) {
        std::printf("%zu further bytes in the table block\n", rest);
    }
    // A digest entry can be present while its contents are unusable, so p.digests is read only
    // after HasDigests().
    if (p.digestEntries == 0) {
        std::printf("no digest table\n");
    } else if (!p.HasDigests()) {
        std::printf("digest table in entry %zu: damaged (verify names the fault)\n", p.digestIndex);
    } else {
        const DigestTable& t = p.digests;
        // One digest covers the launcher, so a count of 4 means 3 payloads. The temporary string
        // behind c_str() lives until the printf call ends.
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
    // The signature is looked at only in a package without faults. A key given for a package
    // without a digest table is a fault of its own.
    if (fault.empty() && key) {
        const PublicKey publicKey = ReadPublicKey(*key);
        fault =
            p.HasDigests() ? SignatureFault(p.digests, publicKey) : "no digest table: not signed";
    }
    if (!fault.empty()) {
        Throw(file + ": " + fault);
    }
    // Without entries the payload area is empty and ends where the table block ends.
    std::uint64_t end =
        p.rows.empty() ? p.packageAt + p.header.blockSize : p.rows.back().PayloadEnd();
    std::printf("%s: ok: %zu entries, tableCheck %s, payloads end at %" PRIu64 " of %" PRIu64
                " bytes",
                file.c_str(), p.rows.size(), Hex(p.header.tableCheck).c_str(), end, p.fileSize);
    if (p.HasDigests()) {
        // A signed package passes without a key too, and the line then says that the signature was
        // not checked.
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
