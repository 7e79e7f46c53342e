// Staging decisions of the package stager on a temporary device root.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "support/running_program.h"
#include "update/package_stager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kReserve = 62914560;

class StagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("stager-test-" + std::to_string(std::random_device{}()));
        for (const char* folder : {"ROMDisk", "Storage Card", ".instrument"}) {
            std::filesystem::create_directories(root / folder);
        }
        ce_internal::SetDeviceRootForTesting(root);
        ce_internal::SetModulePathForTesting(u"\\Storage Card\\Setup.exe");
        std::ofstream(root / "Storage Card" / "Setup.exe", std::ios::binary)
            << std::string(kLauncherSize, 'x');
        saved = ce_internal::InstrumentConfig();
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(saved);
        std::filesystem::remove_all(root);
    }
    void SetFree(std::uint64_t free) {
        instrument::Config c = saved;
        c.volumes = {{"\\ROMDisk", 8ull << 30, free, false, false}};
        ce_internal::SetConfigForTesting(c);
    }

    // The texts waiting in the queue, in order; any other record is a text "?".
    static std::vector<std::u16string> Texts(StatusQueue& queue) {
        std::vector<std::u16string> texts;
        StatusRecord r{};
        while (queue.TakeRecord(r)) {
            texts.push_back(r.kind == kStatusText ? std::u16string(r.text) : u"?");
        }
        return texts;
    }

    static constexpr std::size_t kLauncherSize = 1000;
    std::filesystem::path root;
    instrument::Config saved;
};

TEST_F(StagerTest, SpaceDecisions) {
    struct Case {
        std::uint64_t free;
        int expected;
    } cases[] = {
        {kReserve, PackageStager::NoRoom},
        {kReserve - 1, PackageStager::NoRoom},
        {kReserve + 1, PackageStager::RoomToRunOnly},
        {kReserve + kLauncherSize, PackageStager::RoomToRunOnly},
        {kReserve + kLauncherSize + 1, PackageStager::RoomToCopy},
        {4ull << 30, PackageStager::RoomToCopy},
        {(4ull << 30) + 5, PackageStager::RoomToCopy},
    };
    PackageStager stager(nullptr);
    for (const auto& c : cases) {
        SetFree(c.free);
        EXPECT_EQ(stager.CheckStagingSpace(u"\\Storage Card\\Setup.exe"), c.expected) << c.free;
    }
    EXPECT_EQ(stager.CheckStagingSpace(u"\\Storage Card\\missing.exe"), PackageStager::SpaceError);
    instrument::Config failing = saved;
    failing.volumes = {{"\\ROMDisk", 1, 1, false, true}};
    ce_internal::SetConfigForTesting(failing);
    EXPECT_EQ(stager.CheckStagingSpace(u"\\Storage Card\\Setup.exe"), PackageStager::SpaceError);
}

TEST_F(StagerTest, FindsTheFirstPackageFileBesideTheLauncher) {
    PackageStager none(nullptr);
    EXPECT_FALSE(none.FindPackageFile());
    std::ofstream(root / "Storage Card" / "Update.KVR") << "kvr";
    PackageStager stager(nullptr);
    ASSERT_TRUE(stager.FindPackageFile());
    EXPECT_EQ(std::u16string(stager.StagedPackageSource()), u"\\Storage Card\\Update.KVR");
    EXPECT_EQ(std::u16string(stager.StagedPackageTarget()),
              u"\\ROMDisk\\Temp\\SetupKVR\\Update.KVR");
}

TEST_F(StagerTest, FoldersWithAPackageFileNameAreNotStaged) {
    struct Case {
        std::vector<const char*> folders;
        std::vector<const char*> files;
        const char16_t* source; // null: nothing found
    } cases[] = {
        {{"Maps.kvr"}, {}, nullptr},
        {{"A.kvr"}, {"B.kvr"}, u"\\Storage Card\\B.kvr"},
        {{"A.kvr", "C.kvr"}, {"B.kvr", "D.kvr"}, u"\\Storage Card\\B.kvr"},
        {{}, {"A.kvr", "B.kvr"}, u"\\Storage Card\\A.kvr"},
    };
    const std::filesystem::path card = root / "Storage Card";
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        for (const char* folder : c.folders) {
            std::filesystem::create_directories(card / folder);
        }
        for (const char* file : c.files) {
            std::ofstream(card / file) << "kvr";
        }
        PackageStager stager(nullptr);
        if (c.source == nullptr) {
            EXPECT_FALSE(stager.FindPackageFile());
        } else {
            ASSERT_TRUE(stager.FindPackageFile());
            EXPECT_EQ(std::u16string(stager.StagedPackageSource()), c.source);
        }
        for (const auto& name : c.folders) {
            std::filesystem::remove_all(card / name);
        }
        for (const auto& name : c.files) {
            std::filesystem::remove(card / name);
        }
    }
}

TEST_F(StagerTest, AStagedLauncherThatRunsKeepsItsFolder) {
    SetFree(4ull << 30);
    const std::filesystem::path folder = root / "ROMDisk" / "Temp" / "SetupKVR";
    test_support::RunningProgram running(folder / "SetupMain.exe");
    ASSERT_TRUE(running.Started());
    std::filesystem::create_directories(root / "ROMDisk" / "SETTINGS" / "Larkspur");
    std::ofstream(root / "ROMDisk" / "SETTINGS" / "Larkspur" / "GPS.log") << "log";
    std::ofstream(folder / "Temp.pdz") << "payload of the running update";
    std::ofstream(folder / "Update.kvr") << "kvr";
    std::ofstream(root / "Storage Card" / "Other.kvr") << "another";

    StatusQueue queue(u"STAGER_TEST_RUNNING");
    PackageStager stager(&queue);
    EXPECT_FALSE(stager.Run());
    EXPECT_EQ(Texts(queue), (std::vector<std::u16string>{
                                u"Preparing...", u"ERROR: The update is already running\r\n"}));
    // Nothing of the running update was touched, and nothing was added.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"SetupMain.exe", "Temp.pdz", "Update.kvr"}));
    EXPECT_TRUE(std::filesystem::exists(root / "ROMDisk" / "SETTINGS" / "Larkspur" / "GPS.log"));
}

TEST_F(StagerTest, CopyProgressPostsHundredthsOfAPercent) {
    StatusQueue queue(u"STAGER_TEST_QUEUE");
    PackageStager stager(&queue);
    auto post = [&](LONGLONG total, LONGLONG done) {
        LARGE_INTEGER t;
        t.QuadPart = total;
        LARGE_INTEGER d;
        d.QuadPart = done;
        return PackageStager::CopyProgress(t, d, t, d, 1, 0, nullptr, nullptr, &stager);
    };
    EXPECT_EQ(post(84481756, 42240878), PROGRESS_CONTINUE);
    EXPECT_EQ(post(84481756, 84481756), PROGRESS_CONTINUE);
    EXPECT_EQ(post(0, 0), PROGRESS_CONTINUE); // an empty file reports nothing
    StatusRecord r{};
    ASSERT_TRUE(queue.TakeRecord(r));
    EXPECT_EQ(r.kind, kStatusProgress);
    EXPECT_EQ(r.values[0], 5000);
    ASSERT_TRUE(queue.TakeRecord(r));
    EXPECT_EQ(r.values[0], 10000);
    EXPECT_FALSE(queue.TakeRecord(r));
}

TEST_F(StagerTest, NotEnoughSpaceFiveTimesPostsTheSpaceMessageOnce) {
    SetFree(kReserve);
    StatusQueue queue(u"STAGER_TEST_SPACE");
    PackageStager stager(&queue);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stager.Run());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(Texts(queue), (std::vector<std::u16string>{u"Preparing...",
                                                         u"ERROR: Not enough space on the disk"}));
    EXPECT_FALSE(std::filesystem::exists(root / "ROMDisk" / "Temp" / "SetupKVR" / "SetupMain.exe"));
}

} // namespace
