#include "app/launcher_command_line.h"

#include "ce/kernel.h"
#include "util/system_utils.h"

LauncherCommandLineInfo::LauncherCommandLineInfo() = default;
LauncherCommandLineInfo::~LauncherCommandLineInfo() = default;

void LauncherCommandLineInfo::ParseParam(LPCWSTR param, BOOL isFlag, BOOL isLast) {
    if (isFlag && param != nullptr) {
        int length = lstrlenW(param);
        BYTE value = 0;
        if (lstrcmpiW(param, u"LC") == 0) {
            options.lcMode = TRUE;
        } else if (length >= 2 && (param[0] == u'L' || param[0] == u'l')) {
            // L<n>: a malformed number leaves the stage as it was.
            if (ParseByteValue(param + 1, &value)) {
                options.startStage = value;
            }
        } else if (lstrcmpiW(param, u"DEBUG") == 0) {
            options.debugMode = TRUE;
        } else if (lstrcmpiW(param, u"NOCONFIRM") == 0) {
            options.noConfirm = TRUE;
        } else if (lstrcmpiW(param, u"NR") == 0) {
            options.noRestart = TRUE;
        } else if (lstrcmpiW(param, u"SVCS") == 0) {
            options.serviceRestart = TRUE;
        } else if (lstrcmpiW(param, u"FPR") == 0) {
            options.fprMode = TRUE;
        } else if (lstrcmpiW(param, u"CHILD") == 0) {
            options.childMode = TRUE;
        } else if (lstrcmpiW(param, u"RM") == 0) {
            options.remoteMode = TRUE;
        } else if (lstrcmpiW(param, u"RM2") == 0) {
            options.remoteMode = TRUE;
            options.remotePending = TRUE;
        } else if (lstrcmpiW(param, u"NCP") == 0) {
            options.noStaging = TRUE;
        } else if (length >= 4 && _wcsnicmp(param, u"COM", 3) == 0) {
            if (ParseByteValue(param + 3, &value)) {
                options.comPort = value;
            }
        }
    }
    CCommandLineInfo::ParseParam(param, isFlag, isLast);
}
