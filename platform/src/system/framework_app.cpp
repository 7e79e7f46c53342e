#include "ce/framework.h"
#include "ce/kernel.h"
#include "core/runtime.h"

namespace {
CWinApp* theApp = nullptr;
}

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName) {
    theApp = this;
}
CWinApp::~CWinApp() {
    if (theApp == this) {
        theApp = nullptr;
    }
}
BOOL CWinApp::InitInstance() {
    return TRUE;
}
int CWinApp::ExitInstance() {
    return 0;
}
void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
    ParseCommandLineInto(GetCommandLineW(), info);
}

CWinApp* AfxGetApp() {
    return theApp;
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT helpId) {
    (void)helpId;
    CWinApp* app = AfxGetApp();
    LPCWSTR caption = app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : u"Error";
    HWND owner =
        app != nullptr && app->m_pMainWnd != nullptr ? app->m_pMainWnd->GetSafeHwnd() : nullptr;
    return MessageBoxW(owner, text, caption, type);
}
