// The launcher's command-line object: the options behind "/" or "-".
#pragma once

#include "ce/framework.h"
#include "ce/types.h"

class LauncherCommandLineInfo : public CCommandLineInfo {
  public:
    LauncherCommandLineInfo();
    ~LauncherCommandLineInfo() override;

    // Handles the launcher's own options (isFlag true) and always passes the parameter on to
    // the base class.
    void ParseParam(LPCWSTR param, BOOL isFlag, BOOL isLast) override;

    DWORD startStage = 0;        // L<n>: stage at which the run starts (0 to 255)
    BOOL debugMode = FALSE;      // DEBUG
    BOOL noConfirm = FALSE;      // NOCONFIRM: no "Do you update all software?"
    BOOL noRestart = FALSE;      // NR: close instead of restarting the instrument
    BOOL serviceRestart = FALSE; // SVCS: restart command carries 2
    BOOL fprMode = FALSE;        // FPR
    BOOL lcMode = FALSE;         // LC: close at the end, no beep on success
    BOOL childMode = FALSE;      // CHILD: runs under a parent launcher
    BOOL remoteMode = FALSE;     // RM, RM2: PC link
    BOOL remotePending = FALSE;  // RM2: silent until the PC announces itself
    BOOL noStaging = FALSE;      // NCP: run where started
    BYTE comPort = 1;            // COM<n>: port of the PC link
};
