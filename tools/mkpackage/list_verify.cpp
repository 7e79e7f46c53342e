#include "tools/mkpackage/list_verify.h"

#include "host/command_line.h"
#include "tools/mkpackage/digests.h"
#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/os_image.h"
#include "tools/mkpackage/package_file.h"
#include "tools/packfolder/pack_format.h"
#include "wire/type_codes.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mkpackage {

namespace {

using Json = nlohmann::ordered_json;

// A version text longer than this is not shown: the shipped one has 54 bytes.
constexpr std::uint32_t kMaxVersionText = 64 * 1024;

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

void PrintJson(const Json& object) {
    // Paths and texts of a damaged file need not be UTF-8: such bytes become U+FFFD.
    std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

// The bytes of one payload, as a packed folder's source.
class PayloadSource final : public packfolder::Source {
  public:
    PayloadSource(int fd, std::uint64_t offset, std::uint64_t length)
        : fd_(fd), offset_(offset), length_(length) {}
    std::uint64_t Size() const override { return length_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        return mkpackage::ReadAt(fd_, offset_ + offset, buffer, size) == size;
    }

  private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// The size of one file of a payload that is a packed folder; none when it is not there.
std::optional<std::uint64_t> PackedFileSize(int fd, const PackageTableRow& row,
                                            std::string_view cePath) {
    PayloadSource source(fd, row.payloadOffset, row.entry.payloadLength);
    packfolder::Reader reader(source);
    packfolder::Error error;
    if (!reader.Open(error)) {
        return std::nullopt;
    }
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
    for (std::uint32_t imageType : {5u, 25u}) {
        std::optional<std::size_t> imageRow;
        std::vector<std::size_t> partRows;
        for (std::size_t i = 0; i < p.rows.size(); ++i) {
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
            head = PackedFileSize(package.fd(), p.rows[*imageRow], kOsDiskHeadPath);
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
        const std::uint64_t headSectors =
            head ? (*head + kDiskSectorSize - 1) / kDiskSectorSize : 0;
        if (head) {
            std::printf("  head   sectors %10" PRIu64 " to %10" PRIu64 "\n", std::uint64_t{0},
                        headSectors - 1);
        }
        for (std::size_t k = 0; k < partRows.size(); ++k) {
            const std::uint64_t first = headSectors + k * kSectorsPerPart;
            std::optional<std::uint64_t> bytes =
                PackedFileSize(package.fd(), p.rows[partRows[k]], kOsPartPath);
            std::printf("  part %zu (entry %zu): ", k + 1, partRows[k]);
            if (!bytes) {
                std::printf("brings no nksub.bin\n");
                continue;
            }
            const std::uint64_t sectors = (*bytes + kDiskSectorSize - 1) / kDiskSectorSize;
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

// What --contents shows of an entry: the files of a packed folder, the version text.
struct EntryContents {
    bool packedFolder = false;
    std::string fault; // a packed folder whose index does not read
    std::vector<packfolder::Entry> files;
    bool hasVersionText = false;
    std::string versionText;
};

EntryContents ReadContents(int fd, const PackageTableRow& row) {
    EntryContents c;
    const PackageEntry& e = row.entry;
    if (DescribeTypeCode(e.typeCode).action == EntryAction::VersionItem &&
        e.payloadLength <= kMaxVersionText) {
        c.versionText.resize(e.payloadLength);
        c.hasVersionText = ReadAt(fd, row.payloadOffset, c.versionText.data(),
                                  c.versionText.size()) == c.versionText.size();
        return c;
    }
    char magic[sizeof(packfolder::kMagic)];
    if (e.payloadLength < packfolder::kHeaderSize ||
        ReadAt(fd, row.payloadOffset, magic, sizeof(magic)) != sizeof(magic) ||
        !std::equal(magic, magic + sizeof(magic), packfolder::kMagic)) {
        return c;
    }
    c.packedFolder = true;
    PayloadSource source(fd, row.payloadOffset, e.payloadLength);
    packfolder::Reader reader(source);
    packfolder::Error error;
    if (reader.Open(error)) {
        c.files = reader.Entries();
    } else {
        c.fault = error.message;
    }
    return c;
}

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(packfolder::Printable(line));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string DigestTableText(const Package& p) {
    if (p.digestEntries == 0) {
        return "no digest table";
    }
    if (!p.HasDigests()) {
        return "digest table in entry " + std::to_string(p.digestIndex) +
               ": damaged (verify names the fault)";
    }
    const DigestTable& t = p.digests;
    return "digest table in entry " + std::to_string(p.digestIndex) + ": version " +
           std::to_string(kDigestVersion) + ", " + std::to_string(t.Count()) +
           " SHA-256 digests (the launcher's bytes and " + std::to_string(t.Count() - 1) +
           " payloads), " + (t.Signed() ? "signed by key id " + HexBytes(t.KeyId()) : "not signed");
}

Json DigestTableJson(const Package& p) {
    if (p.digestEntries == 0) {
        return nullptr;
    }
    Json d = {{"entry", p.digestIndex}, {"intact", p.HasDigests()}};
    if (p.HasDigests()) {
        d["digests"] = p.digests.Count();
        d["signed"] = p.digests.Signed();
        d["key_id"] = p.digests.Signed() ? Json(HexBytes(p.digests.KeyId())) : Json(nullptr);
    }
    return d;
}

// Why the table could not be read whole, or empty.
std::string TableFault(const Package& p) {
    if (!p.headerComplete) {
        return "header: fewer than 8 bytes after the marker";
    }
    if (p.tableFault == PackageTableFault::BlockSize) {
        return "header: blockSize " + std::to_string(p.header.blockSize) + " is not above 8";
    }
    if (!p.TableRead()) {
        return "header: blockSize " + std::to_string(p.header.blockSize) +
               " reaches past the end of the file";
    }
    return {};
}

} // namespace

int List(const std::string& file, const ListOptions& options) {
    std::optional<PackageFile> opened;
    try {
        opened.emplace(file);
    } catch (const Failure& f) {
        if (!options.json) {
            throw;
        }
        // As verify --json reports it: a JSON object on stdout, the message on stderr.
        PrintJson({{"file", file}, {"ok", false}, {"fault", f.message}});
        std::fprintf(stderr, "mkpackage: %s\n", f.message.c_str());
        return host_tools::kExitFailure;
    }
    PackageFile& package = *opened;
    const Package& p = package.Contents();
    const std::uint64_t markerAt = p.packageAt - kPackageMarkerLength;
    const std::string tableFault = TableFault(p);
    std::vector<std::size_t> pastEnd;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        if (p.rows[i].PayloadEnd() > p.fileSize) {
            pastEnd.push_back(i);
        }
    }
    std::vector<EntryContents> contents(p.rows.size());
    if (options.contents) {
        for (std::size_t i = 0; i < p.rows.size(); ++i) {
            if (p.rows[i].PayloadEnd() <= p.fileSize) {
                contents[i] = ReadContents(package.fd(), p.rows[i]);
            }
        }
    }
    const bool digestRow = p.digestEntries != 0;
    const std::size_t rest =
        p.bytesAfterRows -
        (p.terminated ? std::min<std::size_t>(p.bytesAfterRows, kPackageEntrySize) : 0);

    if (options.json) {
        Json out = {{"file", file},
                    {"size", p.fileSize},
                    {"sha256", FileSha256(package.fd(), p.fileSize)},
                    {"marker_at", markerAt},
                    {"ok", tableFault.empty() && pastEnd.empty()},
                    {"fault", tableFault.empty() ? Json(nullptr) : Json(tableFault)}};
        if (p.headerComplete) {
            out["block_size"] = p.header.blockSize;
            out["table_check"] = Hex(p.header.tableCheck);
        }
        if (p.TableRead()) {
            out["table_check_matches"] = p.computedCheck == p.header.tableCheck;
        }
        Json entries = Json::array();
        for (std::size_t i = 0; i < p.rows.size(); ++i) {
            const PackageEntry& e = p.rows[i].entry;
            Json row = {{"entry", i},
                        {"offset", p.rows[i].payloadOffset},
                        {"length", e.payloadLength},
                        {"check", Hex(e.payloadCheck)},
                        {"stage", e.stage},
                        {"order", e.order},
                        {"type", e.typeCode},
                        {"item", ItemKind(e.typeCode, digestRow && i == p.digestIndex)},
                        {"past_end", p.rows[i].PayloadEnd() > p.fileSize}};
            const EntryContents& c = contents[i];
            if (c.packedFolder) {
                Json files = Json::array();
                for (const auto& f : c.files) {
                    files.push_back({{"path", f.path}, {"size", f.size}});
                }
                row["files"] = files;
                if (!c.fault.empty()) {
                    row["files_fault"] = c.fault;
                }
            }
            if (c.hasVersionText) {
                row["version_text"] = c.versionText;
            }
            entries.push_back(row);
        }
        out["entries"] = entries;
        out["terminated"] = p.terminated;
        out["further_table_bytes"] = rest;
        out["digest_table"] = DigestTableJson(p);
        PrintJson(out);
    } else {
        std::printf("%s: %" PRIu64 " bytes, marker at %" PRIu64 "\n", file.c_str(), p.fileSize,
                    markerAt);
        if (p.headerComplete) {
            std::printf("blockSize %" PRIu32 ", tableCheck %s", p.header.blockSize,
                        Hex(p.header.tableCheck).c_str());
            if (!p.TableRead()) {
                std::printf(" (table block incomplete)\n");
            } else {
                std::printf(p.computedCheck == p.header.tableCheck
                                ? " (matches)\n"
                                : " (computed %s: does not match)\n",
                            Hex(p.computedCheck).c_str());
            }
        } else {
            std::printf("header: incomplete\n");
        }
        if (p.TableRead()) {
            std::printf("%-5s %10s %10s %-10s %5s %5s %4s  %s\n", "entry", "offset", "length",
                        "check", "stage", "order", "type", "item");
        }
        for (std::size_t i = 0; i < p.rows.size(); ++i) {
            const PackageEntry& e = p.rows[i].entry;
            const bool beyond = p.rows[i].PayloadEnd() > p.fileSize;
            std::printf("%-5zu %10" PRIu64 " %10" PRIu32 " %-10s %5" PRIu32 " %5" PRIu32
                        " %4" PRIu32 "  %s%s\n",
                        i, p.rows[i].payloadOffset, e.payloadLength, Hex(e.payloadCheck).c_str(),
                        e.stage, e.order, e.typeCode,
                        ItemKind(e.typeCode, digestRow && i == p.digestIndex).c_str(),
                        beyond ? "  ** PAST THE END OF THE FILE **" : "");
            const EntryContents& c = contents[i];
            if (c.packedFolder) {
                std::printf("      packed folder, %zu file%s%s%s\n", c.files.size(),
                            c.files.size() == 1 ? "" : "s", c.fault.empty() ? "" : ": ",
                            c.fault.c_str());
                for (const auto& f : c.files) {
                    std::printf("      %12" PRIu64 "  %s\n", f.size,
                                packfolder::Printable(f.path).c_str());
                }
            }
            if (c.hasVersionText) {
                std::printf("      version text:\n");
                for (const std::string& line : Lines(c.versionText)) {
                    std::printf("        %s\n", line.c_str());
                }
            }
        }
        if (p.terminated) {
            std::printf("terminator after entry %zu\n", p.rows.size());
        }
        ListOsDisks(package);
        if (rest != 0) {
            std::printf("%zu further bytes in the table block\n", rest);
        }
        if (p.TableRead()) {
            std::printf("%s\n", DigestTableText(p).c_str());
        }
    }
    std::fflush(stdout);
    if (!tableFault.empty()) {
        std::fprintf(stderr, "mkpackage: %s: %s\n", file.c_str(), tableFault.c_str());
        return host_tools::kExitFailure;
    }
    if (!pastEnd.empty()) {
        std::string which;
        for (std::size_t i : pastEnd) {
            which += (which.empty() ? "" : ", ") + std::to_string(i);
        }
        std::fprintf(
            stderr, "mkpackage: %s: entr%s %s run%s past the end of the file (%" PRIu64 " bytes)\n",
            file.c_str(), pastEnd.size() == 1 ? "y" : "ies", which.c_str(),
            pastEnd.size() == 1 ? "s" : "", p.fileSize);
        return host_tools::kExitFailure;
    }
    return 0;
}

int PrintTypeCodes() {
    std::printf("%4s  %-37s  %-7s  %s\n", "type", "item", "payload", "relies on");
    for (std::uint32_t code : kTypeCodes) {
        const TypeCodeInfo info = DescribeTypeCode(code);
        const char* payload = info.payload == PayloadForm::Plain    ? "file"
                              : info.payload == PayloadForm::Packed ? "packed"
                              : info.payload == PayloadForm::Image  ? "image"
                                                                    : "-";
        char row[192];
        std::snprintf(row, sizeof row, "%4" PRIu32 "  %-37s  %-7s  %s", code,
                      ItemKind(code, false).c_str(), payload, info.paths);
        std::string line = row;
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

int Verify(const std::string& file, const VerifyOptions& options) {
    std::optional<PackageFile> package;
    std::string fault;
    bool signatureChecked = false;
    try {
        package.emplace(file);
    } catch (const Failure& f) {
        if (!options.json) {
            throw;
        }
        fault = f.message;
    }
    if (package) {
        const Package& p = package->Contents();
        fault = package->FirstFault();
        if (fault.empty() && options.key) {
            const PublicKey publicKey = ReadPublicKey(*options.key);
            fault = p.HasDigests() ? SignatureFault(p.digests, publicKey)
                                   : "no digest table: not signed";
            signatureChecked = true;
        }
        if (!fault.empty()) {
            fault = file + ": " + fault;
        }
    }
    const std::string sha256 =
        package ? FileSha256(package->fd(), package->Contents().fileSize) : std::string();
    if (options.json) {
        Json out = {{"file", file}, {"ok", fault.empty()}};
        out["fault"] = fault.empty() ? Json(nullptr) : Json(fault);
        if (package) {
            const Package& p = package->Contents();
            out["size"] = p.fileSize;
            out["sha256"] = sha256;
            out["entries"] = p.rows.size();
            out["digests"] = p.HasDigests() ? p.digests.Count() : 0;
            // Checked only with a key, once everything else has passed.
            out["signature"] = !p.HasDigests() || !p.digests.Signed() ? "none"
                               : !signatureChecked                    ? "not checked"
                               : fault.empty()                        ? "holds"
                                                                      : "does not hold";
        }
        PrintJson(out);
        if (!fault.empty()) {
            std::fprintf(stderr, "mkpackage: %s\n", fault.c_str());
        }
        return fault.empty() ? 0 : host_tools::kExitFailure;
    }
    if (!fault.empty()) {
        // The whole file's digest tells a damaged copy from a different build.
        std::fprintf(stderr, "mkpackage: %s\nmkpackage: %s: SHA-256 %s\n", fault.c_str(),
                     file.c_str(), sha256.c_str());
        return host_tools::kExitFailure;
    }
    const Package& p = package->Contents();
    std::uint64_t end =
        p.rows.empty() ? p.packageAt + p.header.blockSize : p.rows.back().PayloadEnd();
    std::printf("%s: ok: %zu entries, tableCheck %s, payloads end at %" PRIu64 " of %" PRIu64
                " bytes",
                file.c_str(), p.rows.size(), Hex(p.header.tableCheck).c_str(), end, p.fileSize);
    if (p.HasDigests()) {
        std::printf(", %" PRIu32 " digests match, %s\n", p.digests.Count(),
                    !p.digests.Signed() ? "not signed"
                    : options.key       ? "signature holds"
                                        : "signature not checked (no --key)");
    } else {
        std::printf(", no digest table (the launcher's bytes are not checked: compare the "
                    "SHA-256 with the one the build printed)\n");
    }
    std::printf("%s: SHA-256 %s\n", file.c_str(), sha256.c_str());
    return 0;
}

int Extract(const std::string& file, std::size_t index,
            const std::optional<std::filesystem::path>& output) {
    const bool toStdout = !output || *output == "-";
    if (toStdout && ::isatty(STDOUT_FILENO)) {
        throw host_tools::UsageError{"extract writes binary data: give -o OUT or redirect stdout"};
    }
    PackageFile package(file);
    const Package& p = package.Contents();
    if (const std::string fault = TableFault(p); !fault.empty()) {
        Throw(file + ": " + fault);
    }
    if (index >= p.rows.size()) {
        Throw(file + ": entry " + std::to_string(index) + ": the package has " +
              (p.rows.empty() ? std::string("no entries")
                              : std::to_string(p.rows.size()) + " entries, 0 to " +
                                    std::to_string(p.rows.size() - 1)));
    }
    const PackageTableRow& row = p.rows[index];
    const std::string which = file + ": entry " + std::to_string(index) + ": ";
    if (row.PayloadEnd() > p.fileSize) {
        Throw(which + "payload at " + std::to_string(row.payloadOffset) + " of " +
              std::to_string(row.entry.payloadLength) + " bytes runs past the end of the file");
    }
    // The digest of this payload, when the package has a digest table that holds it.
    std::optional<Digest> expected;
    if (p.HasDigests() && index != p.digestIndex && p.digests.Count() == p.rows.size()) {
        expected = p.digests.Record(index < p.digestIndex ? index + 1 : index).digest;
    }
    std::optional<TempFile> temp;
    if (!toStdout) {
        temp.emplace(*output);
    }
    const int out = temp ? temp->fd() : STDOUT_FILENO;
    const std::string outName = temp ? output->string() : std::string("stdout");
    PackageCheck check;
    Sha256 sha;
    std::vector<unsigned char> buffer(kCopyChunk);
    for (std::uint64_t offset = 0; offset < row.entry.payloadLength;) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(row.entry.payloadLength - offset, buffer.size()));
        if (ReadAt(package.fd(), row.payloadOffset + offset, buffer.data(), want) != want) {
            Throw(file + ": changed while it was read");
        }
        check.Add(buffer.data(), want);
        sha.Add(buffer.data(), want);
        WriteAll(out, buffer.data(), want, outName);
        offset += want;
    }
    const bool isDigestRow = p.digestEntries != 0 && index == p.digestIndex;
    if (!isDigestRow && check.Value() != row.entry.payloadCheck) {
        Throw(which + "payload check " + Hex(row.entry.payloadCheck) + " stored, " +
              Hex(check.Value()) + " computed" + (temp ? ": not extracted" : ""));
    }
    if (expected && sha.Finish() != *expected) {
        Throw(which + "payload digest does not match the digest table" +
              (temp ? ": not extracted" : ""));
    }
    if (temp) {
        temp->Close(FileMode::Data);
        temp->RenameTo(*output);
        std::printf("%s: %" PRIu32 " bytes, entry %zu of %s\n", output->c_str(),
                    row.entry.payloadLength, index, file.c_str());
    }
    return 0;
}

} // namespace mkpackage
