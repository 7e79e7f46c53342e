// The launcher's resources: its dialog templates and its icon. They are linked into the
// program and known to the window layer from its start (AddDialogResource, AddIconResource).
#pragma once

#include "ce/window.h"

// The main dialog's two templates; they differ only in the font.
constexpr UINT IDD_SETUP_96DPI = 130; // for a screen of exactly 96 dpi: "Tahoma" 24 points
constexpr UINT IDD_SETUP = 102;       // for any other: "Tahoma" 12 points
constexpr UINT IDI_SETUP = 128;       // the launcher's icon

// The main dialog's controls.
constexpr int IDC_LOG = 1000;       // multi-line read-only edit
constexpr int IDC_PROGRESS = 1001;  // smooth progress bar
constexpr int IDC_PERCENT = 1002;   // percentage label
constexpr int IDC_OK_BUTTON = 1003; // OK push button, hidden at first, over the two above

// The template with that id (IDD_SETUP_96DPI or IDD_SETUP), or null.
const DialogTemplate* SetupDialogTemplate(UINT id);
