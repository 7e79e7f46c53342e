// Free space and volume information, answered from the instrument's configured volumes.
#include "ce/kernel.h"
#include "ce/storage.h"
#include "runtime.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root =
            fs::temp_directory_path() / ("storage-test-" + std::to_string(std::random_device{}()));
        for (const char* folder : {".instrument", "ROMDisk", "ROMDisk2/Temp", "Storage Card/Inner",
                                   "Windows", "Broken"}) {
            fs::create_directories(root / folder);
        }
        std::ofstream(root / "ROMDisk2" / "file.bin") << "x";
        ce_internal::SetDeviceRootForTesting(root);
        instrument::Config config;
        config.volumes = {
            {"\\ROMDisk", 1000, 600, false, false},
            {"\\ROMDisk2", 2000, 700, false, false},
            {"\\Storage Card", 3000, 800, true, false},
            {"\\Storage Card\\Inner", 4000, 900, false, false},
            {"\\Broken", 5000, 1000, false, true},
        };
        ce_internal::SetConfigForTesting(config);
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(instrument::Config{});
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

struct SpaceCase {
    const char16_t* path;
    DWORD error; // 0: answered
    ULONGLONG total;
    // Expected both as the free space and as the space available to the caller.
    ULONGLONG free;
};

TEST_F(StorageTest, FreeSpaceComesFromTheVolumeThatHoldsTheFolder) {
    const SpaceCase cases[] = {
        {u"ROMDisk2", 0, 2000, 700},                // relative to the root
        {u"\\ROMDisk2", 0, 2000, 700},              //
        {u"\\romdisk2\\TEMP\\", 0, 2000, 700},      // case and a trailing backslash
        {u"\\ROMDisk", 0, 1000, 600},               // not a prefix of "\\ROMDisk2"
        {u"\\Storage Card", 0, 3000, 800},          //
        {u"\\Storage Card\\inner", 0, 4000, 900},   // the longest volume path wins
        {u"\\Broken", ERROR_NOT_READY, 0, 0},       // a failing volume
        {u"\\Windows", ERROR_PATH_NOT_FOUND, 0, 0}, // on no volume
        {u"\\ROMDisk2\\Missing", ERROR_PATH_NOT_FOUND, 0, 0},
        {u"\\ROMDisk2\\file.bin", ERROR_DIRECTORY, 0, 0},
        {u"\\ROMDisk2\\..\\ROMDisk", ERROR_INVALID_NAME, 0, 0},
    };
    for (const SpaceCase& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        ULARGE_INTEGER available{}, total{}, free{};
        SetLastError(0);
        BOOL ok = GetDiskFreeSpaceExW(c.path, &available, &total, &free);
        if (c.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        EXPECT_EQ(available.QuadPart, c.free);
        EXPECT_EQ(free.QuadPart, c.free);
        EXPECT_EQ(total.QuadPart, c.total);
    }
}

// Any of the three result pointers may be null, even all of them at once, and the call still
// succeeds. The path is the one argument that is required.
TEST_F(StorageTest, EveryFreeSpaceResultIsOptional) {
    ULARGE_INTEGER free{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(u"ROMDisk2", nullptr, nullptr, &free));
    EXPECT_EQ(free.QuadPart, 700u);
    EXPECT_TRUE(GetDiskFreeSpaceExW(u"ROMDisk2", nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetDiskFreeSpaceExW(nullptr, nullptr, nullptr, &free));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(StorageTest, VolumeInfoTellsAReadOnlyVolume) {
    CE_VOLUME_INFO info{};
    // The caller states the size of its structure, and the call checks it before filling anything
    // in; VolumeInfoRefusals shows a wrong one being refused.
    info.cbSize = sizeof info;
    ASSERT_TRUE(CeGetVolumeInfoW(u"\\Storage Card", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(info.cbSize, 144u);
    // Only this bit is compared, so other attributes may be set without breaking the test.
    EXPECT_EQ(info.dwAttributes & CE_VOLUME_ATTRIBUTE_READONLY, CE_VOLUME_ATTRIBUTE_READONLY);
    EXPECT_GT(info.dwBlockSize, 0u);

    // Cleared so that the read-only bit of the first answer cannot carry over. The inner folder
    // lies within a read-only volume but is a volume itself, and its own setting counts.
    info = CE_VOLUME_INFO{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(CeGetVolumeInfoW(u"\\Storage Card\\Inner", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(info.dwAttributes & CE_VOLUME_ATTRIBUTE_READONLY, 0u);
}

TEST_F(StorageTest, VolumeInfoRefusals) {
    CE_VOLUME_INFO info{};
    // Four bytes short of the structure. The path and level are valid here, so the size alone
    // causes the refusal.
    info.cbSize = sizeof info - 4;
    EXPECT_FALSE(CeGetVolumeInfoW(u"\\ROMDisk", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    info.cbSize = sizeof info;
    // A level other than the standard one is refused even with the right size and a good volume.
    EXPECT_FALSE(CeGetVolumeInfoW(u"\\ROMDisk", static_cast<CE_VOLUME_INFO_LEVEL>(1), &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // With valid arguments the call gets as far as the volume, and the volume's own error comes
    // back.
    EXPECT_FALSE(CeGetVolumeInfoW(u"\\Broken", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // An empty path is not taken for the root or the current folder; it lies on no volume.
    EXPECT_FALSE(CeGetVolumeInfoW(u"", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

} // namespace
