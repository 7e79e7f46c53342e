// Reading a packed folder: its index, checked whole before any entry is used, and each entry's
// chunks decompressed into a sink.
#include "tools/packfolder/pack_format.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>
#include <libdeflate.h>

namespace packfolder {

Reader::Reader(Source& source) : source_(source) {}

Extractor::~Extractor() {
    if (decompressor_ != nullptr) {
        libdeflate_free_decompressor(decompressor_);
    }
}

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
    if (std::memcmp(header, kMagic, std::min<std::size_t>(have, 4)) != 0) {
        return fail(Fault::BadMagic, "not a packed folder (bad magic)");
    }
    if (have < 8) {
        return fail(Fault::Truncated, "truncated header");
    }
    const std::uint32_t version = wire::LoadLe32(header + 4);
    if (version != kVersion) {
        return fail(Fault::BadVersion,
                    "unsupported version " + std::to_string(version) + " (expected 1)");
    }
    if (have < kHeaderSize) {
        return fail(Fault::Truncated, "truncated header");
    }
    const std::uint32_t count = wire::LoadLe32(header + 8);
    if (count > (size - kHeaderSize) / kMinEntrySize) {
        return fail(Fault::Truncated,
                    "truncated: " + std::to_string(count) + " entries do not fit the file");
    }
    entries_.reserve(count);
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
        if (entry.streamLength > size - position) {
            return fail(Fault::Truncated, which + "truncated: the stream of \"" +
                                              Printable(entry.path) + "\" runs past the end");
        }
        // Each chunk brings at most kChunkSize bytes and takes at least one byte of data.
        const std::uint64_t chunks = entry.size / kChunkSize + (entry.size % kChunkSize != 0);
        if ((entry.size == 0) != (entry.streamLength == 0) ||
            chunks > entry.streamLength / (kChunkHeaderSize + 1)) {
            return fail(Fault::SizeMismatch, which + "\"" + Printable(entry.path) +
                                                 "\": size does not match its stream");
        }
        position += entry.streamLength;
        paths.push_back(entry.path);
        entries_.push_back(std::move(entry));
    }
    if (position != size) {
        return fail(Fault::TrailingData, "unexpected data after the last entry");
    }
    std::string why;
    if (!CheckCePaths(paths, &why)) {
        return fail(Fault::BadPath, why);
    }
    return true;
}

bool Reader::Extract(std::size_t index, Sink& sink, Error& error) {
    if (index >= entries_.size()) {
        error = {Fault::Read, "no entry " + std::to_string(index)};
        return false;
    }
    return extractor_.Extract(source_, entries_[index], index, sink, error);
}

bool Extractor::Extract(Source& source, const Entry& entry, std::size_t index, Sink& sink,
                        Error& error) {
    const std::string which =
        "entry " + std::to_string(index) + " \"" + Printable(entry.path) + "\": ";
    auto fail = [&](Fault fault, const std::string& what) {
        error.fault = fault;
        error.message = which + what;
        return false;
    };
    if (decompressor_ == nullptr && (decompressor_ = libdeflate_alloc_decompressor()) == nullptr) {
        return fail(Fault::Read, "out of memory");
    }
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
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
        if (rawLength == 0 || rawLength > kChunkSize || rawLength > entry.size - produced) {
            return fail(Fault::SizeMismatch, "chunks do not give the stored size");
        }
        if (packedLength == 0 || packedLength > entry.streamLength - consumed) {
            return fail(Fault::CorruptStream, "corrupt stream (chunk length)");
        }
        if (packedLength > packedCapacity_) {
            packed_ = std::make_unique_for_overwrite<unsigned char[]>(packedLength);
            packedCapacity_ = packedLength;
        }
        if (!raw_) {
            raw_ = std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
        }
        if (!source.ReadAt(entry.streamOffset + consumed, packed_.get(), packedLength)) {
            return fail(Fault::Read, "cannot read");
        }
        consumed += packedLength;
        std::size_t used = 0;
        // Without an output count libdeflate insists on exactly rawLength bytes; the zlib
        // wrapper's Adler-32 is checked as well.
        const libdeflate_result result = libdeflate_zlib_decompress_ex(
            decompressor_, packed_.get(), packedLength, raw_.get(), rawLength, &used, nullptr);
        if (result == LIBDEFLATE_SHORT_OUTPUT || result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            return fail(Fault::SizeMismatch,
                        "corrupt stream (a chunk does not give its stored size)");
        }
        if (result != LIBDEFLATE_SUCCESS || used != packedLength) {
            return fail(Fault::CorruptStream, "corrupt stream");
        }
        if (!sink.Write(raw_.get(), rawLength)) {
            return fail(Fault::Sink, "cannot write");
        }
        produced += rawLength;
    }
    if (produced != entry.size) {
        return fail(Fault::SizeMismatch, "chunks do not give the stored size");
    }
    return true;
}

} // namespace packfolder
