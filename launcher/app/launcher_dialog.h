// The launcher's only window: the log, the progress bar with its percentage, and the OK button.
// It sets up the status channel and the worker that runs the update, shows every status
// record, and ends the launcher by closing or by asking the instrument to restart.
#pragma once

#include "app/launcher_options.h"
#include "app/pc_protocol.h"
#include "ce/framework.h"
#include "util/owned_handle.h"

#include <memory>

class EventWatcher;
class LauncherCommandLineInfo;
class ByteRing;
class PcPort;
class StatusQueue;

// Posted by the worker when its task has ended, and by the watcher when records wait.
constexpr UINT WM_RUN_FINISHED = WM_USER + 256;
constexpr UINT WM_STATUS_PENDING = WM_USER + 257;

class LauncherDialog : public CDialog {
  public:
    LauncherDialog(const LauncherCommandLineInfo& info, CWnd* parent);
    ~LauncherDialog() override;

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void DoDataExchange(CDataExchange* dx) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Appends a text to the log (closing an open step line with "End") and sends it to the PC.
    void AppendLog(LPCWSTR text);
    // Shows a progress value (0 to 10000) and sends it to the PC at most every 200 ms.
    void ShowProgress(int value);

    // The worker thread's function; the parameter is the dialog.
    static UINT WorkerMain(LPVOID dialog);

    // Takes the PC link (owned from now on; null: none) and starts polling it; makes the line
    // buffer if there is none yet. OnInitDialog does this with the link it opened.
    void AttachPcLink(std::unique_ptr<PcPort> link);

    // Read by tests and the PC protocol.
    bool CloseAllowed() const { return closeAllowed != 0; }
    bool RunResult() const { return runResult != 0; }

  protected:
    // The PC link on the launcher's port, kept when open (retries: further tries of the open).
    virtual std::unique_ptr<PcPort> OpenPcPort(BYTE port, int retries);

  private:
    static constexpr UINT_PTR kFinishTimer = 1;
    static constexpr UINT_PTR kCloseTimer = 2;
    static constexpr UINT_PTR kPollTimer = 3;

    void ReadOptionFiles();
    void SetCaptionFromVersion();
    void TakeStatusRecords();
    void OnFinishTimer();
    void OnCloseTimer();
    void CloseRequest(bool fromClose);
    void StartCloseTimer(UINT elapse);
    void OnDestroy();
    void WriteToLog(LPCWSTR text);
    void OnPollTimer();
    bool StartWorker();

    CProgressCtrl progressBar;
    CButton okButton;
    CEdit log;
    CString percentageText;
    HICON icon = nullptr;
    BOOL closeAllowed = TRUE;
    BOOL runResult = FALSE;
    BOOL stepLineOpen = FALSE;
    UINT_PTR finishTimer = 0;
    UINT_PTR closeTimer = 0;
    LauncherOptions options; // remoteMode as the command line gave it: `remote` has the mode
    BOOL successPause = FALSE;
    BOOL resetPauseOption = FALSE;
    BOOL noSkipOption = FALSE;
    BOOL closeDeferred = FALSE;
    BOOL stagingMode = FALSE;
    UINT_PTR pollTimer = 0;
    DWORD lastProgressTick = 0;

    // What the dialog owns goes from the last member to the first, as OnDestroy releases it:
    // the worker ends before the queue it posts to and the remote event it makes, and the
    // watcher goes before the event it watches. OnDestroy lets go of what a worker that has
    // not ended still uses.
    // Shared with the worker: the PC may take control while the worker makes the remote event.
    RemoteControl remote;
    std::unique_ptr<ByteRing> lineBuffer; // assembles the PC's messages
    // The PC link; null when the port did not open, and then nothing goes to a PC.
    std::unique_ptr<PcPort> serialLink;
    std::unique_ptr<StatusQueue> statusQueue;
    util::OwnedHandle statusEvent;
    std::unique_ptr<EventWatcher> statusWatcher;
    std::unique_ptr<CWinThread> workerThread;
    // Works on the fields above and owns nothing.
    PcProtocol pc;
};
