// The launcher's dialog on a clock the tests move: the log rules, progress to the PC, the close
// gates and the end of the run.
#include "app/launcher_command_line.h"
#include "app/launcher_dialog.h"
#include "ce/kernel.h"
#include "ce/window.h"
#include "ce_instrument/utf8.h"
#include "ce_testing/clock.h"
#include "ce_testing/runtime.h"
#include "ce_testing/window_front_ends.h"
#include "ce_testing/window_model.h"
#include "channels/status_queue.h"
#include "resources/dialog_templates.h"
#include "support/fake_pc_port.h"
#include "support/journal_tap.h"
#include "support/package_builder.h"
#include "support/running_program.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using ce_internal::ManualClock;
using instrument::Json;

constexpr UINT WM_TEST_CALL = WM_USER + 600;

using test_support::FakePcPort;
using Messages = std::vector<std::string>;

// The dialog, optionally without its worker, with a way to run code on its own thread. Its PC
// link is a fake port that opens when `portOpens` is set.
class TestDialog : public LauncherDialog {
  public:
    TestDialog(const LauncherCommandLineInfo& info, bool withWorker)
        : LauncherDialog(info, nullptr), withWorker_(withWorker) {}
    std::unique_ptr<PcPort> OpenPcPort(BYTE port, int retries) override {
        openedPort = port;
        openRetries = retries;
        if (!portOpens) {
            return nullptr;
        }
        auto fake = std::make_unique<FakePcPort>();
        pcPort = fake.get();
        return fake;
    }
    BOOL OnInitDialog() override {
        return withWorker_ ? LauncherDialog::OnInitDialog() : CDialog::OnInitDialog();
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_TEST_CALL) {
            (*reinterpret_cast<std::function<void()>*>(lParam))();
            return 0;
        }
        if (message == WM_RUN_FINISHED) {
            finished = true;
        }
        if (message == WM_STATUS_PENDING && watcherLate) {
            return 0; // as if the watcher's message came after everything the test looks at
        }
        return LauncherDialog::WindowProc(message, wParam, lParam);
    }
    std::atomic<bool> finished{false};
    bool watcherLate = false;
    bool portOpens = true;
    FakePcPort* pcPort = nullptr;
    int openedPort = -1;
    int openRetries = -1;

  private:
    bool withWorker_;
};

class LauncherDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("dialog-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root / ".instrument");
        std::filesystem::create_directories(root / "ROMDisk");
        ce_internal::SetDeviceRootForTesting(root);
        savedConfig = ce_internal::InstrumentConfig();
        instrument::Config config = savedConfig;
        config.pressOk = false;
        ce_internal::SetConfigForTesting(config);
        ce_internal::InstallClockForTesting(&clock);
        headless.reset(ce_internal::NewHeadlessFrontEnd());
        ce_internal::SetFrontEndForTesting(headless.get());
        journal.Start();
    }
    void TearDown() override {
        if (thread.joinable()) {
            if (dialog && dialog->m_hWnd != nullptr) {
                Call([this] { dialog->EndDialog(IDCANCEL); });
            }
            thread.join();
        }
        dialog.reset();
        journal.Stop();
        ce_internal::SetFrontEndForTesting(nullptr);
        ce_internal::InstallClockForTesting(nullptr);
        ce_internal::SetConfigForTesting(savedConfig);
        ce_internal::SetModulePathForTesting(u"");
        std::filesystem::remove_all(root);
    }

    // Runs the dialog modally on a thread of its own; watcherLate: the watcher's messages
    // are not handled.
    void Open(const LauncherCommandLineInfo& info, bool withWorker, bool portOpens = true,
              bool watcherLate = false) {
        dialog = std::make_unique<TestDialog>(info, withWorker);
        dialog->portOpens = portOpens;
        dialog->watcherLate = watcherLate;
        std::atomic<DWORD> id{0};
        ended = false;
        thread = std::thread([&] {
            id = GetCurrentThreadId();
            result = dialog->DoModal();
            ended = true;
        });
        while (id == 0) {
            std::this_thread::yield();
        }
        threadId = id;
        ASSERT_TRUE(ce_internal::WaitForIdleLoop(threadId, std::chrono::seconds(10)));
    }

    // Runs fn on the dialog's thread and waits until it has.
    void Call(std::function<void()> fn) {
        PostMessageW(dialog->m_hWnd, WM_TEST_CALL, 0, reinterpret_cast<LPARAM>(&fn));
        clock.Advance(0);
    }

    std::u16string LogText() {
        std::u16string text;
        Call([&] {
            CWnd* log = dialog->GetDlgItem(IDC_LOG);
            CString t;
            log->GetWindowText(t);
            text = t;
        });
        return text;
    }

    bool Visible(int id) {
        bool visible = false;
        Call([&] { visible = dialog->GetDlgItem(id)->IsWindowVisible() != 0; });
        return visible;
    }

    std::vector<Json> JournalOf(const std::string& kind) { return journal.Of(kind); }

    // Waits in real time until the worker has ended (its task runs without timers).
    void WaitForWorker() {
        for (int i = 0; i < 1000 && !dialog->finished; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(dialog->finished);
        clock.Advance(0);
    }

    // Whether the modal run has ended, given a little real time to do so.
    bool Ended() {
        for (int i = 0; i < 200 && !ended; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ended;
    }

    // Closes the ended dialog's thread and lets the fixture open another.
    void Finish() {
        thread.join();
        dialog.reset();
    }

    // The close requests an operator can make.
    enum class Request { OkButton, CaptionOk, Esc, WindowClose };
    void Send(Request request) {
        switch (request) {
        case Request::OkButton:
            PostMessageW(dialog->m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OK_BUTTON, BN_CLICKED), 0);
            clock.Advance(0);
            break;
        case Request::CaptionOk:
            Call([&] { dialog->OnOK(); });
            break;
        case Request::Esc:
            Call([&] { dialog->OnCancel(); });
            break;
        case Request::WindowClose:
            PostMessageW(dialog->m_hWnd, WM_CLOSE, 0, 0);
            clock.Advance(0);
            break;
        }
    }

    // A launcher file whose package holds only the stage-9 version text.
    void PutStageNinePackage() {
        std::vector<package_test::TestEntry> entries = {
            {9, 0, 10, std::vector<unsigned char>(54, 'v')}};
        package_test::WriteHostFile(root / "ROMDisk" / "Setup.exe",
                                    package_test::BuildLauncher(entries));
        ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
    }

    std::filesystem::path root;
    instrument::Config savedConfig;
    ManualClock clock{0xFFFFF000u};
    std::unique_ptr<ce_internal::WindowFrontEnd> headless;
    JournalTap journal;
    std::unique_ptr<TestDialog> dialog;
    std::thread thread;
    DWORD threadId = 0;
    INT_PTR result = -2;
    std::atomic<bool> ended{false};
};

TEST_F(LauncherDialogTest, StepLinesAreClosedWithEnd) {
    Open(LauncherCommandLineInfo(), false);
    struct Case {
        std::vector<const char16_t*> texts;
        std::u16string log;
    } cases[] = {
        {{u"Checking the file format...", u"ERROR: broken\r\n"},
         u"Checking the file format...End\r\nERROR: broken\r\n"},
        {{u"Step...", u"End\r\n", u"next\r\n"}, u"Step...End\r\nnext\r\n"},
        {{u"Step...", u"eNd\r\n"}, u"Step...eNd\r\n"},
        {{u"...", u"a\r\n"}, u"...a\r\n"}, // three characters open no step
        {{u"A...", u"B...", u"C\r\n"}, u"A...End\r\nB...End\r\nC\r\n"},
        {{u"", nullptr, u"x\r\n"}, u"x\r\n"}, // empty and null texts do nothing
    };
    for (const auto& c : cases) {
        Call([&] {
            dialog->GetDlgItem(IDC_LOG)->SetWindowText(u"");
            for (const char16_t* t : c.texts) {
                dialog->AppendLog(t);
            }
            dialog->AppendLog(u"End\r\n"); // closes whatever is open, adds nothing otherwise
        });
        EXPECT_EQ(LogText(), c.log + u"End\r\n") << ce_internal::ToUtf8(c.log);
    }
}

TEST_F(LauncherDialogTest, FullLogDropsWholeLinesFromTheTop) {
    Open(LauncherCommandLineInfo(), false);
    UINT limit = 0;
    Call([&] { limit = static_cast<CEdit*>(dialog->GetDlgItem(IDC_LOG))->GetLimitText(); });
    ASSERT_GT(limit, 1000u);
    // Lines of 100 characters with their line end, numbered.
    auto line = [](int n) {
        std::u16string s = ce_internal::FromUtf8(std::to_string(100000 + n));
        s += std::u16string(96 - s.size(), u'.');
        return s + u"x\r\n";
    };
    int lines = static_cast<int>(limit / 98) + 20;
    Call([&] {
        for (int i = 0; i < lines; ++i) {
            dialog->AppendLog(line(i).c_str());
        }
    });
    std::u16string text = LogText();
    EXPECT_LE(text.size(), limit);
    // Whole lines went from the top, and the last line is the newest.
    ASSERT_GE(text.size(), 99u);
    EXPECT_EQ(text.substr(0, 1), u"1");
    EXPECT_EQ((text.size() % 99), 0u);
    EXPECT_EQ(text.substr(text.size() - 99), line(lines - 1));
    // Each trim leaves at most four fifths of the room that was left for the new line.
    std::size_t room = limit - 99;
    EXPECT_LE(text.size() - 99, room);
    EXPECT_GE(text.size() - 99, (room - room / 5) - 99 * 12);
}

TEST_F(LauncherDialogTest, ProgressReachesThePcAtMostEveryTwoHundredMs) {
    LauncherCommandLineInfo info;
    info.options.remoteMode = TRUE;
    Open(info, false);
    auto* port = new FakePcPort;
    Call([&] { dialog->AttachPcLink(std::unique_ptr<PcPort>(port)); });
    Call([&] {
        dialog->ShowProgress(1);
        dialog->ShowProgress(2);
        dialog->ShowProgress(3);
    });
    clock.Advance(150);
    Call([&] { dialog->ShowProgress(4); });
    clock.Advance(51);
    Call([&] {
        dialog->ShowProgress(5);
        dialog->ShowProgress(10000); // always sent
        dialog->ShowProgress(0);     // always sent
    });
    EXPECT_EQ(port->Take(),
              (Messages{"resp_prog_1\r", "resp_prog_5\r", "resp_prog_10000\r", "resp_prog_0\r"}));
    CString percentage;
    Call([&] {
        dialog->ShowProgress(425);
        dialog->GetDlgItem(IDC_PERCENT)->GetWindowText(percentage);
    });
    EXPECT_EQ(percentage, u"  4.25%");
}

TEST_F(LauncherDialogTest, CloseIsIgnoredWhileTheRunGoesOnAndAFailedRestartOffersOk) {
    PutStageNinePackage();
    LauncherCommandLineInfo info;
    info.options.startStage = 9;
    Open(info, true);
    WaitForWorker();
    ASSERT_TRUE(dialog->RunResult());
    // Until the finish timer has shown the result, close requests are ignored.
    PostMessageW(dialog->m_hWnd, WM_CLOSE, 0, 0);
    Call([&] { dialog->OnOK(); });
    clock.Advance(999);
    EXPECT_NE(dialog->m_hWnd, nullptr);
    EXPECT_FALSE(dialog->CloseAllowed());
    EXPECT_FALSE(Visible(IDC_OK_BUTTON));
    clock.Advance(1); // finish timer: SUCCESS, then the close timer of 1000 ms
    EXPECT_NE(LogText().find(u"SUCCESS\r\n"), std::u16string::npos);
    EXPECT_FALSE(Visible(IDC_PROGRESS));
    EXPECT_FALSE(Visible(IDC_PERCENT));
    clock.Advance(1000);
    // No instrument answers the restart command here: the dialog says so and can be closed.
    EXPECT_NE(LogText().find(u"ERROR: Unexpected\r\n"), std::u16string::npos);
    EXPECT_TRUE(dialog->CloseAllowed());
    EXPECT_TRUE(Visible(IDC_OK_BUTTON));
    PostMessageW(dialog->m_hWnd, WM_CLOSE, 0, 0);
    clock.Advance(0);
    thread.join();
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(LauncherDialogTest, FailedRunWaitsForTheOkButton) {
    ce_internal::SetModulePathForTesting(u"\\ROMDisk\\missing.exe");
    LauncherCommandLineInfo info;
    info.options.noRestart = TRUE;
    Open(info, true);
    WaitForWorker();
    clock.Advance(1000);
    EXPECT_EQ(LogText(), u"Checking the file format...End\r\nERROR: Setup File is broken(1)\r\n");
    EXPECT_TRUE(Visible(IDC_OK_BUTTON));
    EXPECT_TRUE(dialog->CloseAllowed());
    // Nothing happens until the operator answers.
    clock.Advance(60000);
    EXPECT_NE(dialog->m_hWnd, nullptr);
    // The OK button starts the close timer; with /NR the dialog closes 100 ms later.
    PostMessageW(dialog->m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OK_BUTTON, BN_CLICKED), 0);
    clock.Advance(99);
    EXPECT_NE(dialog->m_hWnd, nullptr);
    clock.Advance(1);
    thread.join();
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(LauncherDialogTest, ChildHasNoSizeAndLeavesItsRecordsToTheParent) {
    PutStageNinePackage();
    StatusQueue parent(u"SETUPMRLTALL_CMNMEM"); // the parent launcher's queue
    LauncherCommandLineInfo info;
    info.options.childMode = TRUE;
    info.options.startStage = 9;
    Open(info, true);
    WaitForWorker();
    RECT rect{1, 1, 1, 1};
    Call([&] { dialog->GetWindowRect(&rect); });
    EXPECT_EQ(rect.right - rect.left, 0);
    EXPECT_EQ(rect.bottom - rect.top, 0);
    // No watcher takes the records: they wait for the parent, and the child's log stays empty.
    StatusRecord r{};
    ASSERT_TRUE(parent.TakeRecord(r));
    EXPECT_EQ(std::u16string(r.text), u"Checking the file format...");
    EXPECT_EQ(LogText(), u"");
    // A child writes no result line and closes 100 ms after the finish timer.
    clock.Advance(1100);
    thread.join();
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(LauncherDialogTest, AfterAFailedRestartTheNextCloseRequestCloses) {
    struct Case {
        bool paused; // a run that succeeded and waits, else one that failed
        Request first;
        Request second;
    } cases[] = {
        {false, Request::OkButton, Request::OkButton},
        {false, Request::Esc, Request::WindowClose},
        {false, Request::WindowClose, Request::CaptionOk},
        {true, Request::OkButton, Request::OkButton},
        {true, Request::OkButton, Request::Esc},
        {true, Request::OkButton, Request::WindowClose},
    };
    PutStageNinePackage();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        if (c.paused) {
            std::ofstream(root / "ROMDisk" / "SUCCESSPAUSEOPT");
            ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
        } else {
            std::filesystem::remove(root / "ROMDisk" / "SUCCESSPAUSEOPT");
            ce_internal::SetModulePathForTesting(u"\\ROMDisk\\missing.exe");
        }
        LauncherCommandLineInfo info;
        info.options.startStage = 9;
        Open(info, true);
        WaitForWorker();
        clock.Advance(1000);
        ASSERT_EQ(dialog->RunResult(), c.paused);
        ASSERT_TRUE(Visible(IDC_OK_BUTTON));
        // The first request tries the restart, which no instrument answers here.
        Send(c.first);
        clock.Advance(100);
        std::u16string log = LogText();
        ASSERT_NE(log.find(u"ERROR: Unexpected\r\n"), std::u16string::npos) << log.size();
        EXPECT_EQ(log.find(u"ERROR: Unexpected\r\n"), log.rfind(u"ERROR: Unexpected\r\n"));
        EXPECT_TRUE(dialog->CloseAllowed());
        // The next one closes, without trying again.
        Send(c.second);
        clock.Advance(100);
        ASSERT_TRUE(Ended());
        Finish();
    }
}

TEST_F(LauncherDialogTest, ChildRunsWhereItWasStartedAndEndsWithoutAnOperator) {
    struct Case {
        const char16_t* modulePath;
        bool succeeds;
    } cases[] = {
        {u"\\Storage Card\\Setup.exe", true},
        {u"\\Storage Card\\missing.exe", false},
        {u"\\ROMDisk\\missing.exe", false},
    };
    std::vector<package_test::TestEntry> entries = {
        {9, 0, 10, std::vector<unsigned char>(54, 'v')}};
    package_test::WriteHostFile(root / "Storage Card" / "Setup.exe",
                                package_test::BuildLauncher(entries));
    StatusQueue parent(u"SETUPMRLTALL_CMNMEM"); // the parent launcher's queue
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        ce_internal::SetModulePathForTesting(c.modulePath);
        LauncherCommandLineInfo info;
        info.options.childMode = TRUE;
        info.options.startStage = 9;
        Open(info, true);
        WaitForWorker();
        EXPECT_EQ(dialog->RunResult(), c.succeeds);
        // The child runs the package itself: its parent sees its steps, nothing is staged.
        StatusRecord r{};
        ASSERT_TRUE(parent.TakeRecord(r));
        EXPECT_EQ(std::u16string(r.text), u"Checking the file format...");
        while (parent.TakeRecord(r)) {
        }
        EXPECT_FALSE(std::filesystem::exists(root / "ROMDisk" / "Temp" / "SetupKVR"));
        // Its window has no size: it closes 100 ms after the finish timer, whatever the result.
        clock.Advance(1100);
        ASSERT_TRUE(Ended());
        EXPECT_EQ(result, IDCANCEL);
        Finish();
    }
}

// The watcher reports the worker's records on a thread of its own, and its message may come
// after the worker's end message: the records are shown all the same, before the result.
TEST_F(LauncherDialogTest, TheWorkersLastRecordsComeBeforeTheResultWhenTheWatcherIsLate) {
    struct Case {
        const char16_t* modulePath;
        std::u16string log; // after the finish timer
    } cases[] = {
        {u"\\ROMDisk\\Setup.exe",
         u"Checking the file format...End\r\n---------------------------------\r\nSUCCESS\r\n"},
        {u"\\ROMDisk\\missing.exe",
         u"Checking the file format...End\r\nERROR: Setup File is broken(1)\r\n"},
    };
    PutStageNinePackage();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        ce_internal::SetModulePathForTesting(c.modulePath);
        LauncherCommandLineInfo info;
        info.options.startStage = 9;
        info.options.noRestart = TRUE;
        Open(info, true, true, true);
        WaitForWorker();
        clock.Advance(1000);
        EXPECT_EQ(LogText(), c.log);
        Call([&] { dialog->EndDialog(IDCANCEL); });
        Finish();
    }
}

// A failed staging waits for the operator, and OK restarts the instrument like after any failed
// run; it closes when the launcher is to close, or when another update runs from the staging
// folder and its end is its own.
TEST_F(LauncherDialogTest, FailedStagingRestartsOnOkUnlessTheUpdateRunsAlready) {
    struct Case {
        const char* what;
        bool updateRuns; // another staging launcher's copy runs from the staging folder
        BOOL noRestart;
        std::u16string log;
        bool closes;
    } cases[] = {
        {"space query fails", false, FALSE, u"Preparing...End\r\nERROR: Unexpected\r\n", false},
        {"space query fails, /NR", false, TRUE, u"Preparing...End\r\nERROR: Unexpected\r\n", true},
        {"update runs", true, FALSE, u"Preparing...End\r\nERROR: The update is already running\r\n",
         true},
    };
    PutStageNinePackage();
    std::filesystem::create_directories(root / "Storage Card");
    std::filesystem::copy_file(root / "ROMDisk" / "Setup.exe", root / "Storage Card" / "Setup.exe");
    ce_internal::SetModulePathForTesting(u"\\Storage Card\\Setup.exe");
    const instrument::Config base = ce_internal::InstrumentConfig();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<test_support::RunningProgram> running;
        instrument::Config config = base;
        if (c.updateRuns) {
            running = std::make_unique<test_support::RunningProgram>(root / "ROMDisk" / "Temp" /
                                                                     "SetupKVR" / "SetupMain.exe");
            ASSERT_TRUE(running->Started());
        } else {
            config.volumes = {{"\\ROMDisk", 1, 1, false, true}}; // its free space is unknown
        }
        ce_internal::SetConfigForTesting(config);
        LauncherCommandLineInfo info;
        info.options.noRestart = c.noRestart;
        Open(info, true);
        WaitForWorker();
        clock.Advance(1000);
        EXPECT_FALSE(dialog->RunResult());
        EXPECT_EQ(LogText(), c.log);
        EXPECT_TRUE(Visible(IDC_OK_BUTTON));
        Send(Request::OkButton);
        clock.Advance(100);
        if (c.closes) {
            ASSERT_TRUE(Ended());
            EXPECT_EQ(result, IDCANCEL);
        } else {
            // The restart command went out; no instrument answers it here, and the dialog says so.
            EXPECT_EQ(LogText(), c.log + u"ERROR: Unexpected\r\n");
            EXPECT_FALSE(Ended());
            Call([&] { dialog->EndDialog(IDCANCEL); });
        }
        Finish();
        ce_internal::SetConfigForTesting(base);
    }
}

} // namespace

namespace {

// What a PC receives for a log text that it joins late: each line as its own message.
Messages LinesOf(const std::u16string& log) {
    Messages lines;
    std::string line;
    for (char16_t c : log) {
        if (c == u'\r' || c == u'\n') {
            if (!line.empty()) {
                lines.push_back("resp_msgcr_" + line + "\r");
            }
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) {
        lines.push_back("resp_msg_" + line + "\r");
    }
    return lines;
}

TEST_F(LauncherDialogTest, APcThatJoinsIsPolledEveryHalfSecondAndGetsTheLog) {
    struct Case {
        BOOL remoteMode;
        BYTE comPort;
        int retries; // further tries of the open
    } cases[] = {{FALSE, 1, 0}, {TRUE, 3, 10}};
    PutStageNinePackage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comPort);
        LauncherCommandLineInfo info;
        info.options.startStage = 9;
        info.options.remoteMode = c.remoteMode;
        info.options.comPort = c.comPort;
        Open(info, true);
        EXPECT_EQ(dialog->openedPort, c.comPort);
        EXPECT_EQ(dialog->openRetries, c.retries);
        ASSERT_NE(dialog->pcPort, nullptr);
        FakePcPort& port = *dialog->pcPort;
        WaitForWorker();
        std::u16string log = LogText();
        ASSERT_FALSE(log.empty());
        Messages before = port.Take(); // under PC control from the start: the texts went out
        Messages expected = {"resp_ok\r"};
        if (c.remoteMode) {
            EXPECT_EQ(std::vector(before.begin(), before.begin() + 2),
                      (Messages{"resp_msg_Checking the file format...\r", "resp_prog_0\r"}));
        } else {
            EXPECT_EQ(before, Messages{});
            Messages replay = LinesOf(log);
            expected.insert(expected.end(), replay.begin(), replay.end());
        }
        // The first poll comes 500 ms after the dialog opened.
        port.Put("set_remote\r");
        clock.Advance(499);
        EXPECT_EQ(port.Take(), Messages{});
        clock.Advance(1);
        EXPECT_EQ(port.Take(), expected);
        // The finish timer: the open step is closed, the result line and the final state
        // follow; the next poll is due at the same time.
        port.Put("set_remote\r");
        clock.Advance(500);
        Messages end = port.Take();
        std::sort(end.begin(), end.end()); // the poll and the finish timer are due together
        EXPECT_EQ(end,
                  (Messages{"resp_msgcr_---------------------------------\r", "resp_msgcr_End\r",
                            "resp_msgcr_SUCCESS\r", "resp_ok\r", "resp_stat_ok\r"}));
        // Under PC control the dialog neither closes nor restarts the instrument.
        clock.Advance(5000);
        EXPECT_FALSE(Ended());
        EXPECT_EQ(LogText().find(u"ERROR"), std::u16string::npos);
        Call([&] { dialog->EndDialog(IDCANCEL); });
        Finish();
    }
}

TEST_F(LauncherDialogTest, AFailedRunWithAnOpenStepSendsTheFailedState) {
    struct Case {
        BOOL remoteMode;
        BOOL remotePending;
        std::vector<const char16_t*> texts;
        Messages sent;
    } cases[] = {
        {TRUE,
         FALSE,
         {u"Step..."},
         {"resp_msg_Step...\r", "resp_msgcr_End\r", "resp_msgcr_ERROR\r", "resp_stat_ng\r"}},
        // The failing step printed its own error: no further line, no final state.
        {TRUE,
         FALSE,
         {u"Step...", u"ERROR: broken\r\n"},
         {"resp_msg_Step...\r", "resp_msgcr_End\r", "resp_msgcr_ERROR: broken\r"}},
        {TRUE, TRUE, {u"Step..."}, {}},   // pending: nothing before "set_remote"
        {FALSE, FALSE, {u"Step..."}, {}}, // no PC
    };
    for (const auto& c : cases) {
        LauncherCommandLineInfo info;
        info.options.remoteMode = c.remoteMode;
        info.options.remotePending = c.remotePending;
        Open(info, false);
        auto* port = new FakePcPort;
        Call([&] {
            dialog->AttachPcLink(std::unique_ptr<PcPort>(port));
            for (const char16_t* t : c.texts) {
                dialog->AppendLog(t);
            }
        });
        PostMessageW(dialog->m_hWnd, WM_RUN_FINISHED, 0, 0);
        clock.Advance(1000);
        EXPECT_EQ(port->Take(), c.sent) << c.remoteMode << c.remotePending << c.texts.size();
        Call([&] { dialog->EndDialog(IDCANCEL); });
        Finish();
    }
}

// A PC that was in control and whose end of the line hung up (a cable pulled, its program
// restarted) comes back: the next poll reopens the link, and the PC's announcement is answered
// with the replay of the log, as for a PC that joins late. A link that holds is left alone.
TEST_F(LauncherDialogTest, APcThatComesBackAfterAHangUpGetsTheLogAgain) {
    LauncherCommandLineInfo info;
    info.options.remoteMode = TRUE;
    Open(info, false);
    auto* port = new FakePcPort;
    const std::u16string log = u"Checking the file format...End\r\nSetting tool...";
    Call([&] {
        dialog->AttachPcLink(std::unique_ptr<PcPort>(port));
        dialog->AppendLog(u"Checking the file format...");
        dialog->AppendLog(u"Setting tool...");
    });
    port->Take();
    struct Step {
        bool hangUp;
        Messages answer; // to the announcement that follows
        int reopens;
    } steps[] = {
        {false, {"resp_ok\r"}, 0}, // under control already: no replay
        {true, {}, 1},             // the announcement made before the reopen is lost with it
        {false,
         [&] {
             Messages m = {"resp_ok\r"};
             Messages replay = LinesOf(log);
             m.insert(m.end(), replay.begin(), replay.end());
             return m;
         }(),
         1},
        {false, {"resp_ok\r"}, 1}, // brought up to date once
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        port->hungUp = step.hangUp;
        port->Put("set_remote\r");
        clock.Advance(500);
        EXPECT_EQ(port->Take(), step.answer);
        EXPECT_EQ(port->reopens, step.reopens);
    }
}

TEST_F(LauncherDialogTest, BadInputFromThePcLeavesTheLogAlone) {
    LauncherCommandLineInfo info;
    info.options.remoteMode = TRUE;
    Open(info, false);
    auto* port = new FakePcPort;
    Call([&] {
        dialog->AttachPcLink(std::unique_ptr<PcPort>(port));
        dialog->AppendLog(u"Checking the file format...");
    });
    port->Take();
    std::u16string log = LogText();
    for (const std::string& input :
         {test_support::Noise(1 << 20, 11), std::string(10000, 'x') + "\r", std::string(5000, '\0'),
          test_support::SetRemoteFlood(1000), std::string(10000, 's') + "\n"}) {
        port->Put(input);
        clock.Advance(500);
        EXPECT_EQ(port->Available(), 0);
    }
    EXPECT_EQ(port->Take(), Messages(1000, "resp_ok\r"));
    EXPECT_EQ(LogText(), log);
    // The dialog goes on as before.
    Call([&] { dialog->AppendLog(u"End\r\n"); });
    EXPECT_EQ(port->Take(), Messages{"resp_msgcr_End\r"});
}

} // namespace
