#include "tools/packfolder/pack_format.h"

#include "host/replace_file.h"
#include "instrument/link/cepath.h"
#include "instrument/link/utf.h"
#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <libdeflate.h>
#include <memory>
#include <random>
#include <set>
#include <system_error>

namespace packfolder {

namespace {

// ---- Paths ----

// Names compare as the instrument's file system compares them: Unicode simple case folding of
// the Basic Multilingual Plane.
std::u16string FoldAll(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) {
        c = instrument::FoldCase(c);
    }
    return out;
}

constexpr std::u16string_view kStateFolder = u".instrument";

} // namespace

std::string Printable(std::string_view path) {
    constexpr std::size_t kLimit = 300;
    std::u16string ignored;
    const bool utf8 = instrument::Utf8ToUtf16(path, ignored);
    std::string out;
    for (char ch : path.substr(0, kLimit)) {
        auto b = static_cast<unsigned char>(ch);
        out.push_back(b < 0x20 || b == 0x7F || (!utf8 && b >= 0x80) ? '?' : ch);
    }
    if (path.size() > kLimit) {
        out += "...";
    }
    return out;
}

bool CheckCePath(std::string_view path, std::u16string* cePath, std::string* reason) {
    auto refuse = [&](const char* why) {
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    };
    std::u16string wide;
    if (!instrument::Utf8ToUtf16(path, wide)) {
        return refuse("is not valid UTF-8");
    }
    if (wide.empty()) {
        return refuse("is empty");
    }
    if (wide.size() > kMaxPathUnits) {
        return refuse("is longer than 259 characters");
    }
    if (wide[0] != u'\\') {
        return refuse("does not begin at the root");
    }
    std::size_t start = 1;
    bool first = true;
    for (;;) {
        std::size_t end = wide.find(u'\\', start);
        std::u16string_view name = std::u16string_view(wide).substr(
            start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (name.empty()) {
            return refuse("has an empty component");
        }
        if (name == u"..") {
            return refuse("leaves the root");
        }
        if (name == u".") {
            return refuse("has a \".\" component");
        }
        for (char16_t c : name) {
            if (c == u':') {
                return refuse("names a device");
            }
            if (c < 0x20 || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
                c == u'|' || c == u'/') {
                return refuse("has a character that names cannot hold");
            }
        }
        if (first) {
            // Trailing dots and blanks are dropped from names by some file systems.
            std::u16string_view bare = name;
            while (!bare.empty() && (bare.back() == u'.' || bare.back() == u' ')) {
                bare.remove_suffix(1);
            }
            if (FoldAll(bare) == kStateFolder) {
                return refuse("lies in the instrument's own state");
            }
        }
        first = false;
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    if (cePath != nullptr) {
        *cePath = std::move(wide);
    }
    return true;
}

// Judges the paths singly and against each other. Two passes are needed: a file may clash with a
// folder of an entry that comes earlier or later, so the set of files must be complete before the
// second pass. An empty list passes.
bool CheckCePaths(const std::vector<std::string>& paths, std::string* reason) {
    std::set<std::u16string> files;
    std::vector<std::u16string> folded;
    folded.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::u16string wide;
        std::string why;
        if (!CheckCePath(paths[i], &wide, &why)) {
            if (reason != nullptr) {
                *reason =
                    "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) + "\" " + why;
            }
            return false;
        }
        folded.push_back(FoldAll(wide));
        // The set holds folded paths, so "\A.txt" and "\a.txt" count as the same file.
        if (!files.insert(folded.back()).second) {
            if (reason != nullptr) {
                *reason = "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) +
                          "\" is stored twice";
            }
            return false;
        }
    }
    for (std::size_t i = 0; i < folded.size(); ++i) {
        // Every folder on the way to the file must not be a file of the list.
        for (std::size_t cut = folded[i].find(u'\\', 1); cut != std::u16string::npos;
             cut = folded[i].find(u'\\', cut + 1)) {
            // For "\a\b\c" this looks up "\a" and then "\a\b". The search begins at 1 to step over
            // the leading backslash.
            if (files.count(folded[i].substr(0, cut)) != 0) {
                if (reason != nullptr) {
                    *reason = "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) +
                              "\" lies in a folder that is also stored as a file";
                }
                return false;
            }
        }
    }
    return true;
}

bool IsTemporaryName(std::u16string_view name) {
    return instrument::IsUnpackTemporaryName(name);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return instrument::EqualNoCase(a, b);
}

std::u16string FoldedName(std::u16string_view name) {
    return FoldAll(name);
}

// Tests whether a temporary name still fits in the target's folder. For "\Temp\X\a.bin" the folder
// takes 7 units, to which a backslash and kTempNameUnits are added; a file directly in the root
// has a folder length of 0.
bool LeavesRoomToUnpack(std::u16string_view cePath) {
    const std::size_t cut = cePath.rfind(u'\\');
    const std::size_t folder = cut == std::u16string_view::npos ? 0 : cut;
    return folder + 1 + kTempNameUnits <= kMaxPathUnits;
}

// Stricter than CheckCePaths, and applied when writing only: Reader::Open does not ask for the
// spare room, so a packed folder without it still opens.
bool CheckPackablePaths(const std::vector<std::string>& paths, std::string* reason) {
    if (!CheckCePaths(paths, reason)) {
        return false;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::u16string wide;
        // The paths have already passed, so this second call serves to get the decoded form whose
        // length is measured.
        if (CheckCePath(paths[i], &wide, nullptr) && !LeavesRoomToUnpack(wide)) {
            if (reason != nullptr) {
                *reason = "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) +
                          "\" is too long for unpacking: its folder leaves no room for the " +
                          "unpacker's temporary file (at most " +
                          std::to_string(kMaxPathUnits - 1 - kTempNameUnits) +
                          " characters before the file name)";
            }
            return false;
        }
    }
    return true;
}

// ---- Reader ----

Reader::Reader(Source& source) : source_(source) {}

// The decompressor is created by the first extraction, so it is still null when nothing was
// extracted.
Extractor::~Extractor() {
    if (decompressor_ != nullptr) {
        libdeflate_free_decompressor(decompressor_);
    }
}

// Reads the index and skips over the streams, so damage inside a stream shows up only in Extract.
// Whatever the failure, entries_ is left empty; after success each entry has a checked path and a
// stream range that lies within the source.
bool Reader::Open(Error& error) {
    entries_.clear();
    auto fail = [&](Fault fault, std::string message) {
        error.fault = fault;
        error.message = std::move(message);
        entries_.clear();
        return false;
    };
    const std::uint64_t size = source_.Size();
    unsigned char header[kHeaderSize];
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderSize));
    if (!source_.ReadAt(0, header, have)) {
        return fail(Fault::Read, "cannot read the header");
    }
    // Only the bytes present are compared, so an empty file or one that holds just the start of
    // the magic is called truncated, while a different start is a bad magic.
    if (std::memcmp(header, kMagic, std::min<std::size_t>(have, 4)) != 0) {
        return fail(Fault::BadMagic, "not a packed folder (bad magic)");
    }
    if (have < 8) {
        return fail(Fault::Truncated, "truncated header");
    }
    // Judged before the rest of the header is required, so that a short file of another version is
    // reported by its version and not as truncated.
    const std::uint32_t version = wire::LoadLe32(header + 4);
    if (version != kVersion) {
        return fail(Fault::BadVersion,
                    "unsupported version " + std::to_string(version) + " (expected 1)");
    }
    if (have < kHeaderSize) {
        return fail(Fault::Truncated, "truncated header");
    }
    const std::uint32_t count = wire::LoadLe32(header + 8);
    // Keeps a made-up count from causing a large reservation below: no more entries are accepted
    // than the file could hold at the minimum entry size.
    if (count > (size - kHeaderSize) / kMinEntrySize) {
        return fail(Fault::Truncated,
                    "truncated: " + std::to_string(count) + " entries do not fit the file");
    }
    entries_.reserve(count);
    // position never passes size, because each step forward is checked against size - position
    // first; that is why these unsigned differences cannot wrap.
    std::uint64_t position = kHeaderSize;
    std::string pathBytes;
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string which = "entry " + std::to_string(i) + ": ";
        unsigned char field[8];
        if (size - position < 2) {
            return fail(Fault::Truncated, which + "truncated");
        }
        if (!source_.ReadAt(position, field, 2)) {
            return fail(Fault::Read, which + "cannot read");
        }
        const std::size_t pathLength = wire::LoadLe16(field);
        position += 2;
        if (pathLength == 0 || pathLength > kMaxPathBytes) {
            return fail(Fault::BadPath, which + "path of " + std::to_string(pathLength) + " bytes");
        }
        // The 16 bytes are the two 64-bit fields behind the path, so a path of 5 bytes needs 21
        // more bytes in the file.
        if (size - position < pathLength + 16) {
            return fail(Fault::Truncated, which + "truncated");
        }
        pathBytes.resize(pathLength);
        if (!source_.ReadAt(position, pathBytes.data(), pathLength)) {
            return fail(Fault::Read, which + "cannot read");
        }
        position += pathLength;
        Entry entry;
        std::string why;
        if (!CheckCePath(pathBytes, &entry.cePath, &why)) {
            return fail(Fault::BadPath, which + "path \"" + Printable(pathBytes) + "\" " + why);
        }
        entry.path = pathBytes;
        if (!source_.ReadAt(position, field, 8)) {
            return fail(Fault::Read, which + "cannot read");
        }
        entry.size = wire::LoadLe64(field);
        if (!source_.ReadAt(position + 8, field, 8)) {
            return fail(Fault::Read, which + "cannot read");
        }
        entry.streamLength = wire::LoadLe64(field);
        position += 16;
        entry.streamOffset = position;
        // Compared as a difference, since adding a huge stored length to position could overflow.
        if (entry.streamLength > size - position) {
            return fail(Fault::Truncated, which + "truncated: the stream of \"" +
                                              Printable(entry.path) + "\" runs past the end");
        }
        // Each chunk brings at most kChunkSize bytes and takes at least one byte of data.
        const std::uint64_t chunks = entry.size / kChunkSize + (entry.size % kChunkSize != 0);
        // An empty file must have an empty stream, and the other way round. A size one byte above
        // two chunks counts as 3 chunks and needs at least 3 * (kChunkHeaderSize + 1) stream
        // bytes; dividing the stream length avoids overflow in that product.
        if ((entry.size == 0) != (entry.streamLength == 0) ||
            chunks > entry.streamLength / (kChunkHeaderSize + 1)) {
            return fail(Fault::SizeMismatch, which + "\"" + Printable(entry.path) +
                                                 "\": size does not match its stream");
        }
        position += entry.streamLength;
        paths.push_back(entry.path);
        entries_.push_back(std::move(entry));
    }
    // The entries must fill the file exactly, so that appended bytes do not go unnoticed.
    if (position != size) {
        return fail(Fault::TrailingData, "unexpected data after the last entry");
    }
    std::string why;
    // The single paths have passed already; this run finds duplicates and files that are also used
    // as folders, which shows only with the whole list.
    if (!CheckCePaths(paths, &why)) {
        return fail(Fault::BadPath, why);
    }
    return true;
}

// Indexes refer to the entries of the last successful Open; before that, or after a failed one,
// each index is refused.
bool Reader::Extract(std::size_t index, Sink& sink, Error& error) {
    if (index >= entries_.size()) {
        error = {Fault::Read, "no entry " + std::to_string(index)};
        return false;
    }
    return extractor_.Extract(source_, entries_[index], index, sink, error);
}

// Unpacks one entry chunk by chunk, handing each chunk to the sink as soon as it is verified. A
// fault in a later chunk therefore leaves the earlier ones written, and the output is complete
// only when true is returned.
bool Extractor::Extract(Source& source, const Entry& entry, std::size_t index, Sink& sink,
                        Error& error) {
    const std::string which =
        "entry " + std::to_string(index) + " \"" + Printable(entry.path) + "\": ";
    auto fail = [&](Fault fault, const std::string& what) {
        error.fault = fault;
        error.message = which + what;
        return false;
    };
    // Allocated on first use and kept for later entries, as are the two buffers.
    if (decompressor_ == nullptr && (decompressor_ = libdeflate_alloc_decompressor()) == nullptr) {
        return fail(Fault::Read, "out of memory");
    }
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    // consumed counts stream bytes including chunk headers, produced counts unpacked bytes. An
    // entry with an empty stream skips the loop and succeeds without a call to the sink.
    while (consumed < entry.streamLength) {
        unsigned char head[kChunkHeaderSize];
        if (entry.streamLength - consumed < kChunkHeaderSize) {
            return fail(Fault::CorruptStream, "corrupt stream (chunk header cut)");
        }
        if (!source.ReadAt(entry.streamOffset + consumed, head, kChunkHeaderSize)) {
            return fail(Fault::Read, "cannot read");
        }
        consumed += kChunkHeaderSize;
        const std::uint32_t rawLength = wire::LoadLe32(head);
        const std::uint32_t packedLength = wire::LoadLe32(head + 4);
        // Refused before decompressing, so the sink never receives more than the entry's size.
        // This also keeps produced at or below entry.size, so the difference cannot wrap.
        if (rawLength == 0 || rawLength > kChunkSize || rawLength > entry.size - produced) {
            return fail(Fault::SizeMismatch, "chunks do not give the stored size");
        }
        // Checking against the rest of the stream keeps a chunk from reaching into the next entry,
        // and bounds the resize below.
        if (packedLength == 0 || packedLength > entry.streamLength - consumed) {
            return fail(Fault::CorruptStream, "corrupt stream (chunk length)");
        }
        packed_.resize(packedLength);
        raw_.resize(kChunkSize);
        if (!source.ReadAt(entry.streamOffset + consumed, packed_.data(), packedLength)) {
            return fail(Fault::Read, "cannot read");
        }
        consumed += packedLength;
        std::size_t used = 0;
        // Without an output count libdeflate insists on exactly rawLength bytes; the zlib
        // wrapper's Adler-32 is checked as well.
        const libdeflate_result result = libdeflate_zlib_decompress_ex(
            decompressor_, packed_.data(), packedLength, raw_.data(), rawLength, &used, nullptr);
        if (result == LIBDEFLATE_SHORT_OUTPUT || result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            return fail(Fault::SizeMismatch,
                        "corrupt stream (a chunk does not give its stored size)");
        }
        // A chunk whose zlib data ends before packedLength has stray bytes behind it and counts as
        // corrupt.
        if (result != LIBDEFLATE_SUCCESS || used != packedLength) {
            return fail(Fault::CorruptStream, "corrupt stream");
        }
        if (!sink.Write(raw_.data(), rawLength)) {
            return fail(Fault::Sink, "cannot write");
        }
        produced += rawLength;
    }
    // The test in the loop stops a stream that gives too much; this one catches a stream that ends
    // too early.
    if (produced != entry.size) {
        return fail(Fault::SizeMismatch, "chunks do not give the stored size");
    }
    return true;
}

// ---- Writer ----

bool CollectFolder(const std::filesystem::path& root, std::vector<PackItem>& items,
                   std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        error = root.string() + ": not a folder";
        return false;
    }
    // Gathered apart from items, so that the caller's list stays unchanged if the walk fails
    // halfway.
    std::vector<PackItem> found;
    fs::recursive_directory_iterator it(root, ec);
    // Errors arrive through ec and not as exceptions: a failed start or step ends the loop, and ec
    // is reported behind it.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        // symlink_status does not follow links, so a link is seen as such and fails the whole
        // collection instead of being skipped or replaced by its target.
        fs::file_status st = e.symlink_status(ec);
        if (ec) {
            break;
        }
        // Folders are not stored themselves but exist only as parts of file paths, so an empty
        // folder leaves no trace.
        if (fs::is_directory(st)) {
            continue;
        }
        if (!fs::is_regular_file(st)) {
            error = e.path().string() + ": neither a file nor a folder (links are not packed)";
            return false;
        }
        std::string cePath;
        // With root "/in", the file "/in/a/b.txt" becomes "\a\b.txt".
        for (const auto& part : fs::relative(e.path(), root)) {
            cePath += '\\';
            cePath += part.string();
        }
        found.push_back({cePath, e.path()});
    }
    if (ec) {
        error = root.string() + ": " + ec.message();
        return false;
    }
    // The order of a directory walk is unspecified; sorting gives the same files the same entry
    // order each time. Items that were in the list before keep their place in front.
    std::sort(found.begin(), found.end(),
              [](const PackItem& a, const PackItem& b) { return a.cePath < b.cePath; });
    items.insert(items.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
    return true;
}

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

constexpr int kLevel = 9;

// Appends one item's chunks to out; returns the bytes of contents read in size.
bool WriteStream(std::ostream& out, libdeflate_compressor* compressor, const PackItem& item,
                 std::uint64_t& size, std::string& error) {
    // Stays closed for an item whose contents are held in memory.
    std::ifstream in;
    if (!item.data) {
        in.open(item.hostFile, std::ios::binary);
        if (!in) {
            error = item.hostFile.string() + ": cannot open";
            return false;
        }
    }
    std::vector<char> raw(kChunkSize);
    // The bound for a full chunk also covers a shorter last one, so the output buffer is large
    // enough for each call.
    std::vector<char> packed(libdeflate_zlib_compress_bound(compressor, kChunkSize));
    std::string head;
    size = 0;
    for (;;) {
        std::size_t n = 0;
        if (item.data) {
            // size doubles as the read position; once it reaches the end, n is 0 and the loop
            // finishes.
            n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kChunkSize, item.data->size() - size));
            std::memcpy(raw.data(), item.data->data() + size, n);
        } else {
            in.read(raw.data(), kChunkSize);
            // A last short read sets the stream's eof and fail bits, which is normal here; the
            // next read then gives 0 bytes. Only bad() marks a real read error.
            n = static_cast<std::size_t>(in.gcount());
            if (in.bad()) {
                error = item.hostFile.string() + ": cannot read";
                return false;
            }
        }
        // An empty item ends here without a chunk, giving the stream length 0 that Reader::Open
        // demands for size 0.
        if (n == 0) {
            return true;
        }
        const std::size_t m =
            libdeflate_zlib_compress(compressor, raw.data(), n, packed.data(), packed.size());
        if (m == 0) {
            error = "compression failed";
            return false;
        }
        // The lengths go before the data, unpacked length first, in the order in which
        // Extractor::Extract loads them.
        head.clear();
        wire::AppendLe32(head, static_cast<std::uint32_t>(n));
        wire::AppendLe32(head, static_cast<std::uint32_t>(m));
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.write(packed.data(), static_cast<std::streamsize>(m));
        size += n;
        if (!out) {
            error = "cannot write the packed folder";
            return false;
        }
    }
}

} // namespace

// Writes header and entries to out, which must be seekable because each stream length is filled in
// afterwards. The paths are checked before the first byte is written, but a later failure leaves a
// partial result in out for the caller to discard.
bool WritePackedFolder(std::ostream& out, const std::vector<PackItem>& items, std::string& error) {
    std::vector<std::string> paths;
    for (const auto& item : items) {
        paths.push_back(item.cePath);
    }
    // The header stores the count in 32 bits.
    if (items.size() > 0xFFFFFFFFu) {
        error = "too many files";
        return false;
    }
    if (!CheckPackablePaths(paths, &error)) {
        return false;
    }
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kLevel));
    if (!compressor) {
        error = "out of memory";
        return false;
    }
    std::string head(kMagic, sizeof(kMagic));
    wire::AppendLe32(head, kVersion);
    wire::AppendLe32(head, static_cast<std::uint32_t>(items.size()));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (const auto& item : items) {
        std::uint64_t expected = 0;
        if (item.data) {
            expected = item.data->size();
        } else {
            std::error_code ec;
            // The size stands ahead of the stream and so has to be known before the contents are
            // read; the comparison after WriteStream catches a file that grew or shrank in
            // between.
            expected = std::filesystem::file_size(item.hostFile, ec);
            if (ec) {
                error = item.hostFile.string() + ": " + ec.message();
                return false;
            }
        }
        head.clear();
        // The path check allows at most 259 UTF-16 units, which is at most 777 bytes of UTF-8, so
        // the length fits 16 bits.
        wire::AppendLe16(head, static_cast<std::uint16_t>(item.cePath.size()));
        head += item.cePath;
        wire::AppendLe64(head, expected);
        // Taken while head holds all but the length field. For the path "\a" that is 2 + 2 + 8 =
        // 12 bytes after the entry's start.
        const std::streampos lengthAt = out.tellp() + static_cast<std::streamoff>(head.size());
        wire::AppendLe64(head, 0); // stream length, filled in below
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        const std::streampos streamAt = out.tellp();
        std::uint64_t size = 0;
        if (!out || !WriteStream(out, compressor.get(), item, size, error)) {
            // An empty error means that the output stream had already failed, so WriteStream did
            // not run.
            if (error.empty()) {
                error = "cannot write the packed folder";
            }
            return false;
        }
        if (size != expected) {
            error = item.hostFile.string() + ": changed while it was packed";
            return false;
        }
        const std::streampos endAt = out.tellp();
        head.clear();
        wire::AppendLe64(head, static_cast<std::uint64_t>(endAt - streamAt));
        // Back to the reserved field, then forward to the end again; without the second seek the
        // next entry would overwrite this one's stream.
        out.seekp(lengthAt);
        out.write(head.data(), 8);
        out.seekp(endAt);
        if (!out) {
            error = "cannot write the packed folder";
            return false;
        }
    }
    // Pushes buffered bytes out so that a failure to write them is still reported here.
    out.flush();
    if (!out) {
        error = "cannot write the packed folder";
        return false;
    }
    return true;
}

bool WritePackedFolderFile(const std::filesystem::path& output, const std::vector<PackItem>& items,
                           std::string& error) {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path temp = output.parent_path() /
                          (output.filename().string() + ".~" + std::to_string(random()) + ".tmp");
    bool ok = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = temp.string() + ": cannot create";
            return false;
        }
        ok = WritePackedFolder(out, items, error);
        out.close();
        if (ok && !out) {
            error = temp.string() + ": cannot write";
            ok = false;
        }
    }
    std::error_code ec;
    if (ok) {
        ec = host::ReplaceFile(temp, output);
        if (ec) {
            error = output.string() + ": " + ec.message();
            ok = false;
        }
    }
    if (!ok) {
        fs::remove(temp, ec);
    }
    return ok;
}

} // namespace packfolder
