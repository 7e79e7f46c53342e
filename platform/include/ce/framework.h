// The application framework of the instrument, as far as the launcher uses it: the
// application object with InitInstance, the command-line object and its parser, and the
// framework's message box.
#pragma once

#include "ce/types.h"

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

class CWinApp {
  public:
    explicit CWinApp(LPCWSTR appName = nullptr);
    virtual ~CWinApp();
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    // Parses the program's own command line (GetCommandLineW) into info.
    void ParseCommandLine(CCommandLineInfo& info);

    void* m_pMainWnd = nullptr;
    LPCWSTR m_pszAppName = nullptr;
};

// The single application object of the program, or null.
CWinApp* AfxGetApp();

// The framework's message box: owned by the main window, captioned with the application name.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);
