#include "app/launcher_app.h"

#include "app/launcher_command_line.h"
#include "app/launcher_dialog.h"
#include "ce/kernel.h"
#include "channels/device_port.h"
#include "util/system_utils.h"
#include "wire/gio.h"

LauncherApp::LauncherApp() : CWinApp(u"Setup") {}
LauncherApp::~LauncherApp() = default;

BOOL LauncherApp::InitInstance() {
    LauncherCommandLineInfo info;
    ParseCommandLine(info);

    const WCHAR* wrongPlatform = u"'Setup' is not a valid application on this platform.";
    if (!IsCeVersionAtLeast(7) || !PlatformIdStartsWith("HERON", 5)) {
        AfxMessageBox(wrongPlatform, MB_ICONHAND | MB_OK);
        return FALSE;
    }

    // The start-up word is read on every start that passed the platform check.
    DWORD startupWord = 0;
    bool confirmSkipBit =
        GioQuery(IOCTL_GIO_STARTUP_STATUS, &startupWord, sizeof(startupWord), nullptr) &&
        (startupWord & kGioStartupSkipConfirm) != 0;

    bool askOperator = !(info.options.noConfirm || confirmSkipBit || info.options.startStage != 0);
    if (askOperator && MessageBoxW(nullptr, u"Do you update all software?", u"Confirm",
                                   MB_YESNO | MB_ICONEXCLAMATION) != IDYES) {
        return FALSE;
    }

    LauncherDialog dialog(info, nullptr);
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}
