// Maintenance items on a temporary root without a running instrument: requests to "GIO1:"
// cannot be delivered there, so those are tested through the request they are built from.
#include "support/item_fixture.h"

#include "items/item_factory.h"
#include "items/maintenance_items.h"

#include <chrono>
#include <set>

namespace {

namespace fs = std::filesystem;
using TextList = std::vector<std::u16string>;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr char16_t kAnnounceExternal[] = u"Checking External Store...";
constexpr char16_t kAnnounceInstaller[] = u"Setup for Installer...";
constexpr char16_t kUnexpected[] = u"ERROR: Unexpected\r\n";

class MaintenanceTest : public ItemTest {
  protected:
    void SetUp() override {
        ItemTest::SetUp();
        config.volumes = {
            {"\\ROMDisk", 512 * kMiB, 256 * kMiB, false, false},
            {"\\ROMDisk2", 256 * kMiB, 128 * kMiB, false, false},
            {"\\Storage Card", 2048 * kMiB, 1024 * kMiB, false, false},
        };
        config.stores = {{"DSK1 Internal", "FlashDisk"}, {"MSFLASH for STRATAFLASH", "MSFlash"}};
        config.frontEnd = "headless";
        Apply();
        fs::create_directories(Host("Storage Card/Updates"));
        ce_internal::SetModulePathForTesting(u"\\Storage Card\\Updates\\Setup.exe");
    }
    void TearDown() override {
        ce_internal::SetModulePathForTesting(u"");
        ItemTest::TearDown();
    }

    void Apply() { ce_internal::SetConfigForTesting(config); }
    instrument::Volume& VolumeOf(const std::string& path) {
        for (auto& v : config.volumes) {
            if (v.path == path) {
                return v;
            }
        }
        throw std::logic_error("no volume " + path);
    }

    template <class Item, class... Args> std::unique_ptr<Item> Make(Args&&... args) {
        auto item = std::make_unique<Item>(std::forward<Args>(args)...);
        item->AttachStatusQueue(queue.get());
        return item;
    }

    std::set<std::string> Entries(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(Host(folder))) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    instrument::Config config;
};

// ---- ExternalStoreCheckItem ----

struct PassCase {
    const char* what;
    std::vector<instrument::Store> stores;
    const char16_t* module;
};

TEST_F(MaintenanceTest, ExternalCheckPassesWithoutLookingAtTheMedium) {
    const PassCase cases[] = {
        {"no stores at all", {}, u"\\Storage Card\\Updates\\Setup.exe"},
        {"flash store of another profile",
         {{"MSFLASH for STRATAFLASH", "FlashDisk"}},
         u"\\Storage Card\\Updates\\Setup.exe"},
        {"store name in another case",
         {{"msflash for strataflash", "MSFlash"}},
         u"\\Storage Card\\Updates\\Setup.exe"},
        {"launcher staged on the system area",
         {{"MSFLASH for STRATAFLASH", "MSFlash"}},
         u"\\romdisk2\\TEMP\\SetupKVR\\Setup.exe"},
    };
    // A medium that was looked at would fail every query.
    VolumeOf("\\Storage Card").failing = true;
    VolumeOf("\\ROMDisk2").failing = true;
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.what);
        config.stores = c.stores;
        Apply();
        ce_internal::SetModulePathForTesting(c.module);
        auto item = Make<ExternalStoreCheckItem>(PayloadRecord{});
        EXPECT_TRUE(item->Run());
        EXPECT_EQ(Texts(), TextList{kAnnounceExternal});
    }
}

struct MediumCase {
    const char* what;
    bool readOnly;
    std::uint64_t free;
    bool failing;
    bool result;
    const char16_t* error; // the text after the announcement, if any
};

TEST_F(MaintenanceTest, ExternalCheckJudgesTheMediumTheLauncherRunsFrom) {
    const MediumCase cases[] = {
        {"healthy medium", false, 1024 * kMiB, false, true, nullptr},
        {"exactly 24 MiB available", false, 24 * kMiB, false, true, nullptr},
        {"one byte less", false, 24 * kMiB - 1, false, false,
         u"ERROR: There is not enough space on the external media\r\n"},
        {"write protected", true, 1024 * kMiB, false, false,
         u"ERROR: The external media is write protected\r\n"},
        {"medium that does not answer", false, 1024 * kMiB, true, false, kUnexpected},
    };
    for (const MediumCase& c : cases) {
        SCOPED_TRACE(c.what);
        instrument::Volume& card = VolumeOf("\\Storage Card");
        card.readOnly = c.readOnly;
        card.free = c.free;
        card.failing = c.failing;
        Apply();
        auto item = Make<ExternalStoreCheckItem>(PayloadRecord{});
        EXPECT_EQ(item->Run() != FALSE, c.result);
        TextList expected{kAnnounceExternal};
        if (c.error != nullptr) {
            expected.push_back(c.error);
        }
        EXPECT_EQ(Texts(), expected);
        // The write test leaves nothing behind, in the root of the medium or beside the launcher.
        EXPECT_EQ(Entries("Storage Card"), std::set<std::string>{"Updates"});
        EXPECT_TRUE(Entries("Storage Card/Updates").empty());
    }
}

TEST_F(MaintenanceTest, ExternalCheckWritesBesideAnExistingTestFile) {
    WriteHostFile("Storage Card/writetest~", "keep me");
    auto item = Make<ExternalStoreCheckItem>(PayloadRecord{});
    EXPECT_TRUE(item->Run());
    EXPECT_EQ(Texts(), TextList{kAnnounceExternal});
    EXPECT_EQ(Entries("Storage Card"), (std::set<std::string>{"Updates", "writetest~"}));
    std::ifstream in(Host("Storage Card/writetest~"));
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

// ---- InstallerPrepareItem ----

TEST_F(MaintenanceTest, InstallerPrepareClearsEarlierSetups) {
    for (const char* file :
         {"ROMDisk2/Temp/SetupKVR/App/Setup.exe", "ROMDisk/PROGRAM/SetupKVR/a.bin",
          "ROMDisk2/PROGRAM/SetupKVR/b.bin", "ROMDisk2/PROGRAM/SETAPP/LarkSpur/INS_FLD/c.bin",
          "ROMDisk2/Temp/SetupMain.exe"}) {
        WriteHostFile(file, "old");
    }
    VolumeOf("\\ROMDisk2").free = 65 * kMiB + 1;
    Apply();
    auto item = Make<InstallerPrepareItem>();
    EXPECT_TRUE(item->Run());
    EXPECT_EQ(Texts(), TextList{kAnnounceInstaller});
    EXPECT_FALSE(fs::exists(Host("ROMDisk2/Temp/SetupKVR")));
    EXPECT_FALSE(fs::exists(Host("ROMDisk/PROGRAM/SetupKVR")));
    EXPECT_FALSE(fs::exists(Host("ROMDisk2/PROGRAM/SetupKVR")));
    EXPECT_FALSE(fs::exists(Host("ROMDisk2/PROGRAM/SETAPP/LarkSpur/INS_FLD")));
    EXPECT_TRUE(fs::exists(Host("ROMDisk2/PROGRAM/SETAPP/LarkSpur")));
    EXPECT_FALSE(fs::exists(Host("ROMDisk2/Temp/SetupMain.exe")));
}

TEST_F(MaintenanceTest, InstallerPrepareIsNotHeldUpByAMissingLauncherCopy) {
    auto item = Make<InstallerPrepareItem>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(item->Run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(Texts(), TextList{kAnnounceInstaller});
}

TEST_F(MaintenanceTest, InstallerPrepareStopsSilentlyAtAFolderInUse) {
    WriteHostFile("ROMDisk2/PROGRAM/SetupKVR/busy.bin", "in use");
    WriteHostFile("ROMDisk2/Temp/SetupMain.exe", "old");
    HANDLE busy = CreateFileW(u"\\ROMDisk2\\PROGRAM\\SetupKVR\\busy.bin", GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    auto item = Make<InstallerPrepareItem>();
    EXPECT_FALSE(item->Run());
    CloseHandle(busy);
    EXPECT_EQ(Texts(), TextList{kAnnounceInstaller});
    EXPECT_TRUE(fs::exists(Host("ROMDisk2/Temp/SetupMain.exe"))); // later steps did not run
}

TEST_F(MaintenanceTest, InstallerPrepareReportsASystemAreaThatCannotBeQueried) {
    VolumeOf("\\ROMDisk2").failing = true;
    Apply();
    auto item = Make<InstallerPrepareItem>();
    EXPECT_FALSE(item->Run());
    EXPECT_EQ(Texts(), (TextList{kAnnounceInstaller, kUnexpected}));
}

TEST_F(MaintenanceTest, InstallerPrepareNeedsMoreThan65MiBAndTriesFiveTimes) {
    VolumeOf("\\ROMDisk2").free = 65 * kMiB;
    Apply();
    auto item = Make<InstallerPrepareItem>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(item->Run());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900)); // a second after each of five answers
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
    EXPECT_EQ(Texts(),
              (TextList{kAnnounceInstaller, u"ERROR: Not enough space on the system area"}));
}

// ---- RelaunchItem ----

struct RelaunchCase {
    const char16_t* commandLine;
    const char16_t* sent;
};

TEST(RelaunchRequest, CommandLineGetsTheOptionsOfTheSecondStage) {
    const RelaunchCase cases[] = {
        {u"", u" /noconfirm /l2"},
        {u"/NoConfirm", u"/NoConfirm /l2"},
        {u"/child -x /NOCONFIRM", u"/child -x /NOCONFIRM /l2"},
        {u"/l1 /com2", u"/l1 /com2 /noconfirm /l2"},
    };
    const std::u16string module = u"\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe";
    for (const RelaunchCase& c : cases) {
        RelaunchRequest request;
        ASSERT_TRUE(ComposeRelaunchRequest(module.c_str(), c.commandLine, request));
        std::u16string path, line;
        ASSERT_TRUE(ParseRelaunchRequest(request.bytes, request.size, path, line));
        EXPECT_EQ(path, module);
        EXPECT_EQ(line, c.sent);
        EXPECT_EQ(request.size, 2 * (module.size() + 1 + line.size() + 1 + 4));
    }
}

TEST(RelaunchRequest, BothTextsShareA128CharacterArea) {
    // " /noconfirm /l2" and its terminator take 16 characters; the path may take 112.
    std::u16string fits(111, u'p');
    std::u16string tooLong(112, u'p');
    RelaunchRequest request;
    EXPECT_TRUE(ComposeRelaunchRequest(fits.c_str(), u"", request));
    EXPECT_FALSE(ComposeRelaunchRequest(tooLong.c_str(), u"", request));
    EXPECT_EQ(request.size, 0u);
    std::u16string longLine(130, u'x');
    EXPECT_FALSE(ComposeRelaunchRequest(u"\\a.exe", longLine.c_str(), request));
}

TEST_F(MaintenanceTest, RelaunchOutcomes) {
    struct Case {
        const char* what;
        bool suppress;
        std::u16string module;
        bool result;
        TextList texts;
    };
    const Case cases[] = {
        // Nothing is sent: a request would fail here, without a driver.
        {"relaunch not asked for", true, u"\\Storage Card\\Setup.exe", true, {}},
        {"driver that cannot be reached", false, u"\\Storage Card\\Setup.exe", false, {}},
        {"request that cannot be built",
         false,
         u"\\" + std::u16string(200, u'p'),
         false,
         {kUnexpected}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        suppressRelaunch = c.suppress;
        ce_internal::SetModulePathForTesting(c.module);
        auto item = Make<RelaunchItem>();
        EXPECT_EQ(item->Run() != FALSE, c.result);
        EXPECT_EQ(Texts(), c.texts);
    }
}

// ---- PauseItem, CleaningItem, VersionInfoItem ----

TEST_F(MaintenanceTest, PauseWaitsForTheOperatorAndSucceeds) {
    auto item = Make<PauseItem>(); // the headless operator presses OK
    EXPECT_TRUE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Pause..."});
}

TEST_F(MaintenanceTest, CleaningRemovesTheSystemAreaFolder) {
    WriteHostFile("ROMDisk2/Temp/SetupKVR/App/x.bin", "x");
    auto item = Make<CleaningItem>(PayloadRecord{});
    EXPECT_TRUE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Cleaning..."});
    EXPECT_FALSE(fs::exists(Host("ROMDisk2/Temp/SetupKVR")));

    WriteHostFile("ROMDisk2/Temp/SetupKVR/busy.bin", "in use");
    HANDLE busy = CreateFileW(u"\\ROMDisk2\\Temp\\SetupKVR\\busy.bin", GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(item->Run());
    CloseHandle(busy);
    EXPECT_EQ(Texts(), (TextList{u"Cleaning...", kUnexpected}));
}

TEST_F(MaintenanceTest, VersionInfoSucceedsAtOnce) {
    std::unique_ptr<UpdateItem> item(CreateTableItem(10, PayloadRecord{}));
    item->AttachStatusQueue(queue.get());
    EXPECT_TRUE(item->Run());
    EXPECT_TRUE(Texts().empty());
}

} // namespace
