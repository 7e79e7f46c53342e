// The application framework of the instrument, as far as the launcher uses it: the
// application object with InitInstance, the command-line object and its parser, the
// framework's message box, windows and modal dialogs with data exchange, the edit, progress
// bar and button controls, and worker threads.
#pragma once

#include "ce/sync.h"
#include "ce/types.h"
#include "ce/window.h"

#include <string>

class CCommandLineInfo {
  public:
    CCommandLineInfo();
    virtual ~CCommandLineInfo();
    // Called once per parameter. The framework strips one leading "/" or "-" and passes
    // isFlag = true for such parameters.
    virtual void ParseParam(LPCWSTR param, BOOL isFlag, BOOL isLast);

    // What the base class records of the standard parameters.
    std::u16string fileName;
    BOOL showSplash = TRUE;
    BOOL runEmbedded = FALSE;
    BOOL runAutomated = FALSE;
};

// Splits a command line into parameters the way the framework does (blanks separate
// parameters; double quotes group blanks into one parameter and are removed; a backslash
// before a quote makes it a literal quote) and feeds them to info.ParseParam in order.
void ParseCommandLineInto(LPCWSTR commandLine, CCommandLineInfo& info);

class CWnd;

class CWinApp {
  public:
    explicit CWinApp(LPCWSTR appName = nullptr);
    virtual ~CWinApp();
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    // Parses the program's own command line (GetCommandLineW) into info.
    void ParseCommandLine(CCommandLineInfo& info);
    // The program's icon resource `id`, or null.
    HICON LoadIcon(UINT id) const;

    CWnd* m_pMainWnd = nullptr; // the program's main window while it has one
    LPCWSTR m_pszAppName = nullptr;
};

// The single application object of the program, or null.
CWinApp* AfxGetApp();

// The framework's message box: owned by the main window, captioned with the application name.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);

// ---- Windows and dialogs ----

// The framework's text type.
using CString = std::u16string;

class CDataExchange;

// A window of the windowing system seen from C++. Objects that a dialog binds to its controls
// (DDX_Control) stay attached until the window goes; GetDlgItem gives such an object, or one
// the framework keeps until the dialog goes.
class CWnd {
  public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }
    static CWnd* FromHandle(HWND window);

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    CWnd* SetFocus();
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
    void GetWindowRect(LPRECT rect) const;
    void GetClientRect(LPRECT rect) const;
    void SetWindowText(LPCWSTR text);
    int GetWindowText(LPWSTR buffer, int size) const;
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;
    // Returns the icon set before.
    HICON SetIcon(HICON icon, BOOL bigIcon);
    // Centres the window on the screen, keeping its size.
    void CenterWindow();
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
    BOOL KillTimer(UINT_PTR id);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL DestroyWindow();

    // Moves data between the controls and the members bound in DoDataExchange: true saves
    // from the controls into the members, false loads the controls from the members.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* dx);

    // Every message of a window created by the framework comes here first; what an override
    // does not handle goes to the base class.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The window's default handling (the dialog manager's for dialogs).
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
};

// A modal dialog built from the program's dialog template.
class CDialog : public CWnd {
  public:
    CDialog();
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;
    // The template to use when the dialog was constructed without one.
    void SetTemplate(UINT templateId, CWnd* parent = nullptr);

    // Creates the dialog and its controls, calls OnInitDialog, shows it and handles messages
    // until EndDialog; then destroys the window and returns the result, or -1 when the dialog
    // could not be created.
    virtual INT_PTR DoModal();
    // Default: loads the controls from the members (UpdateData(FALSE)); true lets the
    // framework give the focus to the first tab-stop control.
    virtual BOOL OnInitDialog();
    // Defaults: OK saves the controls into the members and ends with IDOK; cancel ends with
    // IDCANCEL.
    virtual void OnOK();
    virtual void OnCancel();
    void EndDialog(int result);

    // WM_INITDIALOG calls OnInitDialog; WM_COMMAND IDOK and IDCANCEL call OnOK and OnCancel.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    UINT m_nIDHelp = 0;

  protected:
    UINT m_nIDTemplate = 0;
    CWnd* m_pParentWnd = nullptr;
};

class CEdit : public CWnd {
  public:
    // Selects characters start to end (end -1: to the end; start -1: no selection) and scrolls
    // the caret into view unless noScroll.
    void SetSel(int start, int end, BOOL noScroll = FALSE);
    void GetSel(int& start, int& end) const;
    // Replaces the selection, within the text limit.
    void ReplaceSel(LPCWSTR text, BOOL canUndo = FALSE);
    // Index of the first character of a line (-1: the caret's line); -1 past the last line.
    int LineIndex(int line = -1) const;
    int LineFromChar(int index = -1) const;
    int LineLength(int index = -1) const;
    int GetLineCount() const;
    int GetFirstVisibleLine() const;
    void LineScroll(int lines, int chars = 0);
    UINT GetLimitText() const;
    void SetLimitText(UINT limit);
    BOOL SetReadOnly(BOOL readOnly = TRUE);
};

class CProgressCtrl : public CWnd {
  public:
    void SetRange(short lower, short upper);
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    // Returns the position before.
    int SetPos(int position);
    int GetPos() const;
    int OffsetPos(int offset);
    int SetStep(int step);
    int StepIt();
};

class CButton : public CWnd {};
class CStatic : public CWnd {};

// What DoDataExchange is given.
class CDataExchange {
  public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate);
    // The control `id` of the dialog, or null.
    HWND PrepareCtrl(int id) const;

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Binds `control` to the dialog's control `id` (once; later calls do nothing).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Exchanges `value` with the text of the dialog's control `id`.
void DDX_Text(CDataExchange* dx, int id, CString& value);

// ---- Worker threads ----

constexpr int THREAD_PRIORITY_NORMAL = 0;
using AFX_THREADPROC = UINT (*)(LPVOID parameter);

// A thread started by AfxBeginThread. With m_bAutoDelete (the default) the object deletes
// itself when the thread ends; otherwise its owner deletes it, which closes m_hThread.
class CWinThread {
  public:
    CWinThread(AFX_THREADPROC proc, LPVOID parameter);
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    BOOL CreateThread(DWORD flags = 0, UINT stackSize = 0,
                      LPSECURITY_ATTRIBUTES security = nullptr);
    DWORD ResumeThread();
    BOOL SetThreadPriority(int priority);
    int GetThreadPriority() const { return priority_; }

    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;
    AFX_THREADPROC m_pfnThreadProc;
    LPVOID m_pThreadParams;

  private:
    static DWORD Start(LPVOID self);
    int priority_ = THREAD_PRIORITY_NORMAL;
};

// Starts proc(parameter) on a new thread (held back with CREATE_SUSPENDED until ResumeThread);
// null on failure.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID parameter,
                           int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD flags = 0, LPSECURITY_ATTRIBUTES security = nullptr);
