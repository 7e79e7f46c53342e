// Setup programs and CPU tools on a temporary root without a running instrument: the folder
// unpacker cannot be started there, so every packed payload fails to unpack. What the items do
// with folders, flags and events around that failure is tested here; the runs with real child
// programs are end-to-end tests.
#include "support/item_fixture.h"

#include "ce/sync.h"
#include "items/item_factory.h"
#include "items/setup_items.h"

namespace {

namespace fs = std::filesystem;
using TextList = std::vector<std::u16string>;

constexpr char16_t kStarting[] = u"Starting Setup Program...";
constexpr char16_t kUnexpected[] = u"ERROR: Unexpected\r\n";

class SetupItemTest : public ItemTest {
  protected:
    void SetUp() override {
        ItemTest::SetUp();
        record = Package(SomeBytes(3000), 1000, 1500);
        // What an earlier payload left: the application folder and a file in the scratch
        // folder, which any unpacking clears first.
        WriteHostFile("ROMDisk2/Temp/SetupKVR/App/Setup.exe", "installer");
        WriteHostFile("Temp/SetupKVR/left.bin", "left");
    }

    std::unique_ptr<UpdateItem> Make(std::uint32_t code) {
        std::unique_ptr<UpdateItem> item(CreateTableItem(code, record));
        EXPECT_NE(item, nullptr);
        if (item != nullptr) {
            item->typeCode = code;
            item->AttachStatusQueue(queue.get());
        }
        return item;
    }

    bool AppFolderExists() const { return fs::exists(Host("ROMDisk2/Temp/SetupKVR/App")); }
    bool NothingUnpacked() const { return fs::exists(Host("Temp/SetupKVR/left.bin")); }

    static bool Signalled(LPCWSTR name) {
        HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        if (event == nullptr) {
            return false;
        }
        const bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        CloseHandle(event);
        return signalled;
    }

    PayloadRecord record{};
};

// ---- The child setup kinds ----

struct ChildCase {
    std::uint32_t code;
    const char16_t* announcement;
    const char16_t* program;
    const char16_t* arguments; // null: started without a command line
    LONG expected;
};

TEST_F(SetupItemTest, ChildSetupKindsRemoveTheAppFolderAlsoWhenUnpackingFails) {
    constexpr char16_t kSetup[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe";
    constexpr char16_t kMain[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe";
    const ChildCase cases[] = {
        {2, u"Updating Application(CORAL)...", kSetup, nullptr, 0},
        {3, u"Updating Application(VEX)...", kSetup, nullptr, 0},
        {15, u"Updating Application(TIDE)...", kSetup, nullptr, 0},
        {29, u"Updating Application(ORB)...", kSetup, nullptr, 0},
        {35, kStarting, kSetup, nullptr, -1},
        {36, kStarting, kMain, u"/lc /child", -1},
        {44, kStarting, kMain, u"/lc /child", -1},
        {50, kStarting, kMain, u"/child /ntfrst /nomkver", -1},
    };
    configurationCode = 44;
    for (const ChildCase& c : cases) {
        SCOPED_TRACE("type code " + std::to_string(c.code));
        WriteHostFile("ROMDisk2/Temp/SetupKVR/App/Setup.exe", "installer");
        auto item = Make(c.code);
        auto* child = dynamic_cast<ChildSetupItem*>(item.get());
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(std::u16string(child->ProgramPath()), c.program);
        EXPECT_EQ(child->ProgramArguments() == nullptr, c.arguments == nullptr);
        if (c.arguments != nullptr && child->ProgramArguments() != nullptr) {
            EXPECT_EQ(std::u16string(child->ProgramArguments()), c.arguments);
        }
        EXPECT_EQ(child->expectedExitCode, c.expected);

        EXPECT_FALSE(item->Run());
        EXPECT_EQ(Texts(), TextList{c.announcement});
        EXPECT_FALSE(AppFolderExists());
        EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR")));
    }
}

TEST_F(SetupItemTest, VariantRunsOnlyWhenItsTypeCodeIsTheConfigurationCode) {
    for (DWORD code : {0u, 10u, 42u, 44u, 48u}) {
        configurationCode = code;
        for (std::uint32_t variant = 42; variant <= 48; ++variant) {
            SCOPED_TRACE("configuration " + std::to_string(code) + ", variant " +
                         std::to_string(variant));
            WriteHostFile("ROMDisk2/Temp/SetupKVR/App/Setup.exe", "installer");
            WriteHostFile("Temp/SetupKVR/left.bin", "left");
            auto item = Make(variant);
            if (variant == code) {
                EXPECT_FALSE(item->Run()); // it runs, and its unpacking fails
                EXPECT_EQ(Texts(), TextList{kStarting});
                EXPECT_FALSE(AppFolderExists());
            } else {
                EXPECT_TRUE(item->Run());
                EXPECT_TRUE(Texts().empty());
                EXPECT_TRUE(AppFolderExists());
                EXPECT_TRUE(NothingUnpacked());
            }
        }
    }
}

// ---- SetupMainChildResetItem ----

TEST_F(SetupItemTest, ChildResetWithoutTheWorkersEventFailsBeforeUnpacking) {
    auto item = Make(51);
    EXPECT_FALSE(item->Run());
    EXPECT_EQ(Texts(), TextList{kUnexpected});
    EXPECT_TRUE(NothingUnpacked());
    EXPECT_TRUE(AppFolderExists());
}

TEST_F(SetupItemTest, ChildResetSignalsTheWorkerAndKeepsTheAppFolder) {
    HANDLE childReset = CreateEventW(nullptr, TRUE, FALSE, kUseChildResetEvent);
    ASSERT_NE(childReset, nullptr);
    auto item = Make(51);
    auto* child = dynamic_cast<ChildSetupItem*>(item.get());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(std::u16string(child->ProgramArguments()), u"/child_lc");
    EXPECT_FALSE(item->Run()); // the unpacking fails
    EXPECT_EQ(Texts(), TextList{kStarting});
    EXPECT_EQ(WaitForSingleObject(childReset, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(AppFolderExists());
    CloseHandle(childReset);
}

// ---- SetupMainResetItem ----

TEST_F(SetupItemTest, ResetRequestLeftFromBeforeDoesNotClearSuppressRelaunch) {
    HANDLE stale = CreateEventW(nullptr, TRUE, TRUE, kResetBeforeNextEvent);
    ASSERT_NE(stale, nullptr);
    suppressRelaunch = true;
    auto item = Make(50);
    EXPECT_FALSE(item->Run());
    EXPECT_TRUE(suppressRelaunch);
    EXPECT_FALSE(Signalled(kResetBeforeNextEvent));
    CloseHandle(stale);
}

struct EventFailureCase {
    std::uint32_t code;
    LPCWSTR event;
    TextList texts;
};

TEST_F(SetupItemTest, EventThatCannotBeCreatedFailsTheItemBeforeUnpacking) {
    const EventFailureCase cases[] = {
        {50, kResetBeforeNextEvent, {kUnexpected}},
        {7, kChildSuccessEvent, {u"Setup Cpu...", kUnexpected}},
    };
    for (const EventFailureCase& c : cases) {
        SCOPED_TRACE("type code " + std::to_string(c.code));
        // A mutex holds the name, so no event of that name can be made.
        HANDLE squatter = CreateMutexW(nullptr, FALSE, c.event);
        ASSERT_NE(squatter, nullptr);
        suppressRelaunch = true;
        auto item = Make(c.code);
        EXPECT_FALSE(item->Run());
        EXPECT_EQ(Texts(), c.texts);
        EXPECT_TRUE(NothingUnpacked());
        EXPECT_TRUE(AppFolderExists());
        EXPECT_TRUE(suppressRelaunch);
        CloseHandle(squatter);
    }
}

// ---- ConfigCheckItem ----

struct ExitCase {
    DWORD code;
    bool result;
    const char16_t* text; // null: nothing posted
};

TEST_F(SetupItemTest, ConfigCheckExitCodeNamesTheConfigurationOrTheFault) {
    const ExitCase cases[] = {
        {0, false, nullptr},
        {1, false, nullptr},
        {2, false, u"ERROR: File not found\r\n"},
        {3, false, u"ERROR: Unknown file format\r\n"},
        {4, false, u"ERROR: Mismatch Configuration File\r\n"},
        {5, false, u"ERROR: Unknown file format\r\n"},
        {6, false, nullptr},
        {9, false, nullptr},
        {10, true, nullptr},
        {44, true, nullptr},
        {259, true, nullptr},
    };
    auto item = Make(41);
    for (const ExitCase& c : cases) {
        SCOPED_TRACE("exit code " + std::to_string(c.code));
        configurationCode = 7;
        EXPECT_EQ(JudgeConfigCheckExit(*item, c.code) != FALSE, c.result);
        EXPECT_EQ(configurationCode, c.result ? c.code : 7u);
        EXPECT_EQ(Texts(), c.text == nullptr ? TextList{} : TextList{c.text});
    }
}

TEST(ConfigCheckArguments, QuoteTheLauncherFolderAndAskForTheBackupName) {
    WCHAR out[MAX_PATH];
    ASSERT_TRUE(FormConfigCheckArguments(out, MAX_PATH, u"\\Storage Card"));
    EXPECT_EQ(std::u16string(out), u"\"\\Storage Card\" /bn");
    // A launcher in the root folder has an empty folder part.
    ASSERT_TRUE(FormConfigCheckArguments(out, MAX_PATH, u""));
    EXPECT_EQ(std::u16string(out), u"\"\" /bn");

    // When the quoted folder just fits, the switch is left off.
    const std::u16string tight = u"\\" + std::u16string(MAX_PATH - 4, u'f');
    ASSERT_TRUE(FormConfigCheckArguments(out, MAX_PATH, tight.c_str()));
    EXPECT_EQ(std::u16string(out), u"\"" + tight + u"\"");
    // A folder that cannot be quoted whole gives no command line.
    const std::u16string tooLong = tight + u"f";
    EXPECT_FALSE(FormConfigCheckArguments(out, MAX_PATH, tooLong.c_str()));
    EXPECT_EQ(out[0], 0);
}

// ---- CPU tools and setup ----

TEST_F(SetupItemTest, CpuToolsAnnounceAndFailWithTheirUnpacking) {
    auto item = Make(11);
    EXPECT_FALSE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Setting tools of cpu..."});
    EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR")));
}

TEST_F(SetupItemTest, CpuSetupThatCannotUnpackFailsAndRemovesItsFolder) {
    WriteHostFile("Temp/SetupKVR/Cpu/Setupmrltcpu.exe", "from an earlier run");
    HANDLE success = CreateEventW(nullptr, TRUE, TRUE, kChildSuccessEvent); // left signalled
    ASSERT_NE(success, nullptr);
    auto item = Make(7);
    EXPECT_FALSE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Setup Cpu..."});
    EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR/Cpu")));
    EXPECT_EQ(WaitForSingleObject(success, 0), WAIT_TIMEOUT); // reset by the item
    CloseHandle(success);
}

} // namespace
