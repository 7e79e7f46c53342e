// Assembles launcher files with an appended package for the reader's tests: an executable
// image that holds the marker once, then marker, header, table block and payloads.
#pragma once

#include "wire/container.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace package_test {

struct TestEntry {
    std::uint32_t stage;
    std::uint32_t order;
    std::uint32_t typeCode;
    std::vector<unsigned char> payload;
};

// Deterministic bytes that differ from payload to payload.
inline std::vector<unsigned char> PatternBytes(std::size_t size, std::uint32_t seed) {
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

// An executable image of `size` bytes with the marker once, in its constant data.
inline std::vector<unsigned char> LauncherImage(std::size_t size = 4096 + 100) {
    std::vector<unsigned char> image = PatternBytes(size, 7);
    // No character of the pattern may complete a marker match on its own.
    for (auto& b : image) {
        if (b == '1') {
            b = '0';
        }
    }
    std::memcpy(image.data() + size / 2, kPackageMarker, kPackageMarkerLength);
    return image;
}

inline void Append(std::vector<unsigned char>& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    out.insert(out.end(), p, p + size);
}

inline void AppendMarker(std::vector<unsigned char>& out) {
    Append(out, kPackageMarker, kPackageMarkerLength);
}

// The table block of the entries (lengths and checks from their payloads), plus `extra` bytes.
inline std::vector<unsigned char> TableBlock(const std::vector<TestEntry>& entries,
                                             const std::vector<unsigned char>& extra = {}) {
    std::vector<unsigned char> block;
    for (const TestEntry& e : entries) {
        PackageEntry record{static_cast<std::uint32_t>(e.payload.size()),
                            CheckValue(e.payload.data(), e.payload.size()),
                            e.order,
                            e.stage,
                            e.typeCode,
                            0,
                            0};
        Append(block, &record, sizeof(record));
    }
    block.insert(block.end(), extra.begin(), extra.end());
    return block;
}

inline void AppendHeader(std::vector<unsigned char>& out, const std::vector<unsigned char>& block) {
    PackageHeader header{static_cast<std::uint32_t>(block.size() + kPackageHeaderSize),
                         CheckValue(block.data(), block.size())};
    Append(out, &header, sizeof(header));
}

// Image, marker, header, table block (entries and `extra`), payloads.
inline std::vector<unsigned char> BuildLauncher(const std::vector<TestEntry>& entries,
                                                const std::vector<unsigned char>& extra = {}) {
    std::vector<unsigned char> file = LauncherImage();
    AppendMarker(file);
    const std::vector<unsigned char> block = TableBlock(entries, extra);
    AppendHeader(file, block);
    Append(file, block.data(), block.size());
    for (const TestEntry& e : entries) {
        Append(file, e.payload.data(), e.payload.size());
    }
    return file;
}

inline void WriteHostFile(const std::filesystem::path& path,
                          const std::vector<unsigned char>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace package_test
