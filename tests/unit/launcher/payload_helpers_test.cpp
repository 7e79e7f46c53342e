// The payload helpers of the update items and the shell's delete they rely on, on a temporary
// device root.
#include "ce/kernel.h"
#include "ce/shell.h"
#include "ce_testing/runtime.h"
#include "items/run_and_wait.h"
#include "items/update_item.h"
#include "package/payload_helpers.h"
#include "support/package_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace package_test;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

class PlainItem : public UpdateItem {
  public:
    using UpdateItem::UpdateItem;
    BOOL Run() override { return TRUE; }
};

class PayloadHelpersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root =
            fs::temp_directory_path() / ("payload-test-" + std::to_string(std::random_device{}()));
        for (const char* folder : {".instrument", "ROMDisk", "ROMDisk2", "Temp", "Windows"}) {
            fs::create_directories(root / folder);
        }
        ce_internal::SetDeviceRootForTesting(root);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static Bytes Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Touch(const fs::path& relative, const std::string& text = "x") {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }

    fs::path root;
};

HANDLE OpenForReading(LPCWSTR path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// ---- ExtractPayload ----

TEST_F(PayloadHelpersTest, ExtractPayloadCopiesExactlyThePayloadBytes) {
    // Around the 262,144-byte copy buffer: one chunk, two chunks, several.
    const std::size_t head = 1000;
    for (std::size_t length : {0u, 1u, 262143u, 262144u, 262145u, 600000u}) {
        SCOPED_TRACE(length);
        const Bytes file = PatternBytes(head + length + 500, static_cast<std::uint32_t>(length));
        WriteHostFile(root / "ROMDisk" / "pkg.bin", file);
        HANDLE package = OpenForReading(u"\\ROMDisk\\pkg.bin");
        ASSERT_NE(package, INVALID_HANDLE_VALUE);
        // An older, longer file is replaced.
        WriteHostFile(root / "ROMDisk2" / "Temp" / "SetupKVR" / "Temp.bin", Bytes(700000, 1));
        PlainItem item(PayloadRecord{package, static_cast<DWORD>(head), static_cast<DWORD>(length),
                                     0, nullptr, 0});
        ASSERT_TRUE(ExtractPayload(item));
        EXPECT_EQ(Read(root / "ROMDisk2" / "Temp" / "SetupKVR" / "Temp.bin"),
                  Bytes(file.begin() + head, file.begin() + head + length));
        CloseHandle(package);
    }
}

TEST_F(PayloadHelpersTest, ExtractPayloadCreatesTheWorkFolderWithItsParents) {
    fs::remove_all(root / "ROMDisk2");
    WriteHostFile(root / "ROMDisk" / "pkg.bin", PatternBytes(100, 3));
    HANDLE package = OpenForReading(u"\\ROMDisk\\pkg.bin");
    PlainItem item(PayloadRecord{package, 10, 20, 0, nullptr, 0});
    ASSERT_TRUE(ExtractPayload(item));
    EXPECT_EQ(fs::file_size(root / "ROMDisk2" / "Temp" / "SetupKVR" / "Temp.bin"), 20u);
    CloseHandle(package);
}

TEST_F(PayloadHelpersTest, ExtractPayloadFailsOnAShortLastReadAndKeepsThePackageOpen) {
    const Bytes file = PatternBytes(262144 + 100, 5);
    WriteHostFile(root / "ROMDisk" / "pkg.bin", file);
    HANDLE package = OpenForReading(u"\\ROMDisk\\pkg.bin");
    // The second chunk would need 101 bytes more than the file has.
    PlainItem item(PayloadRecord{package, 0, 262144 + 201, 0, nullptr, 0});
    EXPECT_FALSE(ExtractPayload(item));
    EXPECT_NE(SetFilePointer(package, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(package, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 1u);
    CloseHandle(package);
}

TEST_F(PayloadHelpersTest, ExtractPayloadWithoutAPackageFileFails) {
    for (HANDLE package : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        PlainItem item(PayloadRecord{package, 0, 10, 0, nullptr, 0});
        EXPECT_FALSE(ExtractPayload(item));
    }
    PlainItem unplaceable;
    unplaceable.payloadLength = 1;
    WriteHostFile(root / "ROMDisk" / "pkg.bin", PatternBytes(10, 1));
    unplaceable.packageFile = OpenForReading(u"\\ROMDisk\\pkg.bin");
    unplaceable.payloadOffset = 0x80000000u; // beyond what a signed distance reaches
    EXPECT_FALSE(ExtractPayload(unplaceable));
    CloseHandle(unplaceable.packageFile);
}

// ---- MovePayloadFile ----

TEST_F(PayloadHelpersTest, MovePayloadFileReplacesTheTarget) {
    Touch("ROMDisk2/Temp/SetupKVR/Temp.bin", "new tool");
    Touch("Windows/packfolder.exe", "old tool");
    PlainItem item;
    ASSERT_TRUE(MovePayloadFile(item, u"\\Windows\\packfolder.exe"));
    std::ifstream in(root / "Windows" / "packfolder.exe");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new tool");
    EXPECT_FALSE(fs::exists(root / "ROMDisk2" / "Temp" / "SetupKVR" / "Temp.bin"));
    // Without a payload file there is nothing to move.
    EXPECT_FALSE(MovePayloadFile(item, u"\\Windows\\packfolder.exe"));
}

// ---- CreateFolderPath ----

TEST_F(PayloadHelpersTest, CreateFolderPath) {
    Touch("ROMDisk/afile");
    struct Case {
        LPCWSTR path;
        bool created;
        const char* check; // host folder that exists afterwards
    };
    const std::u16string tooLong = u"\\ROMDisk\\" + std::u16string(252, u'a');
    const Case cases[] = {
        {u"\\ROMDisk\\Temp\\SetupKVR\\App", true, "ROMDisk/Temp/SetupKVR/App"},
        {u"\\ROMDisk\\Temp\\SetupKVR\\App", true, "ROMDisk/Temp/SetupKVR/App"},
        {u"\\ROMDisk", true, "ROMDisk"},
        {u"\\Temp\\a\\b\\", true, "Temp/a/b"},
        {u"\\ROMDisk\\afile\\below", false, nullptr},
        {tooLong.c_str(), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        EXPECT_EQ(CreateFolderPath(c.path) != FALSE, c.created);
        if (c.check != nullptr) {
            EXPECT_TRUE(fs::is_directory(root / c.check));
        }
    }
}

// ---- RemoveFolderTree and the shell's delete ----

TEST_F(PayloadHelpersTest, RemoveFolderTreeRemovesEverythingBelow) {
    Touch("Temp/SetupKVR/Temp.pdz");
    Touch("Temp/SetupKVR/OsTool/osdisk.bin");
    Touch("Temp/SetupKVR/OsTool/deep/er/file.txt");
    Touch("Temp/SetupKVR/noext");
    fs::create_directories(root / "Temp/SetupKVR/empty");
    Touch("Temp/keep.txt");
    fs::permissions(root / "Temp/SetupKVR/noext", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_TRUE(RemoveFolderTree(u"\\Temp\\SetupKVR"));
    EXPECT_FALSE(fs::exists(root / "Temp/SetupKVR"));
    EXPECT_TRUE(fs::exists(root / "Temp/keep.txt"));
}

TEST_F(PayloadHelpersTest, RemoveFolderTreeOfAMissingFolderSucceeds) {
    EXPECT_TRUE(RemoveFolderTree(u"\\Temp\\SetupKVR"));
    EXPECT_TRUE(RemoveFolderTree(u"\\Temp\\No\\Such\\Folder"));
}

TEST_F(PayloadHelpersTest, RemoveFolderTreeFailsOnAFileThatIsInUse) {
    Touch("Temp/SetupKVR/a.txt");
    Touch("Temp/SetupKVR/sub/locked.bin");
    HANDLE open = OpenForReading(u"\\Temp\\SetupKVR\\sub\\locked.bin");
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(RemoveFolderTree(u"\\Temp\\SetupKVR"));
    EXPECT_TRUE(fs::exists(root / "Temp/SetupKVR/sub/locked.bin"));
    CloseHandle(open);
    EXPECT_TRUE(RemoveFolderTree(u"\\Temp\\SetupKVR"));
}

TEST_F(PayloadHelpersTest, RemoveFolderTreeRefusesOverlongPaths) {
    const std::u16string path = u"\\Temp\\" + std::u16string(251, u'b'); // 257 characters
    EXPECT_FALSE(RemoveFolderTree(path.c_str()));
}

int Delete(LPCWSTR list, FILEOP_FLAGS flags = 0x214, UINT function = FO_DELETE) {
    SHFILEOPSTRUCTW op{};
    op.wFunc = function;
    op.pFrom = list;
    op.fFlags = flags;
    op.fAnyOperationsAborted = TRUE;
    int result = SHFileOperationW(&op);
    if (result == 0) {
        EXPECT_FALSE(op.fAnyOperationsAborted);
    }
    return result;
}

TEST_F(PayloadHelpersTest, ShellDeleteTakesEveryNameOfTheListWithWildcards) {
    Touch("Temp/a.txt");
    Touch("Temp/B.TXT");
    Touch("Temp/c.bin");
    Touch("Temp/dir.txt/inner.bin");
    Touch("ROMDisk/one");
    Touch("ROMDisk/two");
    EXPECT_EQ(Delete(u"\\Temp\\*.txt\0\\ROMDisk\\one\0"), 0);
    EXPECT_FALSE(fs::exists(root / "Temp/a.txt"));
    EXPECT_FALSE(fs::exists(root / "Temp/B.TXT"));
    EXPECT_FALSE(fs::exists(root / "Temp/dir.txt"));
    EXPECT_TRUE(fs::exists(root / "Temp/c.bin"));
    EXPECT_FALSE(fs::exists(root / "ROMDisk/one"));
    EXPECT_TRUE(fs::exists(root / "ROMDisk/two"));
    // Nothing that matches is not a failure.
    EXPECT_EQ(Delete(u"\\Temp\\*.none\0\\Nowhere\\*\0"), 0);
}

TEST_F(PayloadHelpersTest, ShellDeleteRefusesWhatItDoesNotProvide) {
    Touch("Temp/a.txt");
    EXPECT_EQ(Delete(u"\\Temp\\a.txt\0", 0x214, FO_COPY),
              static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Delete(u"\\Temp\\a.txt\0", FOF_SILENT), static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Delete(u"\\Temp\\a.txt\0", 0x214 | FOF_ALLOWUNDO),
              static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(fs::exists(root / "Temp/a.txt"));
    EXPECT_EQ(SHFileOperationW(nullptr), static_cast<int>(ERROR_INVALID_PARAMETER));
}

TEST_F(PayloadHelpersTest, ShellDeleteStaysInsideTheDeviceRoot) {
    Touch(".instrument/state.bin");
    EXPECT_EQ(Delete(u"\\*\0"), 0);
    EXPECT_TRUE(fs::exists(root / ".instrument/state.bin"));
    EXPECT_FALSE(fs::exists(root / "Temp"));
}

} // namespace
