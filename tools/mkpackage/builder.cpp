#include "tools/mkpackage/builder.h"

#include "host/spawn.h"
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
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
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

// A failure to read a payload, named as the manifest gives it ("no such file").
[[noreturn]] void ThrowUnreadable(const std::string& where, const std::string& what,
                                  const std::string& reason) {
    Throw(where + ": " + what + ": " + reason);
}

// The size of an entry's payload file; refuses what cannot be read.
std::uint64_t PayloadFileSize(const fs::path& file, const std::string& where,
                              const std::string& what) {
    host::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        ThrowUnreadable(where, what, ReasonOf(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        ThrowUnreadable(where, what, "not a regular file");
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool IsElfFile(const fs::path& file) {
    static constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
    char magic[4] = {};
    std::ifstream in(file, std::ios::binary);
    return in.read(magic, sizeof(magic)) && std::memcmp(magic, kElfMagic, sizeof(magic)) == 0;
}

// Stripped copies of programs, beside the output, removed again when the build ends.
class Stripper {
  public:
    explicit Stripper(fs::path beside) : beside_(std::move(beside)) {}

    // The stripped copy of file, or file itself when it is no program.
    fs::path Copy(const fs::path& file, const std::string& where) {
        if (!IsElfFile(file)) {
            return file;
        }
        copies_.push_back(std::make_unique<TempFile>(beside_));
        const std::string out = copies_.back()->path();
        const std::string in = file.string();
        host::SpawnOptions options;
        options.argv = {"strip", "--strip-unneeded", "-o", out, in};
        options.searchPath = true;
        const host::Started started = host::Spawn(options);
        if (!started) {
            Throw(where + ": cannot run strip (binutils): " + std::strerror(started.error));
        }
        if (host::WaitExit(started.pid) != 0) {
            Throw(where + ": strip failed on " + in);
        }
        return out;
    }

  private:
    fs::path beside_;
    std::vector<std::unique_ptr<TempFile>> copies_;
};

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

// The first entry of a kind whose payload takes the given form, or null.
const EntrySpec* FirstOfForm(const Manifest& manifest, PayloadForm form) {
    for (const EntrySpec& e : manifest.entries) {
        if (DescribeTypeCode(e.type).payload == form) {
            return &e;
        }
    }
    return nullptr;
}

bool HasType(const Manifest& manifest, std::uint32_t type) {
    return std::any_of(manifest.entries.begin(), manifest.entries.end(),
                       [&](const EntrySpec& e) { return e.type == type; });
}

} // namespace

void WarnOfManifest(const Manifest& manifest) {
    const std::size_t count = manifest.entries.size();
    // What the launcher would take otherwise than the manifest probably means.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> firstAt;
    for (std::size_t i = 0; i < count; ++i) {
        const EntrySpec& e = manifest.entries[i];
        const EntryAction action = DescribeTypeCode(e.type).action;
        if (action == EntryAction::Fail) {
            std::fprintf(stderr,
                         "mkpackage: warning: %s: type code %" PRIu32
                         " makes the list construction fail\n",
                         e.where.c_str(), e.type);
        }
        if (e.stage > 9) {
            std::fprintf(stderr,
                         "mkpackage: warning: %s: stage %" PRIu32
                         " is above 9 (stages run in ascending order: it runs after stage 9)\n",
                         e.where.c_str(), e.stage);
        }
        if (action == EntryAction::NoItem || action == EntryAction::Fail || e.diskPart) {
            continue;
        }
        auto [first, isNew] = firstAt.try_emplace({e.stage, e.order}, i);
        if (!isNew) {
            const EntrySpec& other = manifest.entries[first->second];
            std::fprintf(stderr,
                         "mkpackage: warning: %s: the same stage and order as entry %zu (line "
                         "%zu): the two run in table order\n",
                         e.where.c_str(), first->second, other.line);
        }
    }
    // What the kinds need from other entries of the package (wire/type_codes.h).
    const EntrySpec* packed = FirstOfForm(manifest, PayloadForm::Packed);
    const EntrySpec* image = FirstOfForm(manifest, PayloadForm::Image);
    if ((packed != nullptr || image != nullptr) && !HasType(manifest, kUnpackerTypeCode)) {
        std::fprintf(stderr,
                     "mkpackage: warning: %s: a packed folder, but no entry of type %" PRIu32
                     " brings the folder unpacker \\Windows\\packfolder.exe\n",
                     (packed != nullptr ? packed : image)->where.c_str(), kUnpackerTypeCode);
    }
    if (image != nullptr && !HasType(manifest, kFirmwareWriterTypeCode)) {
        std::fprintf(stderr,
                     "mkpackage: warning: %s: an image, but no entry of type %" PRIu32
                     " brings the firmware writer GIO2:\n",
                     image->where.c_str(), kFirmwareWriterTypeCode);
    }
}

void RefuseUnreadablePayloads(const Manifest& manifest) {
    for (const EntrySpec& e : manifest.entries) {
        if (e.kind == PayloadKind::File) {
            PayloadFileSize(e.file, e.where, "payload '" + e.payloadText + "'");
        }
        if (e.kind != PayloadKind::Folder) {
            continue;
        }
        std::error_code ec;
        if (e.folder && !fs::is_directory(*e.folder, ec)) {
            ThrowUnreadable(e.where, "folder '" + e.payloadText + "'",
                            fs::exists(*e.folder, ec) ? "not a folder" : "no such folder");
        }
        for (const packfolder::PackItem& item : e.files) {
            if (!item.data) {
                PayloadFileSize(item.hostFile, e.where,
                                "files: '" + item.cePath + "' = '" + item.hostFile.string() + "'");
            }
        }
    }
}

int Check(const fs::path& manifestFile, const std::optional<fs::path>& bin) {
    Manifest manifest = ParseManifest(manifestFile, bin);
    ExpandOsImages(manifest);
    WarnOfManifest(manifest);
    RefuseUnreadablePayloads(manifest);
    std::printf("%s: %zu entries\n", manifestFile.string().c_str(), manifest.entries.size());
    return 0;
}

int Build(const fs::path& launcher, const fs::path& manifestFile, const fs::path& output,
          const std::optional<fs::path>& bin, const BuildOptions& options) {
    Manifest manifest = ParseManifest(manifestFile, bin);
    ExpandOsImages(manifest);
    const std::size_t count = manifest.entries.size();
    WarnOfManifest(manifest);
    RefuseUnreadablePayloads(manifest);
    std::optional<SecretKey> secret;
    if (options.signKey) {
        if (!options.digests) {
            Throw("--sign signs the digest table, which --no-digests leaves out");
        }
        secret = ReadSecretKey(*options.signKey);
    }
    // The digest table: a header, a record for the launcher and one per entry, the signature.
    const std::size_t digestEntries = options.digests ? 1 : 0;
    const std::uint64_t digestSize = options.digests
                                         ? kDigestHeaderSize + kDigestRecordSize * (count + 1) +
                                               (secret ? kKeyIdSize + kSignatureSize : 0)
                                         : 0;
    Stripper stripper(output);
    std::uint64_t launcherSize = 0;
    std::vector<unsigned char> image;
    {
        const fs::path bare = options.strip ? stripper.Copy(launcher, launcher.string()) : launcher;
        host::UniqueFd fd = OpenRead(bare, launcherSize);
        image.resize(static_cast<std::size_t>(launcherSize));
        if (ReadAt(fd.Get(), 0, image.data(), image.size()) != image.size()) {
            Throw(launcher.string() + ": changed while it was read");
        }
    }
    CheckLauncher(image, launcher.string());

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
            const std::string what = "payload '" + e.payloadText + "'";
            PayloadFileSize(e.file, e.where, what); // a refusal of what cannot be read
            if (options.strip) {
                e.file = stripper.Copy(e.file, e.where + ": " + what);
            }
            e.size = PayloadFileSize(e.file, e.where, what);
        }
        if (e.kind != PayloadKind::Folder) {
            total += e.size;
        }
    }
    checkLimit(total);

    std::vector<std::unique_ptr<TempFile>> packedFolders(count);
    for (std::size_t i = 0; i < count; ++i) {
        EntrySpec& e = manifest.entries[i];
        if (e.kind != PayloadKind::Folder) {
            continue;
        }
        std::vector<packfolder::PackItem> items;
        std::string error;
        if (e.folder) {
            std::error_code ec;
            if (!fs::is_directory(*e.folder, ec)) {
                ThrowUnreadable(e.where, "folder '" + e.payloadText + "'",
                                fs::exists(*e.folder, ec) ? "not a folder" : "no such folder");
            }
            if (!packfolder::CollectFolder(*e.folder, items, error)) {
                Throw(e.where + ": " + error);
            }
        }
        for (const packfolder::PackItem& item : e.files) {
            if (item.data) {
                continue; // bytes made by the build, not a file
            }
            PayloadFileSize(item.hostFile, e.where,
                            "files: '" + item.cePath + "' = '" + item.hostFile.string() + "'");
        }
        items.insert(items.end(), e.files.begin(), e.files.end());
        if (e.piece) {
            items.push_back({e.piece->first, {}, ReadPiece(e.piece->second)});
        }
        if (items.empty()) {
            Throw(e.where + ": the folder has no files");
        }
        if (options.strip) {
            for (packfolder::PackItem& item : items) {
                if (!item.data) {
                    item.hostFile = stripper.Copy(item.hostFile, e.where + ": " + item.cePath);
                }
            }
        }
        packedFolders[i] = std::make_unique<TempFile>(output);
        std::ofstream out(packedFolders[i]->path(), std::ios::binary | std::ios::trunc);
        if (!packfolder::WritePackedFolder(out, items, error)) {
            Throw(e.where + ": " + error);
        }
        out.close();
        if (!out) {
            Throw(packedFolders[i]->path() + ": cannot write");
        }
        e.file = packedFolders[i]->path();
        e.size = fs::file_size(e.file);
        total += e.size;
        checkLimit(total);
    }

    TempFile out(output);
    const std::string outName = output.string();
    WriteAll(out.fd(), image.data(), image.size(), outName);
    WriteAll(out.fd(), kPackageMarker, kPackageMarkerLength, outName);
    std::vector<unsigned char> block(static_cast<std::size_t>(blockSize), 0);
    WriteAll(out.fd(), block.data(), block.size(), outName);

    std::vector<unsigned char> table;
    std::vector<unsigned char> buffer(kCopyChunk);
    std::vector<DigestRecord> records;
    {
        Sha256 sha;
        sha.Add(image.data(), image.size());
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
        AppendEntry(table, length, check.Value(), e.order, e.stage, e.type);
        records.push_back({length, e.order, e.stage, e.type, sha.Finish()});
    }
    std::string signedBy;
    if (options.digests) {
        // Last in the table and the file, so that no other payload moves; stage 0 counts for no
        // stage and type 27 makes no item.
        std::vector<unsigned char> digestTable;
        if (secret) {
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
        table.insert(table.end(), kPackageEntrySize, 0);
    }
    std::vector<unsigned char> head;
    wire::AppendLe32(head, static_cast<std::uint32_t>(blockSize));
    wire::AppendLe32(head, CheckValue(table.data(), table.size()));
    head.insert(head.end(), table.begin(), table.end());
    if (::pwrite(out.fd(), head.data(), head.size(),
                 static_cast<off_t>(launcherSize + kPackageMarkerLength)) !=
        static_cast<ssize_t>(head.size())) {
        Throw(outName + ": " + std::strerror(errno));
    }
    out.Close(FileMode::Program);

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
        const std::string sha256 = FileSha256(written.fd(), p.fileSize);
        out.RenameTo(output);
        std::printf("%s: %zu entries, %" PRIu64 " bytes, blockSize %" PRIu64
                    ", tableCheck %s%s%s%s\n",
                    outName.c_str(), count + digestEntries, p.fileSize, blockSize,
                    Hex(p.header.tableCheck).c_str(), options.digests ? ", digests" : "",
                    signedBy.c_str(), options.strip ? ", programs stripped" : "");
        std::printf("%s: SHA-256 %s\n", outName.c_str(), sha256.c_str());
    }
    return 0;
}

} // namespace mkpackage
