// The unpacker's reads of a packed file through the instrument's file API: small reads come
// from a read-ahead buffer, larger ones straight from the file, and every read gives the bytes
// at its offset or fails past the end.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "tools/packfolder/ce_file_io.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(CeFileSourceTest, EveryReadGivesTheBytesAtItsOffset) {
    const fs::path root =
        fs::temp_directory_path() / ("ce-file-io-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / ".instrument");
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    std::ofstream(root / "packed.bin", std::ios::binary) << bytes;
    ce_internal::SetDeviceRootForTesting(root);
    HANDLE file = CreateFileW(u"\\packed.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    packfolder::CeFileSource source(file, bytes.size());
    constexpr std::size_t kAhead = packfolder::CeFileSource::kReadAhead;
    const std::size_t end = bytes.size();
    struct Case {
        const char* what;
        std::size_t offset;
        std::size_t size;
        bool ok;
    } cases[] = {
        {"the start", 0, 16, true},
        {"further in the buffer", 100, 2, true},
        {"back in the buffer", 10, 30, true},
        {"the buffer's last byte", kAhead - 1, 1, true},
        {"across the buffer's end", kAhead - 5, 10, true},
        {"a large read", 70'000, 50'000, true},
        {"small after the large one", 120'000, 8, true},
        {"before the buffer", 60'000, 100, true},
        {"the file's last bytes", end - 5, 5, true},
        {"one byte past the end", end - 5, 6, false},
        {"at the end", end, 1, false},
        {"a large read past the end", end - 40'000, 40'001, false},
        {"after a failure", 3, 1000, true},
        {"nothing, at the end", end, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string got(c.size, '?');
        ASSERT_EQ(source.ReadAt(c.offset, got.data(), c.size), c.ok);
        if (c.ok) {
            EXPECT_EQ(got, bytes.substr(c.offset, c.size));
        }
    }
    CloseHandle(file);
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
