// The launcher's options from its command line: filled by the command-line parser and held by
// the dialog for the whole run.
#pragma once

#include "ce/types.h"

struct LauncherOptions {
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

    bool operator==(const LauncherOptions&) const = default;
};
