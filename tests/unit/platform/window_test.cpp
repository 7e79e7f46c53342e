// The window layer with a clock the tests move: timers, posted messages, modal runs, the
// controls the launcher's dialog relies on, the framework classes, the headless operator and
// the terminal view.
#include "ce/framework.h"
#include "ce/kernel.h"
#include "ce/window.h"
#include "ce_instrument/utf8.h"
#include "ce_testing/clock.h"
#include "ce_testing/runtime.h"
#include "ce_testing/window_front_ends.h"
#include "ce_testing/window_model.h"
#include "core/front_end.h"
#include "platform/src/window/terminal_screen.h"
#include "resources/dialog_templates.h"
#include "support/journal_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ce_internal::ManualClock;
using instrument::Json;

constexpr UINT WM_PROBE = WM_USER + 257;

// What a window procedure saw, with the clock time.
struct Seen {
    UINT message;
    WPARAM wParam;
    std::uint64_t at;
    bool operator==(const Seen&) const = default;
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedConfig = ce_internal::InstrumentConfig();
        instrument::Config config = savedConfig;
        config.dpi = 96;
        config.screenWidth = 480;
        config.screenHeight = 640;
        config.pressOk = false;
        ce_internal::SetConfigForTesting(config);
        ce_internal::InstallClockForTesting(&clock);
        headless.reset(ce_internal::NewHeadlessFrontEnd());
        ce_internal::SetFrontEndForTesting(headless.get());
        journal.Start();
    }
    void TearDown() override {
        for (HWND dialog : made) {
            if (IsWindow(dialog)) {
                DestroyWindow(dialog); // its procedure refers to this fixture
            }
        }
        journal.Stop();
        ce_internal::SetFrontEndForTesting(nullptr);
        ce_internal::InstallClockForTesting(nullptr);
        ce_internal::SetConfigForTesting(savedConfig);
    }

    void Configure(const std::function<void(instrument::Config&)>& change) {
        instrument::Config config = ce_internal::InstrumentConfig();
        change(config);
        ce_internal::SetConfigForTesting(config);
    }

    // A dialog from the launcher's template on the calling thread, without a modal run; its
    // procedure records what it gets and passes it on to the dialog manager.
    HWND MakeDialog(UINT id = IDD_SETUP_96DPI) {
        HWND hwnd = ce_internal::CreateDialogFromTemplate(
            *SetupDialogTemplate(id), nullptr,
            [this](HWND h, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
                if (message == WM_TIMER || message == WM_PROBE || message == WM_COMMAND) {
                    std::lock_guard guard(seenLock);
                    seen.push_back({message, wParam, clock.NowMs() - start});
                }
                if (message == WM_INITDIALOG) {
                    return TRUE;
                }
                return DefDlgProcW(h, message, wParam, lParam);
            },
            [](HWND) {});
        start = clock.NowMs();
        made.push_back(hwnd);
        return hwnd;
    }

    std::vector<Seen> SeenOf(UINT message) {
        std::lock_guard guard(seenLock);
        std::vector<Seen> out;
        for (const auto& s : seen) {
            if (s.message == message) {
                out.push_back(s);
            }
        }
        return out;
    }

    std::vector<Json> JournalOf(const std::string& kind) { return journal.Of(kind); }

    instrument::Config savedConfig;
    ManualClock clock{0xFFFFF000u}; // the tick count wraps during the tests
    std::unique_ptr<ce_internal::WindowFrontEnd> headless;
    std::uint64_t start = 0;
    std::vector<HWND> made;
    std::mutex seenLock;
    std::vector<Seen> seen;
    JournalTap journal;
};

std::u16string TextOf(HWND hwnd) {
    int length = GetWindowTextLengthW(hwnd);
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), length + 1)));
    return text;
}

LRESULT Send(HWND hwnd, UINT message, std::intptr_t wParam = 0, LPARAM lParam = 0) {
    return SendMessageW(hwnd, message, static_cast<WPARAM>(wParam), lParam);
}

void Append(HWND edit, const char16_t* text) {
    Send(edit, EM_SETSEL, GetWindowTextLengthW(edit), -1);
    Send(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
}

// ---- Timers and posted messages ----

TEST_F(WindowTest, TimersFireInTheOrderTheyFallDueAndKillTimerStopsOne) {
    HWND dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(SetTimer(dialog, 1, 300, nullptr), 1u);
    ASSERT_EQ(SetTimer(dialog, 2, 700, nullptr), 2u);
    clock.Advance(1500);
    std::vector<Seen> expected = {{WM_TIMER, 1, 300}, {WM_TIMER, 1, 600},  {WM_TIMER, 2, 700},
                                  {WM_TIMER, 1, 900}, {WM_TIMER, 1, 1200}, {WM_TIMER, 2, 1400},
                                  {WM_TIMER, 1, 1500}};
    EXPECT_EQ(SeenOf(WM_TIMER), expected);

    EXPECT_TRUE(KillTimer(dialog, 1));
    EXPECT_FALSE(KillTimer(dialog, 1));
    EXPECT_EQ(SetTimer(dialog, 2, 100, nullptr), 2u); // an existing id starts again
    clock.Advance(250);
    expected.push_back({WM_TIMER, 2, 1600});
    expected.push_back({WM_TIMER, 2, 1700});
    EXPECT_EQ(SeenOf(WM_TIMER), expected);
    DestroyWindow(dialog);
    clock.Advance(1000); // the window's timers went with it
    EXPECT_EQ(SeenOf(WM_TIMER), expected);
}

TEST_F(WindowTest, TimersAreRefusedWithoutWindowOrWithAProcedure) {
    HWND dialog = MakeDialog();
    EXPECT_EQ(SetTimer(nullptr, 1, 100, nullptr), 0u);
    EXPECT_EQ(SetTimer(dialog, 0, 100, nullptr), 0u);
    EXPECT_EQ(SetTimer(dialog, 1, 100, [](HWND, UINT, UINT_PTR, DWORD) {}), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A very short period is raised to the minimum.
    ASSERT_EQ(SetTimer(dialog, 5, 0, nullptr), 5u);
    clock.Advance(USER_TIMER_MINIMUM - 1);
    EXPECT_TRUE(SeenOf(WM_TIMER).empty());
    clock.Advance(1);
    EXPECT_EQ(SeenOf(WM_TIMER).size(), 1u);
    DestroyWindow(dialog);
}

TEST_F(WindowTest, MessagesPostedFromAnotherThreadArriveInOrderBeforeTimers) {
    HWND dialog = MakeDialog();
    SetTimer(dialog, 1, 100, nullptr);
    clock.Advance(99);
    std::thread poster([dialog] {
        for (WPARAM i = 0; i < 200; ++i) {
            ASSERT_TRUE(PostMessageW(dialog, WM_PROBE, i, 0));
        }
    });
    poster.join();
    clock.Advance(1);
    std::lock_guard guard(seenLock);
    std::erase_if(seen, [](const Seen& s) { return s.message == WM_COMMAND; });
    ASSERT_EQ(seen.size(), 201u);
    for (WPARAM i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i].message, WM_PROBE);
        EXPECT_EQ(seen[i].wParam, i);
    }
    EXPECT_EQ(seen.back().message, UINT(WM_TIMER));
}

TEST_F(WindowTest, OnlyTheOwningThreadMayUseAWindow) {
    HWND dialog = MakeDialog();
    HWND edit = GetDlgItem(dialog, IDC_LOG);
    std::thread other([&] {
        EXPECT_EQ(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
        EXPECT_EQ(SetTimer(dialog, 1, 100, nullptr), 0u);
        EXPECT_TRUE(IsWindow(dialog));
        EXPECT_TRUE(PostMessageW(dialog, WM_PROBE, 7, 0));
    });
    other.join();
    DestroyWindow(dialog);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_FALSE(PostMessageW(dialog, WM_PROBE, 8, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, TickCountFollowsTheClockAndWraps) {
    DWORD before = GetTickCount();
    clock.Advance(0x2000);
    DWORD after = GetTickCount();
    EXPECT_LT(after, before); // wrapped
    EXPECT_EQ(after - before, 0x2000u);
}

// ---- The multi-line edit ----

TEST_F(WindowTest, EditLineIndexAndCountFollowCarriageReturnLineFeeds) {
    struct Case {
        const char16_t* text;
        int lines;
        std::vector<int> starts; // EM_LINEINDEX of each line, then -1 past the last
    } cases[] = {
        {u"", 1, {0}},
        {u"a", 1, {0}},
        {u"a\r\n", 2, {0, 3}},
        {u"ab\r\ncd", 2, {0, 4}},
        {u"\r\n\r\nx", 3, {0, 2, 4}},
        {u"a\nb\rc", 1, {0}}, // only "\r\n" ends a line
    };
    HWND dialog = MakeDialog();
    HWND edit = GetDlgItem(dialog, IDC_LOG);
    for (const auto& c : cases) {
        SetWindowTextW(edit, c.text);
        EXPECT_EQ(Send(edit, EM_GETLINECOUNT), c.lines) << ce_internal::ToUtf8(c.text);
        for (std::size_t line = 0; line < c.starts.size(); ++line) {
            EXPECT_EQ(Send(edit, EM_LINEINDEX, static_cast<std::intptr_t>(line)), c.starts[line]);
        }
        EXPECT_EQ(Send(edit, EM_LINEINDEX, c.lines), -1);
    }
    DestroyWindow(dialog);
}

TEST_F(WindowTest, EditSelectionReplaceAndTextLimit) {
    HWND dialog = MakeDialog();
    HWND edit = GetDlgItem(dialog, IDC_LOG);
    EXPECT_EQ(Send(edit, EM_GETLIMITTEXT), 30000);
    EXPECT_EQ(TextOf(edit), u"");

    Append(edit, u"Checking...");
    Append(edit, u"End\r\n");
    Append(edit, u"second\r\n");
    EXPECT_EQ(TextOf(edit), u"Checking...End\r\nsecond\r\n");
    DWORD from = 0;
    DWORD to = 0;
    Send(edit, EM_GETSEL, reinterpret_cast<std::intptr_t>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 24u);
    EXPECT_EQ(to, 24u);
    EXPECT_EQ(Send(edit, EM_LINEINDEX, -1), 24); // the caret's line

    // Removing the top line the way the log trims itself.
    LRESULT second = Send(edit, EM_LINEINDEX, 1);
    Send(edit, EM_SETSEL, 0, second);
    Send(edit, EM_SCROLLCARET);
    Send(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u""));
    EXPECT_EQ(TextOf(edit), u"second\r\n");

    // Start -1 drops the selection and keeps the caret.
    Send(edit, EM_SETSEL, 1, 3);
    Send(edit, EM_SETSEL, -1, 0);
    Send(edit, EM_GETSEL, reinterpret_cast<std::intptr_t>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 3u);
    EXPECT_EQ(to, 3u);
    // Out-of-range ends are clamped to the text.
    Send(edit, EM_SETSEL, 100, 200);
    Send(edit, EM_GETSEL, reinterpret_cast<std::intptr_t>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 8u);
    EXPECT_EQ(to, 8u);

    // What does not fit the limit is cut off, and the dialog hears of it.
    Send(edit, EM_SETLIMITTEXT, 12);
    EXPECT_EQ(Send(edit, EM_GETLIMITTEXT), 12);
    Append(edit, u"123456789");
    EXPECT_EQ(TextOf(edit), u"second\r\n1234");
    auto commands = SeenOf(WM_COMMAND);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().wParam, MAKEWPARAM(IDC_LOG, EN_MAXTEXT));

    // Every text put into the log is journaled, in order, as far as it went in.
    std::vector<std::string> logged;
    for (const auto& e : JournalOf("log")) {
        logged.push_back(e["text"]);
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"Checking...", "End\r\n", "second\r\n", "1234"}));
    DestroyWindow(dialog);
}

TEST_F(WindowTest, EditScrollsToTheCaretAndByLines) {
    HWND dialog = MakeDialog();
    HWND edit = GetDlgItem(dialog, IDC_LOG);
    for (int i = 0; i < 30; ++i) {
        Append(edit, u"line\r\n");
    }
    int lines = static_cast<int>(Send(edit, EM_GETLINECOUNT));
    EXPECT_EQ(lines, 31);
    int first = static_cast<int>(Send(edit, EM_GETFIRSTVISIBLELINE));
    EXPECT_GT(first, 0); // the caret's last line is in view
    Send(edit, EM_LINESCROLL, 0, -1000);
    EXPECT_EQ(Send(edit, EM_GETFIRSTVISIBLELINE), 0);
    Send(edit, EM_LINESCROLL, 0, lines);
    EXPECT_EQ(Send(edit, EM_GETFIRSTVISIBLELINE), first);
    Send(edit, EM_LINESCROLL, 0, -1000);
    Send(edit, EM_SCROLLCARET);
    EXPECT_EQ(Send(edit, EM_GETFIRSTVISIBLELINE), first);
    DestroyWindow(dialog);
}

// ---- Buttons, focus, visibility ----

TEST_F(WindowTest, HiddenButtonIsShownAndTakesTheFocusFromTheLog) {
    HWND dialog = MakeDialog();
    HWND edit = GetDlgItem(dialog, IDC_LOG);
    HWND ok = GetDlgItem(dialog, IDC_OK_BUTTON);
    // The dialog's first tab stop, the log, has the focus and said so.
    EXPECT_EQ(GetFocus(), edit);
    auto commands = SeenOf(WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].wParam, MAKEWPARAM(IDC_LOG, EN_SETFOCUS));

    EXPECT_FALSE(IsWindowVisible(ok));
    EXPECT_FALSE(ShowWindow(ok, SW_SHOW)); // was hidden
    EXPECT_TRUE(ShowWindow(ok, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(ok));
    EXPECT_EQ(SetFocus(ok), edit);
    EXPECT_EQ(GetFocus(), ok);
    commands = SeenOf(WM_COMMAND);
    EXPECT_EQ(commands.back().wParam, MAKEWPARAM(IDC_LOG, EN_KILLFOCUS));

    Send(ok, BM_CLICK);
    EXPECT_EQ(SeenOf(WM_COMMAND).back().wParam, MAKEWPARAM(IDC_OK_BUTTON, BN_CLICKED));
    // Controls are not visible while their dialog is hidden.
    ShowWindow(dialog, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(ok));
    DestroyWindow(dialog);
    EXPECT_EQ(GetFocus(), nullptr);
}

// ---- Geometry from the templates ----

TEST_F(WindowTest, TemplatesMapDialogUnitsToPixelsByTheirFont) {
    struct Case {
        UINT id;
        std::uint32_t dpi;
        LONG clientWidth;
        LONG clientHeight;
    } cases[] = {
        // 24 points at 96 dpi and 12 points at 192 dpi are the same 32-pixel font.
        {IDD_SETUP_96DPI, 96, 448, 330},
        {IDD_SETUP, 192, 448, 330},
        {IDD_SETUP, 96, 224, 170},
    };
    for (const auto& c : cases) {
        Configure([&](instrument::Config& config) { config.dpi = c.dpi; });
        HDC dc = GetDC(nullptr);
        EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), static_cast<int>(c.dpi));
        ReleaseDC(nullptr, dc);
        HWND dialog = MakeDialog(c.id);
        RECT client{};
        ASSERT_TRUE(GetClientRect(dialog, &client));
        EXPECT_EQ(client.right, c.clientWidth) << c.id << " at " << c.dpi;
        EXPECT_EQ(client.bottom, c.clientHeight) << c.id << " at " << c.dpi;
        RECT window{};
        GetWindowRect(dialog, &window);
        int frame = GetSystemMetrics(SM_CXDLGFRAME);
        EXPECT_EQ(window.right - window.left, c.clientWidth + 2 * frame);
        EXPECT_EQ(window.bottom - window.top,
                  c.clientHeight + 2 * frame + GetSystemMetrics(SM_CYCAPTION));
        // The OK button lies over the progress bar: x 37 du within the bar's 0..94.
        RECT bar{};
        RECT ok{};
        GetWindowRect(GetDlgItem(dialog, IDC_PROGRESS), &bar);
        GetWindowRect(GetDlgItem(dialog, IDC_OK_BUTTON), &ok);
        EXPECT_GT(ok.left, bar.left);
        EXPECT_LT(ok.left, bar.right);
        EXPECT_LT(ok.top, bar.bottom);
        EXPECT_GT(ok.bottom, bar.top);
        DestroyWindow(dialog);
    }
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 480);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 640);
}

// ---- The framework: modal runs, data exchange, threads ----

class ProbeDialog : public CDialog {
  public:
    explicit ProbeDialog(UINT id = IDD_SETUP_96DPI) : CDialog(id) {}

    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_PROGRESS, bar);
        DDX_Control(dx, IDC_OK_BUTTON, ok);
        DDX_Control(dx, IDC_LOG, log);
        DDX_Text(dx, IDC_PERCENT, percent);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) {
            onInit(*this);
        }
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (onMessage) {
            LRESULT result = 0;
            if (onMessage(*this, message, wParam, lParam, result)) {
                return result;
            }
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }

    CProgressCtrl bar;
    CButton ok;
    CEdit log;
    CString percent;
    std::function<void(ProbeDialog&)> onInit;
    std::function<bool(ProbeDialog&, UINT, WPARAM, LPARAM, LRESULT&)> onMessage;
};

// Runs a dialog's modal loop on a thread of its own while the test moves the clock.
class DialogThread {
  public:
    explicit DialogThread(ProbeDialog& dialog)
        : thread_([this, &dialog] {
              threadId_.store(GetCurrentThreadId());
              result_.store(dialog.DoModal());
          }) {
        while (threadId_.load() == 0) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(ce_internal::WaitForIdleLoop(threadId_.load(), std::chrono::seconds(10)));
    }
    ~DialogThread() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    INT_PTR Join() {
        thread_.join();
        return result_.load();
    }
    DWORD Id() const { return threadId_.load(); }

  private:
    std::atomic<DWORD> threadId_{0};
    std::atomic<INT_PTR> result_{-2};
    std::thread thread_;
};

TEST_F(WindowTest, ModalRunEndsWithEndDialogAndDestroysTheWindow) {
    ProbeDialog dialog;
    std::vector<std::uint64_t> timerAt;
    std::atomic<bool> destroyedWithControls{false};
    dialog.onInit = [&](ProbeDialog& d) {
        d.bar.SetRange(0, 10000);
        d.bar.SetPos(425);
        d.percent = u"  4.25%";
        d.UpdateData(FALSE);
        d.SetTimer(1, 1000);
    };
    dialog.onMessage = [&](ProbeDialog& d, UINT message, WPARAM wParam, LPARAM, LRESULT&) {
        if (message == WM_TIMER && wParam == 1) {
            d.KillTimer(1);
            timerAt.push_back(clock.NowMs());
            CString shown;
            d.GetDlgItem(IDC_PERCENT)->GetWindowText(shown);
            EXPECT_EQ(shown, u"  4.25%");
            EXPECT_EQ(d.bar.GetPos(), 425);
            EXPECT_EQ(d.GetDlgItem(IDC_LOG), &d.log); // the bound object
            d.EndDialog(42);
            return true;
        }
        if (message == WM_DESTROY) {
            destroyedWithControls = d.log.m_hWnd != nullptr && IsWindow(d.log.m_hWnd);
        }
        return false;
    };
    std::uint64_t begin = clock.NowMs();
    DialogThread ui(dialog);
    clock.Advance(999);
    EXPECT_TRUE(timerAt.empty());
    clock.Advance(1);
    EXPECT_EQ(ui.Join(), 42);
    ASSERT_EQ(timerAt.size(), 1u);
    EXPECT_EQ(timerAt[0] - begin, 1000u);
    EXPECT_TRUE(destroyedWithControls); // WM_DESTROY comes before the controls go
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    EXPECT_EQ(dialog.log.m_hWnd, nullptr);

    auto captions = JournalOf("caption");
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions[0]["text"], "Setup");
    auto ends = JournalOf("dialog_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["result"], 42);
}

TEST_F(WindowTest, CloseRequestsGoThroughCancelUnlessTheDialogHoldsThem) {
    ProbeDialog dialog;
    std::atomic<bool> closeAllowed{false};
    std::atomic<int> cancels{0};
    dialog.onMessage = [&](ProbeDialog& d, UINT message, WPARAM wParam, LPARAM, LRESULT&) {
        if (message == WM_CLOSE && !closeAllowed) {
            return true; // ignored while the run goes on
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
            ++cancels;
        }
        (void)d;
        return false;
    };
    DialogThread ui(dialog);
    PostMessageW(dialog.m_hWnd, WM_CLOSE, 0, 0);
    clock.Advance(0);
    EXPECT_EQ(cancels, 0);
    closeAllowed = true;
    PostMessageW(dialog.m_hWnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(ui.Join(), IDCANCEL);
    EXPECT_EQ(cancels, 1);
}

TEST_F(WindowTest, HeadlessOperatorPressesTheButtonWhenItAppears) {
    Configure([](instrument::Config& config) {
        config.pressOk = true;
        config.pressDelayMs = 500;
    });
    ProbeDialog dialog;
    std::atomic<std::uint64_t> clickedAt{0};
    dialog.onInit = [](ProbeDialog& d) { d.SetTimer(1, 1000); };
    dialog.onMessage = [&](ProbeDialog& d, UINT message, WPARAM wParam, LPARAM, LRESULT&) {
        if (message == WM_TIMER && wParam == 1) {
            d.KillTimer(1);
            d.GetDlgItem(IDC_PROGRESS)->ShowWindow(SW_HIDE);
            d.ok.ShowWindow(SW_SHOW);
            d.ok.SetFocus();
            return true;
        }
        if (message == WM_COMMAND && wParam == MAKEWPARAM(IDC_OK_BUTTON, BN_CLICKED)) {
            clickedAt = clock.NowMs();
            d.EndDialog(7);
            return true;
        }
        return false;
    };
    std::uint64_t begin = clock.NowMs();
    DialogThread ui(dialog);
    clock.Advance(1499);
    EXPECT_EQ(clickedAt, 0u);
    clock.Advance(1);
    EXPECT_EQ(ui.Join(), 7);
    EXPECT_EQ(clickedAt - begin, 1500u);
    auto presses = JournalOf("press");
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0]["text"], "OK");
    EXPECT_EQ(presses[0]["control"], IDC_OK_BUTTON);
}

TEST_F(WindowTest, HeadlessOperatorLeavesButtonsAloneWhenToldTo) {
    ProbeDialog dialog; // press_ok is off in this fixture
    std::atomic<bool> clicked{false};
    dialog.onInit = [](ProbeDialog& d) { d.ok.ShowWindow(SW_SHOW); };
    dialog.onMessage = [&](ProbeDialog&, UINT message, WPARAM wParam, LPARAM, LRESULT&) {
        clicked = clicked || (message == WM_COMMAND && LOWORD(wParam) == IDC_OK_BUTTON);
        return false;
    };
    DialogThread ui(dialog);
    clock.Advance(60000);
    EXPECT_FALSE(clicked);
    PostMessageW(dialog.m_hWnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(ui.Join(), IDCANCEL);
}

TEST_F(WindowTest, WaitForRestartJournalsAndStopsHandlingMessages) {
    ProbeDialog dialog;
    std::atomic<int> timers{0};
    dialog.onInit = [](ProbeDialog& d) {
        d.SetWindowText(u"Setup Launcher   Version 3.55");
        d.SetTimer(2, 100);
        d.SetTimer(3, 500);
    };
    dialog.onMessage = [&](ProbeDialog& d, UINT message, WPARAM wParam, LPARAM, LRESULT&) {
        if (message == WM_TIMER) {
            ++timers;
            if (wParam == 2) {
                d.KillTimer(2);
                WaitForRestart();
                d.EndDialog(1);
            }
            return true;
        }
        return false;
    };
    DialogThread ui(dialog);
    clock.Advance(100);
    // Parked: time goes on without that thread, and its other timer does not fire.
    clock.Advance(5000);
    EXPECT_EQ(timers, 1);
    auto waiting = JournalOf("dialog_waiting");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["caption"], "Setup Launcher   Version 3.55");
    EXPECT_TRUE(JournalOf("dialog_end").empty());
    ce_internal::EndRestartWaitsForTesting();
    EXPECT_EQ(ui.Join(), 1);
    auto captions = JournalOf("caption");
    ASSERT_EQ(captions.size(), 2u);
    EXPECT_EQ(captions[1]["text"], "Setup Launcher   Version 3.55");
}

TEST_F(WindowTest, WorkerThreadStartsSuspendedAndKeepsItsObject) {
    static std::atomic<int> ran{0};
    ran = 0;
    CWinThread* thread = AfxBeginThread(
        [](LPVOID parameter) -> UINT {
            ran = *static_cast<int*>(parameter);
            return 1;
        },
        new int(5), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    thread->m_bAutoDelete = FALSE;
    EXPECT_EQ(WaitForSingleObject(thread->m_hThread, 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(thread->ResumeThread(), 1u);
    EXPECT_EQ(WaitForSingleObject(thread->m_hThread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ran, 5);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread->m_hThread, &code));
    EXPECT_EQ(code, 1u);
    delete static_cast<int*>(thread->m_pThreadParams);
    delete thread;
}

TEST_F(WindowTest, ADialogWithoutTemplateIsNotCreated) {
    ProbeDialog dialog(4711);
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_NE(LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_SETUP)), nullptr);
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(4711)), nullptr);
}

// ---- Choice of front end and the terminal view ----

class EnvironmentGuard {
  public:
    explicit EnvironmentGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) {
            saved_ = value;
        }
    }
    ~EnvironmentGuard() {
        if (saved_.empty()) {
            unsetenv(name_);
        } else {
            setenv(name_, saved_.c_str(), 1);
        }
    }
    void Set(const char* value) {
        if (value == nullptr) {
            unsetenv(name_);
        } else {
            setenv(name_, value, 1);
        }
    }

  private:
    const char* name_;
    std::string saved_;
};

TEST_F(WindowTest, FrontEndFollowsOverrideConfigurationAndDisplay) {
    struct Case {
        const char* override;
        const char* mode;
        const char* display;
        ce_internal::FrontEnd expected;
    } cases[] = {
        {nullptr, "auto", ":5", ce_internal::FrontEnd::Window},
        {"headless", "auto", ":5", ce_internal::FrontEnd::Headless},
        {nullptr, "terminal", ":5", ce_internal::FrontEnd::Terminal},
        {"window", "headless", nullptr, ce_internal::FrontEnd::Window},
    };
    EnvironmentGuard overrideVariable("INSTRUMENT_FRONTEND");
    EnvironmentGuard display("DISPLAY");
    for (const auto& c : cases) {
        overrideVariable.Set(c.override);
        display.Set(c.display);
        Configure([&](instrument::Config& config) { config.frontEnd = c.mode; });
        EXPECT_EQ(ce_internal::ChosenFrontEnd(), c.expected) << c.mode;
    }
    // Without the window front end in this program, "window" falls back to a text one.
    overrideVariable.Set("window");
    ce_internal::SetFrontEndForTesting(nullptr);
    EXPECT_NE(ce_internal::ActiveFrontEndKind(), ce_internal::ActiveKind::Window);
    ce_internal::SetFrontEndForTesting(headless.get());
}

TEST_F(WindowTest, TerminalShowsCaptionLogAndPromptsForTheButton) {
    // Standard output to a file: plain lines without a status line.
    std::string path = ::testing::TempDir() + "window-terminal-" + std::to_string(getpid());
    std::fflush(stdout);
    int saved = dup(1);
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    dup2(fileno(file), 1);
    std::unique_ptr<ce_internal::WindowFrontEnd> terminal(ce_internal::NewTerminalFrontEnd());
    ce_internal::SetFrontEndForTesting(terminal.get());
    HWND dialog = MakeDialog();
    ShowWindow(dialog, SW_SHOW);
    SetWindowTextW(dialog, u"Setup Launcher   Version 3.55");
    HWND edit = GetDlgItem(dialog, IDC_LOG);
    Append(edit, u"Checking the file format...");
    Append(edit, u"End\r\n");
    Append(edit, u"SUCCESS\r\n");
    ShowWindow(GetDlgItem(dialog, IDC_OK_BUTTON), SW_SHOW);
    DestroyWindow(dialog);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(file);
    ce_internal::SetFrontEndForTesting(headless.get());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    EXPECT_EQ(text.str(), "== Setup ==\n"
                          "== Setup Launcher   Version 3.55 ==\n"
                          "Checking the file format...End\n"
                          "SUCCESS\n"
                          "[ OK ]  press Enter\n");
}

// What the terminal view writes to standard output while `show` runs, with standard output
// sent to a file (no terminal: finished lines only).
std::string TerminalOutput(const std::function<void()>& show) {
    std::string path = ::testing::TempDir() + "window-terminal-out-" + std::to_string(getpid());
    std::fflush(stdout);
    int saved = dup(1);
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        return "";
    }
    dup2(fileno(file), 1);
    show();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    return text.str();
}

TEST_F(WindowTest, TerminalShowsNoControlCharacterOfALogText) {
    // Texts may come with a package: none of them moves the cursor or commands the terminal.
    std::unique_ptr<ce_internal::WindowFrontEnd> terminal(ce_internal::NewTerminalFrontEnd());
    ce_internal::SetFrontEndForTesting(terminal.get());
    std::string out = TerminalOutput([&] {
        HWND dialog = MakeDialog();
        ShowWindow(dialog, SW_SHOW);
        HWND edit = GetDlgItem(dialog, IDC_LOG);
        Append(edit, u"Version\t3.55\x1b[2J\a\x9b"
                     "31m...");
        Append(edit, u"End\r\n");
        DestroyWindow(dialog);
    });
    ce_internal::SetFrontEndForTesting(headless.get());
    EXPECT_EQ(out, "== Setup ==\n"
                   "Version 3.55\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBD"
                   "31m...End\n");
}

} // namespace

namespace {

// The terminal's live line at a width: the log's text gives way, the progress bars and their
// percentages stay whole.
TEST(TerminalLiveLineTest, TheTextIsCutAndTheProgressStaysWhole) {
    using ce_internal::TerminalScreen;
    const std::string bar = "[####################] 100.00%";
    struct Case {
        const char* name;
        std::string text;
        std::string status;
        int columns;
        std::string shown;
    } cases[] = {
        {"both fit", "Preparing...", bar, 160, "Preparing...  " + bar},
        {"the text gives way", "Preparing...", bar, 40, "Prepari  " + bar},
        {"one cell of text left", "Preparing...", bar, 34, "P  " + bar},
        {"no room for the text", "Preparing...", bar, 32, "[####################] 100.00%"},
        {"the status keeps its end", "Preparing...", bar, 12, "##] 100.00%"},
        {"a text alone is cut", "Preparing...", "", 8, "Prepari"},
        {"a text of wide characters", "\u00c4\u00d6\u00dc\u00c4\u00d6\u00dc", "[--] 5.00%", 17,
         "\u00c4\u00d6\u00dc\u00c4  [--] 5.00%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TerminalScreen::LiveLine(c.text, c.status, c.columns), c.shown);
    }
}

} // namespace
