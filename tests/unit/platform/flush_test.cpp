// What a flush costs the host: nothing on the RAM volume ("\Temp"), a sync of what the folder
// holds on a persistent one, and one sync of the whole host file system only for a folder of
// many files.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "fs/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

class FlushTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("flush-test-" + std::to_string(std::random_device{}()));
        for (const char* folder :
             {"ROMDisk/Temp", "Storage Card", "Temp/Sub", "Windows", ".instrument"}) {
            fs::create_directories(root / folder);
        }
        Put("ROMDisk/source.txt", "source");
        ce_internal::SetDeviceRootForTesting(root);
    }
    void TearDown() override {
        ce_internal::SetDeviceRootForTesting({});
        fs::remove_all(root);
    }

    void Put(const std::string& path, const std::string& text) {
        std::ofstream(root / path, std::ios::binary) << text;
    }
    std::string Get(const std::string& path) {
        std::ifstream in(root / path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
};

enum class Flush { File, Folder, Copy };

struct Case {
    const char* name;
    Flush flush;
    const char16_t* path; // the file written and flushed, the folder flushed, the copy made
    const char* folder;   // the flushed folder below the root, where
    int filesInFolder;    // this many files are put first
    long fileSyncs;       // host syncs of single files and folders
    long fileSystemSyncs; // of the whole host file system
};

void FlushAsIn(const Case& c) {
    switch (c.flush) {
    case Flush::File: {
        HANDLE file = CreateFileW(c.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, "written", 7, &written, nullptr));
        EXPECT_TRUE(FlushFileBuffers(file));
        CloseHandle(file);
        break;
    }
    case Flush::Folder: {
        HANDLE folder = CreateFileW(c.path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(folder, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(FlushFileBuffers(folder));
        CloseHandle(folder);
        break;
    }
    case Flush::Copy:
        EXPECT_TRUE(CopyFileW(u"\\ROMDisk\\source.txt", c.path, FALSE));
        break;
    }
}

TEST_F(FlushTest, AFlushSyncsTheHostOnlyWhereDataMustOutlastAPowerLoss) {
    const Case cases[] = {
        {"a file on the RAM volume", Flush::File, u"\\Temp\\a.txt", "", 0, 0, 0},
        {"a file on the RAM volume, its name in another case", Flush::File, u"\\TEMP\\Sub\\a.txt",
         "", 0, 0, 0},
        {"the RAM volume's root folder", Flush::Folder, u"\\Temp", "Temp", 3, 0, 0},
        {"a folder on the RAM volume, many files", Flush::Folder, u"\\temp\\Sub", "Temp/Sub", 20, 0,
         0},
        {"a copy to the RAM volume", Flush::Copy, u"\\Temp\\copy.txt", "", 0, 0, 0},
        {"a file on a persistent volume", Flush::File, u"\\ROMDisk\\a.txt", "", 0, 1, 0},
        {"a file in a folder named Temp on a persistent volume", Flush::File,
         u"\\ROMDisk\\Temp\\a.txt", "", 0, 1, 0},
        // Each of the three files (two put there, one written by the case before) and the
        // folder itself.
        {"a folder of a few files on a persistent volume", Flush::Folder, u"\\ROMDisk\\Temp",
         "ROMDisk/Temp", 2, 4, 0},
        {"a folder of many files on a persistent volume", Flush::Folder, u"\\Storage Card",
         "Storage Card", 20, 0, 1},
        // The copy, then its folder.
        {"a copy to a persistent volume", Flush::Copy, u"\\ROMDisk\\copy.txt", "", 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.filesInFolder; ++i) {
            Put(std::string(c.folder) + "/f" + std::to_string(i), "data");
        }
        const ce_internal::HostSyncCounts before = ce_internal::HostSyncsSoFar();
        FlushAsIn(c);
        const ce_internal::HostSyncCounts after = ce_internal::HostSyncsSoFar();
        EXPECT_EQ(static_cast<long>(after.files - before.files), c.fileSyncs);
        EXPECT_EQ(static_cast<long>(after.fileSystems - before.fileSystems), c.fileSystemSyncs);
    }
    EXPECT_EQ(Get("Temp/Sub/a.txt"), "written") << "a flush on the RAM volume keeps the bytes";
    EXPECT_EQ(Get("Temp/copy.txt"), "source");
}

} // namespace
