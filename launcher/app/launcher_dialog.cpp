#include "app/launcher_dialog.h"

#include "app/launcher_command_line.h"
#include "app/pc_link.h"
#include "app/pc_protocol.h"
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/window.h"
#include "channels/byte_stream.h"
#include "channels/device_port.h"
#include "channels/event_watcher.h"
#include "channels/serial_link.h"
#include "channels/status_queue.h"
#include "items/run_state.h"
#include "update/package_stager.h"
#include "update/setup_package.h"
#include "util/system_utils.h"
#include "wire/gio.h"
#include "wire/names.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr int kLogId = 1000;
constexpr int kProgressId = 1001;
constexpr int kPercentageId = 1002;
constexpr int kOkButtonId = 1003;
constexpr UINT kTemplate96Dpi = 130;
constexpr UINT kTemplateOther = 102;
constexpr UINT kIconId = 128;
constexpr DWORD kProgressToPcMs = 200;
constexpr DWORD kWorkerEndWaitMs = 10000;
// How long a closing dialog lets its link write the messages still queued for the PC (the
// final state among them); a whole transmit area takes under 2 s at 115200 bit/s.
constexpr DWORD kLinkSendOnCloseMs = 3000;
constexpr UINT kPollMs = 500;

const WCHAR* const kUnexpected = names::kTextUnexpected;

UINT TemplateForScreen() {
    HDC dc = GetDC(nullptr);
    int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return dpi == 96 ? kTemplate96Dpi : kTemplateOther;
}

// An entry of any kind with exactly this name in the folder.
bool EntryExists(const WCHAR* folder, const WCHAR* name) {
    WCHAR path[MAX_PATH];
    return JoinText(path, MAX_PATH, folder, u"\\", name) &&
           GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

LauncherDialog::LauncherDialog(const LauncherCommandLineInfo& info, CWnd* parent)
    : options(info.options), remote(options.remoteMode),
      pc(remote, options.remotePending, serialLink, lineBuffer, [this] {
          CString text;
          log.GetWindowText(text);
          return text;
      }) {
    SetTemplate(TemplateForScreen(), parent);
    if (CWinApp* app = AfxGetApp()) {
        icon = app->LoadIcon(kIconId);
    }
}

LauncherDialog::~LauncherDialog() = default;

void LauncherDialog::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kProgressId, progressBar);
    DDX_Control(dx, kOkButtonId, okButton);
    DDX_Control(dx, kLogId, log);
    DDX_Text(dx, kPercentageId, percentageText);
}

BOOL LauncherDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);

    RECT rect{};
    GetWindowRect(&rect);
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    MoveWindow((GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height);

    progressBar.SetRange(0, 10000);
    ReadOptionFiles();

    // The PC link; without it the launcher works without a PC.
    lineBuffer.reset(new (std::nothrow) ByteRing);
    if (lineBuffer != nullptr && lineBuffer->IsReady()) {
        AttachPcLink(OpenPcPort(options.comPort, remote.UnderControl() ? kPcOpenRetries : 0));
    }

    const WCHAR* queueName = stagingMode ? names::kStagingStatusQueue : names::kStatusQueue;
    const WCHAR* eventName =
        stagingMode ? names::kStagingStatusQueueEvent : names::kStatusQueueEvent;
    bool ok = true;
    if (!options.childMode) {
        statusEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, eventName));
        ok = statusEvent.IsValid();
    }
    if (ok) {
        statusQueue.reset(new (std::nothrow) StatusQueue(queueName));
        ok = statusQueue != nullptr && statusQueue->IsUsable();
    }
    if (ok && !options.childMode) {
        statusWatcher.reset(new (std::nothrow)
                                EventWatcher(statusEvent.Get(), m_hWnd, WM_STATUS_PENDING));
        ok = statusWatcher != nullptr && statusWatcher->IsRunning();
    }
    // The caption reads the launcher's file: before the worker starts, whose staging copies
    // that file and may hold the file system meanwhile. The window has to take the PC's
    // announcement during the copy.
    SetCaptionFromVersion();
    if (ok) {
        ok = StartWorker();
    }
    if (!ok) {
        log.SetWindowText(kUnexpected);
    }

    if (options.childMode) {
        MoveWindow(0, 0, 0, 0);
    }
    percentageText.clear();
    UpdateData(FALSE);
    return TRUE;
}

void LauncherDialog::ReadOptionFiles() {
    WCHAR folder[MAX_PATH];
    if (GetLauncherFolder(folder, MAX_PATH)) {
        if (EntryExists(folder, u"SUCCESSPAUSEOPT")) {
            successPause = TRUE;
        }
        if (EntryExists(folder, u"RESETPAUSEOPT")) {
            resetPauseOption = TRUE;
            successPause = TRUE;
        }
        if (EntryExists(folder, u"NOSKIPOPT")) {
            noSkipOption = TRUE;
        }
        if (EntryExists(folder, u"NOLASTRESETOPT")) {
            options.noRestart = TRUE;
        }
    }
    if (options.lcMode || options.childMode) {
        options.noRestart = TRUE;
    }
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A child runs where its parent started it: staging would overwrite the parent's copy.
    stagingMode = !options.childMode && !MatchPrefix(path, u"\\ROMDisk\\", 9) && !options.noStaging;
}

void LauncherDialog::SetCaptionFromVersion() {
    VS_FIXEDFILEINFO version{};
    if (!GetLauncherVersion(&version)) {
        return;
    }
    int major = static_cast<int>(version.dwProductVersionMS >> 16);
    int minor = static_cast<int>(version.dwProductVersionMS & 0xFFFF);
    WCHAR caption[128];
    if (major != 0 || minor != 0) {
        FormatWide(caption, 128,
                   minor < 10 ? u"Setup Launcher   Version %d.%02d"
                              : u"Setup Launcher   Version %d.%d",
                   major, minor);
    } else {
        FormatWide(caption, 128, u"Test for R&D (Build %d)",
                   static_cast<int>(version.dwProductVersionLS & 0xFFFF));
    }
    SetWindowText(caption);
}

bool LauncherDialog::StartWorker() {
    workerThread.reset(
        AfxBeginThread(WorkerMain, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED));
    if (workerThread == nullptr) {
        return false;
    }
    workerThread->m_bAutoDelete = FALSE;
    workerThread->ResumeThread();
    closeAllowed = FALSE;
    return true;
}

UINT LauncherDialog::WorkerMain(LPVOID parameter) {
    auto* dialog = static_cast<LauncherDialog*>(parameter);
    StatusQueue* queue = dialog->statusQueue.get();
    std::unique_ptr<SetupTask> task;
    PackageStager* stager = nullptr;
    if (dialog->stagingMode) {
        stager = new (std::nothrow) PackageStager(queue);
        task.reset(stager);
    } else {
        task.reset(new (std::nothrow) ExecutablePackage(queue, dialog->options.startStage,
                                                        dialog->resetPauseOption ? 1 : 0,
                                                        dialog->noSkipOption ? 1 : 0));
    }
    if (task != nullptr) {
        // Closed before the task is destroyed.
        const util::OwnedHandle childReset(
            CreateEventW(nullptr, TRUE, FALSE, names::kUseChildResetEvent));
        if (!childReset) {
            queue->PostText(kUnexpected);
        } else {
            ResetEvent(childReset.Get());
            dialog->remote.PublishEvent(CreateEventW(nullptr, TRUE, FALSE, names::kUseRemoteEvent));
            dialog->runResult = task->Run();
            // A child setup program that took the final restart over turns it into a close.
            // So does an update that runs already from the staging folder: its end is its own.
            if (WaitForSingleObject(childReset.Get(), 0) == WAIT_OBJECT_0 ||
                (stager != nullptr && stager->FoundUpdateRunning())) {
                dialog->options.noRestart = TRUE;
            }
        }
    }
    dialog->PostMessage(WM_RUN_FINISHED, 0, 0);
    return 1;
}

LRESULT LauncherDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY: {
        LRESULT result = CDialog::WindowProc(message, wParam, lParam);
        OnDestroy();
        return result;
    }
    case WM_CLOSE:
        CloseRequest(true);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kOkButtonId && HIWORD(wParam) == BN_CLICKED) {
            StartCloseTimer(100);
            return 0;
        }
        if (LOWORD(wParam) == kLogId && HIWORD(wParam) == EN_SETFOCUS) {
            log.SendMessage(EM_SETSEL, static_cast<WPARAM>(-1), 0);
            log.SendMessage(EM_SCROLLCARET, 0, 0);
            return 0;
        }
        break;
    case WM_RUN_FINISHED:
        // The worker's last records are in the queue, but the watcher may not have reported
        // them yet: they are shown now, so that the result and the close come after them.
        // A child leaves its records to the parent, which watches the queue.
        if (statusWatcher != nullptr) {
            TakeStatusRecords();
        }
        finishTimer = SetTimer(kFinishTimer, 1000);
        return 0;
    case WM_STATUS_PENDING:
        TakeStatusRecords();
        return 0;
    case WM_TIMER:
        if (wParam == kFinishTimer) {
            OnFinishTimer();
            return 0;
        }
        if (wParam == kCloseTimer) {
            OnCloseTimer();
            return 0;
        }
        if (wParam == kPollTimer) {
            OnPollTimer();
            return 0;
        }
        break;
    default:
        break;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void LauncherDialog::OnOK() {
    if (!closeAllowed) {
        return;
    }
    if (closeDeferred) {
        StartCloseTimer(100);
        return;
    }
    CDialog::OnOK();
}

void LauncherDialog::OnCancel() {
    if (!closeAllowed) {
        return;
    }
    if (closeDeferred) {
        StartCloseTimer(100);
        return;
    }
    CDialog::OnCancel();
}

void LauncherDialog::CloseRequest(bool fromClose) {
    if (!closeAllowed) {
        return;
    }
    if (closeDeferred) {
        StartCloseTimer(100);
        return;
    }
    if (fromClose) {
        CDialog::WindowProc(WM_CLOSE, 0, 0);
    }
}

void LauncherDialog::StartCloseTimer(UINT elapse) {
    if (closeTimer == 0) {
        closeTimer = SetTimer(kCloseTimer, elapse);
    }
}

void LauncherDialog::AppendLog(LPCWSTR text) {
    if (text == nullptr || *text == 0) {
        return;
    }
    if (stepLineOpen) {
        if (lstrcmpiW(text, u"End\r\n") != 0) {
            WriteToLog(u"End\r\n");
            pc.SendTextToPc(u"End\r\n");
        }
        stepLineOpen = FALSE;
    }
    WriteToLog(text);
    pc.SendTextToPc(text);
    int length = lstrlenW(text);
    if (length > 3 && std::memcmp(text + length - 3, u"...", 3 * sizeof(WCHAR)) == 0) {
        stepLineOpen = TRUE;
    }
}

void LauncherDialog::WriteToLog(LPCWSTR text) {
    long limit = static_cast<long>(log.GetLimitText());
    long room = limit - lstrlenW(text);
    if (room < log.GetWindowTextLength()) {
        // Whole lines go from the top, at most 1024 characters at a time, until the text fits
        // into four fifths of the room left for the new text.
        long keep = room - room / 5;
        while (keep < log.GetWindowTextLength() && log.GetWindowTextLength() > 0) {
            int second = log.LineIndex(1);
            if (second < 1 || second > 1024) {
                second = 1024;
            }
            log.SetSel(0, second);
            log.SendMessage(EM_SCROLLCARET, 0, 0);
            log.ReplaceSel(u"");
        }
    }
    int end = log.GetWindowTextLength();
    log.SetSel(end, -1);
    log.SendMessage(EM_SCROLLCARET, 0, 0);
    log.ReplaceSel(text);
    end = log.GetWindowTextLength();
    log.SetSel(end, -1);
    log.SendMessage(EM_SCROLLCARET, 0, 0);
    log.LineScroll(log.GetLineCount());
}

void LauncherDialog::ShowProgress(int value) {
    if (value != 0) {
        progressBar.SetPos(value);
        WCHAR text[32];
        FormatWide(text, 32, u"%6.2f%%", value * 0.01);
        percentageText = text;
        DWORD now = GetTickCount();
        if (now - lastProgressTick > kProgressToPcMs || value == 10000) {
            pc.SendProgressToPc(value);
            lastProgressTick = now;
        }
    } else {
        progressBar.SetPos(0);
        percentageText.clear();
        pc.SendProgressToPc(0);
        lastProgressTick = GetTickCount();
    }
    UpdateData(FALSE);
}

void LauncherDialog::TakeStatusRecords() {
    StatusRecord record{};
    while (statusQueue != nullptr && statusQueue->TakeRecord(record)) {
        if (record.kind == kStatusText) {
            record.text[kStatusTextChars] = 0; // a record from elsewhere may lack its end
            AppendLog(record.text);
            progressBar.SetPos(0);
            percentageText.clear();
            pc.SendProgressToPc(0);
            lastProgressTick = GetTickCount();
            UpdateData(FALSE);
        } else if (record.kind == kStatusProgress) {
            ShowProgress(record.values[0]);
        }
    }
}

void LauncherDialog::OnFinishTimer() {
    KillTimer(kFinishTimer);
    finishTimer = 0;
    if (runResult) {
        if (!options.childMode && !stagingMode) {
            AppendLog(u"---------------------------------\r\n");
            AppendLog(u"SUCCESS\r\n");
            pc.SendFinalStateToPc(true);
        }
    } else {
        closeAllowed = TRUE;
        if (stepLineOpen) {
            if (!options.childMode) {
                AppendLog(u"ERROR\r\n");
                pc.SendFinalStateToPc(false);
            }
            stepLineOpen = FALSE;
        }
    }
    if (CWnd* percentage = GetDlgItem(kPercentageId)) {
        percentage->ShowWindow(SW_HIDE);
    }
    progressBar.ShowWindow(SW_HIDE);

    // After a hand-over the staging launcher closes without a pause: its copy runs the update.
    // A failed staging waits for the operator like any failed run, and OK restarts the
    // instrument unless the launcher is to close. A child's window has no size: nobody could
    // press its OK button.
    if (stagingMode && runResult) {
        options.noRestart = TRUE;
    }
    if ((runResult && (!successPause || stagingMode)) || options.childMode) {
        StartCloseTimer(options.noRestart ? 100 : 1000);
    } else {
        okButton.ShowWindow(SW_SHOW);
        okButton.SetFocus();
        closeDeferred = TRUE;
        if (!runResult && remote.UnderControl()) {
            StartCloseTimer(1000);
        }
    }

    if (!options.childMode && !options.lcMode && !stagingMode && !remote.UnderControl()) {
        MessageBeep(runResult ? (options.noRestart ? MB_ICONEXCLAMATION : MB_OK) : MB_ICONHAND);
    } else if (!runResult) {
        MessageBeep(MB_ICONHAND);
    }
}

void LauncherDialog::OnCloseTimer() {
    KillTimer(kCloseTimer);
    closeTimer = 0;
    if (options.noRestart) {
        closeAllowed = TRUE;
        closeDeferred = FALSE;
        OnCancel();
        return;
    }
    if (remote.UnderControl()) {
        return; // under PC control the launcher stays open
    }
    if (GioSendValue(IOCTL_GIO_COMMAND,
                     options.serviceRestart ? kGioServiceRestart : kGioRestart)) {
        WaitForRestart();
    }
    runResult = FALSE;
    AppendLog(kUnexpected);
    // The restart is not tried again: the next close request, the OK button's included,
    // closes the dialog. Without this the dialog could not be closed after a run that
    // succeeded without pause, nor after a failed or paused run.
    options.noRestart = TRUE;
    closeDeferred = FALSE;
    closeAllowed = TRUE;
    okButton.ShowWindow(SW_SHOW);
    okButton.SetFocus();
}

void LauncherDialog::OnDestroy() {
    // A worker that has not ended keeps its thread object, the queue it posts to and the
    // remote event: they are let go, not released. So is the queue when the run let a thread
    // go that may still post to it.
    if (workerThread != nullptr &&
        WaitForSingleObject(workerThread->m_hThread, kWorkerEndWaitMs) != WAIT_OBJECT_0) {
        workerThread.release();
        statusQueue.release();
        remote.LetGoEvent();
    } else if (threadLetGo) {
        KeepUntilExit(statusQueue.release());
    }
    workerThread.reset();
    statusWatcher.reset();
    statusEvent.Reset();
    statusQueue.reset();
    for (UINT_PTR* timer : {&finishTimer, &closeTimer, &pollTimer}) {
        if (*timer != 0) {
            KillTimer(*timer);
            *timer = 0;
        }
    }
    // The messages queued last (the result and the final state) reach the PC before the port
    // closes, which drops what is still queued.
    if (serialLink != nullptr) {
        serialLink->WaitUntilSent(kLinkSendOnCloseMs);
    }
    serialLink.reset();
    lineBuffer.reset();
    remote.CloseEvent();
}

std::unique_ptr<PcPort> LauncherDialog::OpenPcPort(BYTE port, int retries) {
    return OpenPcLink(port, kPcBitRate, retries);
}

void LauncherDialog::AttachPcLink(std::unique_ptr<PcPort> link) {
    if (lineBuffer == nullptr) {
        lineBuffer.reset(new (std::nothrow) ByteRing);
    }
    if (lineBuffer == nullptr || !lineBuffer->IsReady()) {
        link.reset();
    }
    serialLink = std::move(link);
    if (serialLink != nullptr && pollTimer == 0) {
        pollTimer = SetTimer(kPollTimer, kPollMs);
    }
}

// Polls never overlap: the next one comes kPollMs after this one has ended.
void LauncherDialog::OnPollTimer() {
    KillTimer(kPollTimer);
    pollTimer = 0;
    // A PC whose end of the line closed (a cable pulled, its program restarted) can come back
    // only on a link opened again; the reopened link hangs up again until the PC is there.
    if (serialLink != nullptr && serialLink->HungUp() && serialLink->Reopen()) {
        pc.LinkReopened();
    }
    pc.PollPc();
    if (serialLink != nullptr) {
        pollTimer = SetTimer(kPollTimer, kPollMs);
    }
}
