/*
 * Assembles the package in a temporary file and puts it in place of the output only once it has
 * been read back. Build settles the size of each entry first, packing folders into temporary files
 * on the way. It then writes launcher, marker and a zeroed block, and streams the payloads while
 * their check values and SHA-256 digests are computed. Those results fill the header and table,
 * which are written over the zeroed block last. Refused input ends the build with a thrown
 * failure.
 */
#include "tools/mkpackage/builder.h"

#include "tools/mkpackage/digests.h"
#include "tools/mkpackage/file_io.h"
#include "tools/mkpackage/manifest.h"
#include "tools/mkpackage/os_image.h"
#include "tools/mkpackage/package_file.h"
#include "wire/byte_order.h"
#include "wire/container.h"
#include "wire/digest_table.h"
#include "wire/type_codes.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace mkpackage {

namespace {

// Overlapping matches count too, because the search resumes one byte after the start of a match,
// not after its end.
std::size_t CountOccurrences(const std::vector<unsigned char>& data) {
    std::size_t count = 0;
    auto it = data.begin();
    while ((it = std::search(it, data.end(), kPackageMarker,
                             kPackageMarker + kPackageMarkerLength)) != data.end()) {
        ++count;
        ++it;
    }
    return count;
}

// Deterministic filler: xorshift64* seeded by the entry number.
class Filler {
  public:
    // The + 1 keeps entry 0 from a zero seed: xorshift never leaves state 0, so its filler would
    // be all zeros.
    explicit Filler(std::size_t entry) : state_(0x9E3779B97F4A7C15ull * (entry + 1)) {}
    void Fill(unsigned char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            // Unused bytes of word_ carry over to the next call, so the output does not depend on
            // how the caller splits it: filling 3 bytes and then 5 gives the same bytes as filling
            // 8.
            if (have_ == 0) {
                state_ ^= state_ >> 12;
                state_ ^= state_ << 25;
                state_ ^= state_ >> 27;
                word_ = state_ * 0x2545F4914F6CDD1Dull;
                have_ = 8;
            }
            out[i] = static_cast<unsigned char>(word_ >> (8 * --have_));
        }
    }

  private:
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int have_ = 0;
};

// The marker must occur once in the bare image, and a matcher fed the image plus an appended
// marker must report its second match on the very last byte. The count alone cannot show this,
// since only the second run joins the tail of the image to the start of the marker.
void CheckLauncher(const std::vector<unsigned char>& image, const std::string& name) {
    std::size_t count = CountOccurrences(image);
    if (count == 0) {
        Throw(name + ": the package marker does not occur in it (not a launcher built with the "
                     "package reader?)");
    }
    if (count != 1) {
        Throw(name + ": the package marker occurs " + std::to_string(count) +
              " times in it; it must occur exactly once");
    }
    // The reader must find the appended marker as the second occurrence, right at its place.
    PackageMarkerMatcher matcher;
    std::uint64_t at = 0;
    for (unsigned char b : image) {
        matcher.Feed(b);
        ++at;
    }
    for (std::size_t i = 0; i < kPackageMarkerLength; ++i) {
        bool done = matcher.Feed(static_cast<unsigned char>(kPackageMarker[i]));
        ++at;
        if (done && matcher.Found() == 2) {
            break;
        }
    }
    // A match that comes too early breaks the loop with at too small: after 3 marker bytes it is
    // image.size() + 3, not image.size() + kPackageMarkerLength.
    if (matcher.Found() != 2 || at != image.size() + kPackageMarkerLength) {
        Throw(name + ": the reader would not find a marker appended to this image");
    }
}

// Copies length bytes of the file to out, adding them to check and sha; the file must have
// exactly that length.
void CopyPayload(const fs::path& file, std::uint64_t length, int out, const std::string& outName,
                 PackageCheck& check, Sha256& sha) {
    std::uint64_t size = 0;
    host::UniqueFd in = OpenRead(file, size);
    std::vector<unsigned char> buffer(kCopyChunk);
    std::uint64_t offset = 0;
    while (offset < length) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
        std::size_t n = ReadAt(in.Get(), offset, buffer.data(), want);
        if (n != want) {
            Throw(file.string() + ": changed while the package was built");
        }
        check.Add(buffer.data(), n);
        sha.Add(buffer.data(), n);
        WriteAll(out, buffer.data(), n, outName);
        offset += n;
    }
    // Trying one byte past the end catches a file that has grown since it was measured; the loop
    // above catches one that shrank.
    unsigned char extra;
    if (ReadAt(in.Get(), offset, &extra, 1) != 0) {
        Throw(file.string() + ": changed while the package was built");
    }
}

// The bytes of a disk's piece: from the image, then zeros.
std::string ReadPiece(const DiskPiece& piece) {
    std::uint64_t size = 0;
    host::UniqueFd in = OpenRead(piece.image, size);
    // The string starts as zeros and the read fills only the first imageBytes, which must not
    // exceed length. With length 4096 and imageBytes 1000, bytes 1000 to 4095 stay zero.
    std::string bytes(static_cast<std::size_t>(piece.length), '\0');
    if (ReadAt(in.Get(), piece.imageOffset, bytes.data(),
               static_cast<std::size_t>(piece.imageBytes)) != piece.imageBytes) {
        Throw(piece.image.string() + ": changed while the package was built");
    }
    return bytes;
}

// Appends one row of five 32-bit and two 16-bit fields, 24 bytes. Build reserves room by
// kPackageEntrySize, so the two must agree.
void AppendEntry(std::vector<unsigned char>& table, std::uint32_t length, std::uint32_t check,
                 std::uint32_t order, std::uint32_t stage, std::uint32_t type) {
    wire::AppendLe32(table, length);
    wire::AppendLe32(table, check);
    wire::AppendLe32(table, order);
    wire::AppendLe32(table, stage);
    wire::AppendLe32(table, type);
    wire::AppendLe16(table, 0); // refLength
    wire::AppendLe16(table, 0); // refOffset
}

} // namespace

int Build(const fs::path& launcher, const fs::path& manifestFile, const fs::path& output,
          const std::optional<fs::path>& bin, const BuildOptions& options) {
    Manifest manifest = ParseManifest(manifestFile, bin);
    ExpandOsImages(manifest);
    // Counted only after ExpandOsImages has worked on the manifest, as the sizes and loops below
    // rest on it.
    const std::size_t count = manifest.entries.size();
    std::optional<SecretKey> secret;
    if (options.signKey) {
        if (!options.digests) {
            Throw("--sign signs the digest table, which --no-digests leaves out");
        }
        secret = ReadSecretKey(*options.signKey);
    }
    // The digest table: a header, a record for the launcher and one per entry, the signature.
    const std::size_t digestEntries = options.digests ? 1 : 0;
    // Needed for the size limit before the table exists. With 3 entries and a key it is the
    // header, 4 records, the key id and the signature.
    const std::uint64_t digestSize = options.digests
                                         ? kDigestHeaderSize + kDigestRecordSize * (count + 1) +
                                               (secret ? kKeyIdSize + kSignatureSize : 0)
                                         : 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t type = manifest.entries[i].type;
        if (DescribeTypeCode(type).action == EntryAction::Fail) {
            std::fprintf(stderr,
                         "mkpackage: warning: entry %zu: type code %" PRIu32
                         " makes the list construction fail\n",
                         i, type);
        }
    }

    std::uint64_t launcherSize = 0;
    // The whole launcher stays in memory, so the marker check, the copy and the digest use the
    // same bytes even if the file changes meanwhile.
    std::vector<unsigned char> image;
    {
        host::UniqueFd fd = OpenRead(launcher, launcherSize);
        image.resize(static_cast<std::size_t>(launcherSize));
        if (ReadAt(fd.Get(), 0, image.data(), image.size()) != image.size()) {
            Throw(launcher.string() + ": changed while it was read");
        }
    }
    CheckLauncher(image, launcher.string());

    // Header and rows, without the marker. With 3 entries, a digest table and a terminator there
    // are 5 rows, 5 * 24 = 120 bytes after the header.
    const std::uint64_t blockSize =
        kPackageHeaderSize +
        kPackageEntrySize * (count + digestEntries + (manifest.terminator ? 1 : 0));
    const std::uint64_t fixed = launcherSize + kPackageMarkerLength + blockSize;
    auto checkLimit = [&](std::uint64_t total) {
        if (total > kMaxPackagePosition) {
            Throw("the package would have " + std::to_string(total) +
                  " bytes: it must stay below 2 GiB (2147483648 bytes)");
        }
    };
    // Sizes known without packing first, so that an oversized package is refused early.
    std::uint64_t total = fixed + digestSize;
    for (std::size_t i = 0; i < count; ++i) {
        EntrySpec& e = manifest.entries[i];
        if (e.kind == PayloadKind::File) {
            // The descriptor is closed at once; CopyPayload opens the file again and holds it to
            // this size.
            OpenRead(e.file, e.size); // its size, and a refusal of what cannot be read
        }
        if (e.kind != PayloadKind::Folder) {
            total += e.size;
        }
    }
    checkLimit(total);

    // Kept until Build returns, since a folder entry's e.file names its temporary file and the
    // copy loop reads it later. The slots of other entries stay null.
    std::vector<std::unique_ptr<TempFile>> packedFolders(count);
    for (std::size_t i = 0; i < count; ++i) {
        EntrySpec& e = manifest.entries[i];
        if (e.kind != PayloadKind::Folder) {
            continue;
        }
        // Items are gathered in a fixed order: the collected folder, the files listed singly, then
        // the disk piece. Each source may be absent, but at least one item must result.
        std::vector<packfolder::PackItem> items;
        std::string error;
        if (e.folder && !packfolder::CollectFolder(*e.folder, items, error)) {
            Throw("entry " + std::to_string(i) + ": " + error);
        }
        items.insert(items.end(), e.files.begin(), e.files.end());
        if (e.piece) {
            items.push_back({e.piece->first, {}, ReadPiece(e.piece->second)});
        }
        if (items.empty()) {
            Throw("entry " + std::to_string(i) + ": the folder has no files");
        }
        packedFolders[i] = std::make_unique<TempFile>(output);
        std::ofstream out(packedFolders[i]->path(), std::ios::binary | std::ios::trunc);
        if (!packfolder::WritePackedFolder(out, items, error)) {
            Throw("entry " + std::to_string(i) + ": " + error);
        }
        // Closing flushes what is still buffered, so a write error may show only here; the size is
        // taken afterwards.
        out.close();
        if (!out) {
            Throw(packedFolders[i]->path() + ": cannot write");
        }
        // From here on the entry is treated like a plain file, as the copy loop singles out only
        // Filler.
        e.file = packedFolders[i]->path();
        e.size = fs::file_size(e.file);
        total += e.size;
        checkLimit(total);
    }

    TempFile out(output);
    const std::string outName = output.string();
    WriteAll(out.fd(), image.data(), image.size(), outName);
    WriteAll(out.fd(), kPackageMarker, kPackageMarkerLength, outName);
    // Zeros hold the place of the header and table, whose check values are known only once the
    // payloads have been streamed.
    std::vector<unsigned char> block(static_cast<std::size_t>(blockSize), 0);
    WriteAll(out.fd(), block.data(), block.size(), outName);

    std::vector<unsigned char> table;
    std::vector<unsigned char> buffer(kCopyChunk);
    std::vector<DigestRecord> records;
    {
        Sha256 sha;
        sha.Add(image.data(), image.size());
        // Record 0 is the bare launcher without the marker, so entry i has record i + 1 but table
        // row i.
        records.push_back({static_cast<std::uint32_t>(image.size()), 0, 0, 0, sha.Finish()});
    }
    for (std::size_t i = 0; i < count; ++i) {
        const EntrySpec& e = manifest.entries[i];
        PackageCheck check;
        Sha256 sha;
        if (e.kind == PayloadKind::Filler) {
            Filler filler(i);
            for (std::uint64_t left = e.size; left > 0;) {
                std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                filler.Fill(buffer.data(), n);
                check.Add(buffer.data(), n);
                sha.Add(buffer.data(), n);
                WriteAll(out.fd(), buffer.data(), n, outName);
                left -= n;
            }
        } else {
            CopyPayload(e.file, e.size, out.fd(), outName, check, sha);
        }
        const auto length = static_cast<std::uint32_t>(e.size);
        // Rows carry payload lengths but no positions, so they must be appended in the order in
        // which the payloads are written.
        AppendEntry(table, length, check.Value(), e.order, e.stage, e.type);
        records.push_back({length, e.order, e.stage, e.type, sha.Finish()});
    }
    std::string signedBy;
    if (options.digests) {
        // Last in the table and the file, so that no other payload moves; stage 0 counts for no
        // stage and type 27 makes no item.
        std::vector<unsigned char> digestTable;
        if (secret) {
            // The key id goes to the encoder before signing. The signature is then appended behind
            // the bytes it signs, while the row's check value covers the table with its signature.
            const KeyId id = KeyIdOf(PublicOf(*secret));
            digestTable = EncodeDigestTable(records, id.data());
            const auto signature = Sign(digestTable, *secret);
            digestTable.insert(digestTable.end(), signature.begin(), signature.end());
            signedBy = ", signed by key id " + HexBytes(id);
        } else {
            digestTable = EncodeDigestTable(records);
        }
        WriteAll(out.fd(), digestTable.data(), digestTable.size(), outName);
        AppendEntry(table, static_cast<std::uint32_t>(digestTable.size()),
                    CheckValue(digestTable.data(), digestTable.size()), 0, 0, kDigestTypeCode);
    }
    if (manifest.terminator) {
        // The zero row must come last, after the digest table's row; blockSize has already counted
        // it.
        table.insert(table.end(), kPackageEntrySize, 0);
    }
    std::vector<unsigned char> head;
    wire::AppendLe32(head, static_cast<std::uint32_t>(blockSize));
    // Covers all rows, including those of the digest table and the terminator, but not the two
    // header fields.
    wire::AppendLe32(head, CheckValue(table.data(), table.size()));
    head.insert(head.end(), table.begin(), table.end());
    // Overwrites the zeros in place. head must be exactly blockSize long: a longer one would run
    // into the first payload. A short write counts as a failure.
    if (::pwrite(out.fd(), head.data(), head.size(),
                 static_cast<off_t>(launcherSize + kPackageMarkerLength)) !=
        static_cast<ssize_t>(head.size())) {
        Throw(outName + ": " + std::strerror(errno));
    }
    out.Close();

    // What was written is read back as the launcher will read it before it replaces output.
    {
        PackageFile written(out.path());
        const Package& p = written.Contents();
        std::string fault = written.FirstFault();
        bool layout = p.packageAt == launcherSize + kPackageMarkerLength &&
                      p.rows.size() == count + digestEntries && p.HasDigests() == options.digests;
        if (!fault.empty() || !layout) {
            Throw(outName + ": the written package does not read back: " +
                  (fault.empty() ? "layout differs" : fault));
        }
        // Reached only when the read-back shows no fault and the expected layout. written stays in
        // scope until the summary is printed, as p is taken from it.
        out.RenameTo(output);
        std::printf(
            "%s: %zu entries, %" PRIu64 " bytes, blockSize %" PRIu64 ", tableCheck %s%s%s\n",
            outName.c_str(), count + digestEntries, p.fileSize, blockSize,
            Hex(p.header.tableCheck).c_str(), options.digests ? ", digests" : "", signedBy.c_str());
    }
    return 0;
}

} // namespace mkpackage
