// The item model: payload verification, waiting for programs, unpacking, the program runner,
// the kinds each type code makes, and the OS part lists.
#include "support/item_fixture.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "items/image_items.h"
#include "items/item_factory.h"
#include "items/maintenance_items.h"
#include "items/run_and_wait.h"
#include "items/setup_items.h"
#include "items/tool_items.h"
#include "kobjects/process_object.h"
#include "wire/type_codes.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <optional>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <typeindex>
#include <typeinfo>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An item of no particular kind, for the common operations.
class PlainItem : public UpdateItem {
  public:
    using UpdateItem::UpdateItem;
    BOOL Run() override { return TRUE; }
};

// ---- VerifyPayload ----

struct VerifyCase {
    const char* what;
    std::size_t fileBytes;
    DWORD offset;
    DWORD length;
    std::optional<DWORD> check;    // the stored check value; the right one when not given
    std::optional<DWORD> changeAt; // file offset of a byte changed after the check was taken
    bool attachQueue;
    bool expected;
};

void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << c.what;
}

class VerifyPayloadTest : public ItemTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyPayloadTest, ChecksTheStoredValue) {
    const VerifyCase& c = GetParam();
    std::string bytes = SomeBytes(c.fileBytes);
    PayloadRecord record = Package(bytes, c.offset, c.length);
    if (c.check) {
        record.payloadCheck = *c.check;
    }
    if (c.changeAt) {
        CloseHandle(packageFile);
        bytes[*c.changeAt] = static_cast<char>(bytes[*c.changeAt] ^ 0x01);
        DWORD check = record.payloadCheck;
        record = Package(bytes, c.offset, c.length);
        record.payloadCheck = check;
    }
    PlainItem item(record);
    if (c.attachQueue) {
        item.AttachStatusQueue(queue.get());
    }
    EXPECT_EQ(item.VerifyPayload() != FALSE, c.expected) << c.what;
    EXPECT_TRUE(Texts().empty()) << c.what;
}

constexpr DWORD kBlock = 262144;

INSTANTIATE_TEST_SUITE_P(
    Payloads, VerifyPayloadTest,
    ::testing::Values(
        VerifyCase{"intact payload between other bytes", 1000, 100, 500, {}, {}, true, true},
        VerifyCase{"empty payload with all bits set", 64, 10, 0, 0xFFFFFFFFu, {}, true, true},
        VerifyCase{"empty payload with another check", 64, 10, 0, 0xFFFFFFFEu, {}, true, false},
        VerifyCase{"one changed byte", 1000, 100, 500, {}, 350u, true, false},
        VerifyCase{"a change outside the payload", 1000, 100, 500, {}, 99u, true, true},
        VerifyCase{"payload over several blocks",
                   2 * kBlock + 777,
                   5,
                   2 * kBlock + 700,
                   {},
                   {},
                   true,
                   true},
        VerifyCase{"changed byte in the last block",
                   2 * kBlock + 777,
                   5,
                   2 * kBlock + 700,
                   {},
                   2 * kBlock + 704,
                   true,
                   false},
        VerifyCase{"payload cut short by the end of the file", 1000, 900, 300, {}, {}, true, false},
        VerifyCase{"payload over several blocks cut short in its third block",
                   2 * kBlock + 100,
                   5,
                   3 * kBlock,
                   {},
                   {},
                   true,
                   false},
        VerifyCase{"intact payload without a status queue", 1000, 100, 500, {}, {}, false, false}),
    [](const auto& testCase) { return "Case" + std::to_string(testCase.index); });

TEST(FirmwareProgress, PhasesFillTheBarFrom50To9950) {
    struct Case {
        unsigned percent, phase;
        std::int32_t value;
    } cases[] = {{50, 2, 5000}, {0, 1, 50}, {100, 1, 3350}, {100, 3, 9950},
                 {0, 3, 6650},  {70, 0, 0}, {70, 4, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(FirmwareProgress(c.percent, c.phase), c.value) << c.percent << " " << c.phase;
    }
}

// ---- WriteImageWithProgress ----

// A writer that takes its time before it reports the image accepted; `ended` tells when it
// has returned.
class SlowWriterItem : public DeviceImageItem {
  public:
    SlowWriterItem() : DeviceImageItem(PayloadRecord{nullptr, 0, 0, 0, nullptr, 0}) {}
    void WriteImage() override {
        std::this_thread::sleep_for(milliseconds(300));
        written = TRUE;
        ended.store(true);
    }
    DWORD ImageKind() override { return 1; }
    void CopyImagePath(LPWSTR out, std::size_t capacity) override {
        if (capacity > 0) {
            out[0] = 0;
        }
    }
    std::atomic<bool> ended{false};
};

// Makes futex_waitv fail for the calling thread and the threads it starts, as it does on
// kernels before 5.16 and under container profiles that do not know the call: every wait of
// the platform then fails at once.
bool RefuseFutexWaitv() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex_waitv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The writer uses the item: the write returns only after the writer has ended, with what the
// writer found, even when waiting for the thread fails.
TEST(DeviceImageItemDeathTest, WriteReturnsOnlyAfterTheWriterEndedEvenWhenWaitsFail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!RefuseFutexWaitv()) {
                std::_Exit(2);
            }
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (WaitForSingleObject(event, 10) != WAIT_FAILED) {
                std::_Exit(3);
            }
            auto item = std::make_unique<SlowWriterItem>();
            const BOOL written = item->WriteImageWithProgress();
            const bool ended = item->ended.load();
            while (!item->ended.load()) {
                std::this_thread::sleep_for(milliseconds(10)); // the writer still uses the item
            }
            std::_Exit(written && ended ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DeviceImageItem, WriteReturnsWhatTheWriterFound) {
    SlowWriterItem item;
    EXPECT_TRUE(item.WriteImageWithProgress());
    EXPECT_TRUE(item.ended.load());
}

// A writer whose image request does not return until the test lets it.
class StuckWriterItem : public SlowWriterItem {
  public:
    void WriteImage() override {
        while (!release.load()) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        ended.store(true);
    }
    std::atomic<bool> release{false};
};

// A firmware driver that reports no write in progress (here there is none to ask) while the
// image request does not return is given up after the limit: the item fails with a text that
// names the driver, and the writer runs on with the item, which stays intact.
TEST_F(ItemTest, AWriterWhoseDriverDoesNotAnswerIsLetGoAfterTheLimit) {
    auto item = std::make_unique<StuckWriterItem>();
    item->AttachStatusQueue(queue.get());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(item->WriteImageWithProgress());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(kWriterSilenceMs));
    EXPECT_LT(waited, milliseconds(kWriterSilenceMs + 5000));
    EXPECT_EQ(Texts(), std::vector<std::u16string>{kWriterSilentText});
    EXPECT_TRUE(threadLetGo);
    EXPECT_FALSE(item->ended.load());
    // The driver answers at last: the writer ends on the item it was given.
    item->release.store(true);
    while (!item->ended.load()) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(50)); // the writer returns from WriteImage
}

TEST_F(ItemTest, VerifyPayloadNeedsAnOpenPackageFile) {
    for (HANDLE file : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        PlainItem item(PayloadRecord{file, 0, 0, 0xFFFFFFFFu, nullptr, 0});
        item.AttachStatusQueue(queue.get());
        EXPECT_FALSE(item.VerifyPayload());
    }
}

// ---- RunAndWait, on process objects as the instrument reports its programs ----

class RunAndWaitTest : public ItemTest {
  protected:
    static constexpr DWORD kUntouched = 0xC0FFEEu;
    int me = static_cast<int>(GetCurrentProcessId());
    int nextPid = 4200001;

    // A started program as CreateProcessW hands it over; `exitCode` ends it at once.
    PROCESS_INFORMATION Started(int& pid, std::optional<int> exitCode) {
        pid = nextPid++;
        ce_reap::ProcessStarted(stateDir, pid, me);
        if (exitCode) {
            ce_reap::ProcessExited(stateDir, pid, *exitCode);
        }
        PROCESS_INFORMATION info{};
        info.hProcess = ce_internal::OpenProcessHandle(pid);
        info.hThread = ce_internal::OpenProcessHandle(pid);
        EXPECT_NE(info.hProcess, nullptr);
        EXPECT_NE(info.hThread, nullptr);
        return info;
    }

    // Both handles of the program were closed and cleared.
    static void ExpectClosed(const PROCESS_INFORMATION& before, const PROCESS_INFORMATION& after) {
        EXPECT_EQ(after.hProcess, nullptr);
        EXPECT_EQ(after.hThread, nullptr);
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeProcess(before.hProcess, &code));
        EXPECT_FALSE(GetExitCodeProcess(before.hThread, &code));
    }

    PlainItem item;
};

struct ExitCase {
    LONG expected;
    int exitCode;
    bool result;
    DWORD stored;
};

TEST_F(RunAndWaitTest, JudgesAndStoresTheExitCode) {
    const ExitCase cases[] = {
        {-1, 0, true, 0},          {-1, 7, true, 7},          {2, 2, true, 2},
        {2, 0, false, kUntouched}, {0, 1, false, kUntouched},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE("expected " + std::to_string(c.expected) + ", exit code " +
                     std::to_string(c.exitCode));
        int pid = 0;
        PROCESS_INFORMATION info = Started(pid, c.exitCode);
        PROCESS_INFORMATION before = info;
        DWORD stored = kUntouched;
        EXPECT_EQ(RunAndWait(item, info, c.expected, &stored) != FALSE, c.result);
        EXPECT_EQ(stored, c.stored);
        ExpectClosed(before, info);
    }
}

TEST_F(RunAndWaitTest, WithoutAPlaceToStoreTheCodeOnlyJudgesIt) {
    int pid = 0;
    PROCESS_INFORMATION info = Started(pid, 3);
    EXPECT_TRUE(RunAndWait(item, info, 3, nullptr));
}

TEST_F(RunAndWaitTest, WaitsForAProgramThatEndsLater) {
    int pid = 0;
    PROCESS_INFORMATION info = Started(pid, std::nullopt);
    std::thread ender([&] {
        std::this_thread::sleep_for(milliseconds(50));
        ce_reap::ProcessExited(stateDir, pid, 5);
    });
    DWORD stored = kUntouched;
    EXPECT_TRUE(RunAndWait(item, info, -1, &stored));
    ender.join();
    EXPECT_EQ(stored, 5u);
}

TEST_F(RunAndWaitTest, ProgramStillReportedRunningAfterItsSignalFailsAfterFiveQueries) {
    int pid = 0;
    PROCESS_INFORMATION info = Started(pid, static_cast<int>(STILL_ACTIVE));
    PROCESS_INFORMATION before = info;
    DWORD stored = kUntouched;
    auto start = steady_clock::now();
    EXPECT_FALSE(RunAndWait(item, info, -1, &stored));
    auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(40)); // four pauses of 10 ms between the five queries
    EXPECT_LT(waited, milliseconds(1000));
    EXPECT_EQ(stored, kUntouched);
    ExpectClosed(before, info);
}

TEST_F(RunAndWaitTest, WaitLimitEndsTheWaitAsAFailure) {
    int pid = 0;
    PROCESS_INFORMATION info = Started(pid, std::nullopt);
    PROCESS_INFORMATION before = info;
    item.waitLimit = 50;
    auto start = steady_clock::now();
    EXPECT_FALSE(RunAndWait(item, info, -1, nullptr));
    EXPECT_GE(steady_clock::now() - start, milliseconds(45));
    ExpectClosed(before, info);
}

TEST_F(RunAndWaitTest, HandleThatIsNoProgramFails) {
    PROCESS_INFORMATION info{};
    info.hProcess = CreateEventW(nullptr, TRUE, TRUE, nullptr); // signalled, but no process
    ASSERT_NE(info.hProcess, nullptr);
    HANDLE event = info.hProcess;
    EXPECT_FALSE(RunAndWait(item, info, -1, nullptr));
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_FALSE(SetEvent(event)); // closed
}

// ---- UnpackPayload (the folder unpacker cannot be started without an instrument) ----

class UnpackTest : public ItemTest {
  protected:
    void SetUp() override {
        ItemTest::SetUp();
        record = Package(SomeBytes(3000), 1000, 1500);
    }
    PayloadRecord record{};
};

TEST_F(UnpackTest, FailedUnpackingLeavesNeitherThePackedFileNorTheScratchFolder) {
    for (ScratchFolder scratch : {ScratchFolder::Remove, ScratchFolder::Keep}) {
        WriteHostFile("Temp/SetupKVR/left-over.bin", "old");
        PackedItem item(record);
        EXPECT_FALSE(UnpackPayload(item, scratch));
        // The payload was extracted (its work folder made) before the unpacker failed.
        EXPECT_TRUE(fs::is_directory(Host("ROMDisk/Temp/SetupKVR")));
        EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR/Temp.pdz")));
        EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR")));
    }
}

TEST_F(UnpackTest, ScratchFolderThatCannotBeClearedStopsBeforeExtracting) {
    WriteHostFile("Temp/SetupKVR/busy.bin", "in use");
    HANDLE busy = CreateFileW(u"\\Temp\\SetupKVR\\busy.bin", GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    PackedItem item(record);
    EXPECT_FALSE(item.Run());
    CloseHandle(busy);
    EXPECT_FALSE(fs::exists(Host("ROMDisk/Temp/SetupKVR")));
    EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR/Temp.pdz")));
    EXPECT_TRUE(fs::exists(Host("Temp/SetupKVR/busy.bin")));
}

TEST_F(UnpackTest, ProgramItemAnnouncesItselfEvenWhenUnpackingFails) {
    const std::pair<std::uint32_t, const char16_t*> cases[] = {
        {17, u"Checking Product..."},
        {12, u"Setting OS..."},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        std::unique_ptr<UpdateItem> item(CreateTableItem(code, record));
        ASSERT_NE(item, nullptr);
        item->AttachStatusQueue(queue.get());
        EXPECT_FALSE(item->Run());
        EXPECT_EQ(Texts(), std::vector<std::u16string>{text});
        EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR")));
    }
}

// ---- The kind each type code makes ----

struct KindCase {
    std::type_index type;
    bool packed;
    // Program runners: the program, its command line (null: none) and the accepted exit code.
    const char16_t* program = nullptr;
    const char16_t* arguments = nullptr;
    LONG expected = 0;
    const char16_t* announcement = nullptr; // application installers
};

std::map<std::uint32_t, KindCase> KindTable() {
    using T = std::type_index;
    const char16_t* chk = u"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe";
    const char16_t* setup = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe";
    const char16_t* main = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe";
    std::map<std::uint32_t, KindCase> table = {
        {1, {T(typeid(UnpackerToolItem)), false}},
        {2,
         {T(typeid(ApplicationItem)), true, setup, nullptr, 0, u"Updating Application(CORAL)..."}},
        {3, {T(typeid(ApplicationItem)), true, setup, nullptr, 0, u"Updating Application(VEX)..."}},
        {4, {T(typeid(ServiceToolItem)), true}},
        {5, {T(typeid(OsImageItem)), true}},
        {6, {T(typeid(OsPartItem)), true}},
        {7, {T(typeid(CpuSetupItem)), true}},
        {8, {T(typeid(BitmapItem)), true}},
        {9, {T(typeid(BootloaderItem)), true}},
        {10, {T(typeid(VersionInfoItem)), false}},
        {11, {T(typeid(CpuToolsItem)), true}},
        {12, {T(typeid(OsSetupItem)), true, u"\\Temp\\SetupKVR\\SetupMrlt.exe", nullptr, -1}},
        {15,
         {T(typeid(ApplicationItem)), true, setup, nullptr, 0, u"Updating Application(TIDE)..."}},
        {16, {T(typeid(ExternalStoreCheckItem)), false}},
        {17, {T(typeid(ProductCheckItem)), true, chk, nullptr, 0}},
        {18, {T(typeid(BootloaderCheckItem)), true, chk, nullptr, 2}},
        {19, {T(typeid(BitmapCheckItem)), true, chk, nullptr, 2}},
        {20, {T(typeid(OsCheckItem)), true, chk, nullptr, 2}},
        {21, {T(typeid(ProductCheckToolItem)), true}},
        {22, {T(typeid(GioDriverItem)), true}},
        {23, {T(typeid(ServiceToolCheckItem)), true, chk, nullptr, 2}},
        {24, {T(typeid(BackupOsCheckItem)), true, chk, nullptr, 2}},
        {25, {T(typeid(BackupOsImageItem)), true}},
        {26, {T(typeid(OsPartItem)), true}},
        {29,
         {T(typeid(ApplicationItem)), true, setup, nullptr, 0, u"Updating Application(ORB)..."}},
        {30, {T(typeid(BitmapItem2)), true}},
        {31, {T(typeid(BitmapItem3)), true}},
        {32, {T(typeid(BitmapCheckItem2)), true, chk, nullptr, 2}},
        {33, {T(typeid(BitmapCheckItem3)), true, chk, nullptr, 2}},
        {35, {T(typeid(SetupProgramItem)), true, setup, nullptr, -1}},
        {36, {T(typeid(SetupMainItem)), true, main, u"/lc /child", -1}},
        {37, {T(typeid(CleaningItem)), false}},
        {39, {T(typeid(PauseItem)), false}},
        {41,
         {T(typeid(ConfigCheckItem)), true, u"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrConfig.exe", u"",
          -1}},
        {50, {T(typeid(SetupMainResetItem)), true, main, u"/child /ntfrst /nomkver", -1}},
        {51, {T(typeid(SetupMainChildResetItem)), true, main, u"/child_lc", -1}},
    };
    for (std::uint32_t code = 42; code <= 48; ++code) {
        table.emplace(code,
                      KindCase{T(typeid(SetupMainVariantItem)), true, main, u"/lc /child", -1});
    }
    return table;
}

std::u16string TextOf(const char16_t* text) {
    return text == nullptr ? u"(none)" : text;
}

TEST_F(ItemTest, EveryTypeCodeMakesItsKind) {
    const auto table = KindTable();
    PayloadRecord record{reinterpret_cast<HANDLE>(0x1234), 4096, 512, 0xABCD, nullptr, 0};
    for (std::uint32_t code = 0; code <= 60; ++code) {
        SCOPED_TRACE("type code " + std::to_string(code));
        std::unique_ptr<UpdateItem> item(CreateTableItem(code, record));
        auto expected = table.find(code);
        EntryAction action = DescribeTypeCode(code).action;
        if (expected == table.end()) {
            EXPECT_EQ(item, nullptr);
            EXPECT_TRUE(action == EntryAction::Fail || action == EntryAction::NoItem);
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_NE(action, EntryAction::Fail);
        const KindCase& kind = expected->second;
        const UpdateItem& made = *item;
        EXPECT_EQ(std::type_index(typeid(made)), kind.type) << typeid(made).name();
        EXPECT_EQ(item->packageFile, record.packageFile);
        EXPECT_EQ(item->payloadOffset, 4096u);
        EXPECT_EQ(item->PayloadOffset(), 4096u);
        EXPECT_EQ(item->payloadLength, 512u);
        EXPECT_EQ(item->payloadCheck, 0xABCDu);
        EXPECT_EQ(item->waitLimit, -1);
        EXPECT_EQ(item->typeCode, 0u);
        EXPECT_EQ(item->statusQueue, nullptr);
        EXPECT_EQ(std::u16string(item->workFolder),
                  kind.packed ? u"\\ROMDisk\\Temp\\SetupKVR" : u"\\ROMDisk2\\Temp\\SetupKVR");
        EXPECT_EQ(std::u16string(item->payloadFile), kind.packed
                                                         ? u"\\Temp\\SetupKVR\\Temp.pdz"
                                                         : u"\\ROMDisk2\\Temp\\SetupKVR\\Temp.bin");
        if (auto* program = dynamic_cast<ProgramItem*>(item.get())) {
            ASSERT_NE(kind.program, nullptr);
            EXPECT_EQ(std::u16string(program->ProgramPath()), kind.program);
            EXPECT_EQ(TextOf(program->ProgramArguments()), TextOf(kind.arguments));
            EXPECT_EQ(program->expectedExitCode, kind.expected);
        } else {
            EXPECT_EQ(kind.program, nullptr);
        }
        if (auto* child = dynamic_cast<ChildSetupItem*>(item.get())) {
            EXPECT_EQ(std::u16string(child->ProgramFolder()), u"\\ROMDisk2\\Temp\\SetupKVR\\App");
            EXPECT_EQ(child->keepProgramFolder, code == 51);
        }
        if (kind.announcement != nullptr) {
            item->AttachStatusQueue(queue.get());
            dynamic_cast<ProgramItem&>(*item).Announce();
            EXPECT_EQ(Texts(), std::vector<std::u16string>{kind.announcement});
        }
    }
}

// The reference that "mkpackage types" prints is the table the factory expands: its payload
// form and the program it names must be those of the item each code makes.
TEST_F(ItemTest, TheTypeCodeReferenceNamesThePayloadAndProgramOfEachKind) {
    PayloadRecord record{reinterpret_cast<HANDLE>(0x1234), 4096, 512, 0xABCD, nullptr, 0};
    for (std::uint32_t code : kTypeCodes) {
        SCOPED_TRACE("type code " + std::to_string(code));
        const TypeCodeInfo info = DescribeTypeCode(code);
        std::unique_ptr<UpdateItem> item(CreateTableItem(code, record));
        if (item == nullptr) {
            EXPECT_EQ(info.payload, PayloadForm::None);
            continue;
        }
        const bool packed = dynamic_cast<PackedItem*>(item.get()) != nullptr;
        EXPECT_EQ(packed,
                  info.payload == PayloadForm::Packed || info.payload == PayloadForm::Image);
        EXPECT_EQ(dynamic_cast<DeviceImageItem*>(item.get()) != nullptr,
                  info.payload == PayloadForm::Image);
        const std::string paths = info.paths;
        if (auto* program = dynamic_cast<ProgramItem*>(item.get())) {
            std::string path;
            for (const char16_t* c = program->ProgramPath(); *c != 0; ++c) {
                path += static_cast<char>(*c);
            }
            EXPECT_EQ(paths, "runs " + path);
        } else {
            EXPECT_EQ(paths.rfind("runs ", 0), std::string::npos) << paths;
        }
    }
}

TEST_F(ItemTest, ItemsTheListAddsCarryNoPayload) {
    const std::pair<std::unique_ptr<UpdateItem> (*)(), std::type_index> makers[] = {
        {CreateInstallerPrepareItem, typeid(InstallerPrepareItem)},
        {CreatePauseItem, typeid(PauseItem)},
        {CreateRelaunchItem, typeid(RelaunchItem)},
    };
    for (const auto& [make, type] : makers) {
        std::unique_ptr<UpdateItem> item(make());
        ASSERT_NE(item, nullptr);
        const UpdateItem& made = *item;
        EXPECT_EQ(std::type_index(typeid(made)), type);
        EXPECT_EQ(item->packageFile, nullptr);
        EXPECT_EQ(item->payloadOffset, 0u);
        EXPECT_EQ(item->payloadLength, 0u);
        EXPECT_EQ(item->payloadCheck, 0u);
        EXPECT_EQ(item->waitLimit, -1);
        EXPECT_EQ(std::u16string(item->payloadFile), u"\\ROMDisk2\\Temp\\SetupKVR\\Temp.bin");
    }
}

TEST_F(ItemTest, EachInstalledCheckMarksItsOwnSkipFlag) {
    const std::pair<std::uint32_t, bool*> cases[] = {
        {18, &skipBootloader}, {19, &skipBitmap},   {32, &skipBitmap2},     {33, &skipBitmap3},
        {20, &skipOs},         {24, &skipBackupOs}, {23, &skipServiceTool},
    };
    for (const auto& [code, flag] : cases) {
        SCOPED_TRACE(code);
        ResetRunState();
        std::unique_ptr<UpdateItem> item(CreateTableItem(code, PayloadRecord{}));
        dynamic_cast<InstalledCheckItem&>(*item).MarkSkip();
        for (const auto& [other, otherFlag] : cases) {
            EXPECT_EQ(*otherFlag, other == code) << "flag of " << other;
        }
    }
}

TEST_F(ItemTest, CabinetPathThatDoesNotFitStaysEmpty) {
    std::u16string tooLong = u"\\Temp\\" + std::u16string(MAX_PATH, u'c');
    CabInstallItem tooLongItem(PayloadRecord{}, tooLong.c_str());
    EXPECT_EQ(std::u16string(tooLongItem.cabPath), u"");
    ServiceToolItem service(PayloadRecord{});
    EXPECT_EQ(std::u16string(service.cabPath), u"\\Temp\\SetupKVR\\cepresvcs.cab");
}

// ---- OS part lists ----

std::vector<OsPartItem*> Parts(CursorList* list) {
    std::vector<OsPartItem*> parts;
    if (list == nullptr || list->Count() == 0) {
        return parts;
    }
    list->First();
    do {
        parts.push_back(*static_cast<OsPartItem**>(list->Current()));
    } while (list->Next() == 0);
    return parts;
}

TEST_F(ItemTest, OsPartsJoinTheirImagesListInConstructionOrder) {
    EXPECT_EQ(osPartList, nullptr);
    std::vector<std::unique_ptr<UpdateItem>> items;
    for (std::uint32_t code : {6u, 26u, 6u, 26u, 6u}) {
        items.emplace_back(CreateTableItem(code, PayloadRecord{}));
    }
    auto part = [&](std::size_t i) { return static_cast<OsPartItem*>(items[i].get()); };
    EXPECT_EQ(Parts(osPartList), (std::vector<OsPartItem*>{part(0), part(2), part(4)}));
    EXPECT_EQ(Parts(backupOsPartList), (std::vector<OsPartItem*>{part(1), part(3)}));

    OsImageItem os(PayloadRecord{});
    BackupOsImageItem backup(PayloadRecord{});
    EXPECT_EQ(os.Parts(), osPartList);
    EXPECT_EQ(backup.Parts(), backupOsPartList);
    EXPECT_TRUE(part(0)->Run());
}

} // namespace
