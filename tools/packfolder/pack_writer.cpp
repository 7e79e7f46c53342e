// Writing a packed folder: the files of a host folder collected with their CE paths, and their
// contents compressed into chunks, to a stream or to a file replaced whole.
#include "tools/packfolder/pack_format.h"

#include "host/replace_file.h"
#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <libdeflate.h>
#include <memory>
#include <random>
#include <system_error>

namespace packfolder {

bool CollectFolder(const std::filesystem::path& root, std::vector<PackItem>& items,
                   std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        error = root.string() + ": not a folder";
        return false;
    }
    std::vector<PackItem> found;
    fs::recursive_directory_iterator it(root, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        fs::file_status st = e.symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_directory(st)) {
            continue;
        }
        if (!fs::is_regular_file(st)) {
            error = e.path().string() + ": neither a file nor a folder (links are not packed)";
            return false;
        }
        std::string cePath;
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
    std::ifstream in;
    if (!item.data) {
        in.open(item.hostFile, std::ios::binary);
        if (!in) {
            error = item.hostFile.string() + ": cannot open";
            return false;
        }
    }
    std::vector<char> raw(kChunkSize);
    std::vector<char> packed(libdeflate_zlib_compress_bound(compressor, kChunkSize));
    std::string head;
    size = 0;
    for (;;) {
        std::size_t n = 0;
        if (item.data) {
            n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kChunkSize, item.data->size() - size));
            std::memcpy(raw.data(), item.data->data() + size, n);
        } else {
            in.read(raw.data(), kChunkSize);
            n = static_cast<std::size_t>(in.gcount());
            if (in.bad()) {
                error = item.hostFile.string() + ": cannot read";
                return false;
            }
        }
        if (n == 0) {
            return true;
        }
        const std::size_t m =
            libdeflate_zlib_compress(compressor, raw.data(), n, packed.data(), packed.size());
        if (m == 0) {
            error = "compression failed";
            return false;
        }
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

bool WritePackedFolder(std::ostream& out, const std::vector<PackItem>& items, std::string& error) {
    std::vector<std::string> paths;
    for (const auto& item : items) {
        paths.push_back(item.cePath);
    }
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
            expected = std::filesystem::file_size(item.hostFile, ec);
            if (ec) {
                error = item.hostFile.string() + ": " + ec.message();
                return false;
            }
        }
        head.clear();
        wire::AppendLe16(head, static_cast<std::uint16_t>(item.cePath.size()));
        head += item.cePath;
        wire::AppendLe64(head, expected);
        const std::streampos lengthAt = out.tellp() + static_cast<std::streamoff>(head.size());
        wire::AppendLe64(head, 0); // stream length, filled in below
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        const std::streampos streamAt = out.tellp();
        std::uint64_t size = 0;
        if (!out || !WriteStream(out, compressor.get(), item, size, error)) {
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
        out.seekp(lengthAt);
        out.write(head.data(), 8);
        out.seekp(endAt);
        if (!out) {
            error = "cannot write the packed folder";
            return false;
        }
    }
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
