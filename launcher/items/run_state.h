// Run-wide state through which items influence later items. Process-wide, starting at
// false, 0 or empty, never reset: a process performs one update run.
#pragma once

#include "ce/types.h"

class CursorList;

extern bool skipBootloader;
extern bool skipBitmap;
extern bool skipBitmap2;
extern bool skipBitmap3;
extern bool skipOs;
extern bool skipBackupOs;
extern bool skipServiceTool;
extern DWORD configurationCode;
extern bool suppressRelaunch;
// Set once the RelaunchItem has registered the relaunch: the rest of the list runs after the
// instrument's reset, in the relaunched process, so this run ends there.
extern bool relaunchRegistered;
// Lists of OsPartItem pointers in construction order; created on the first append.
extern CursorList* osPartList;
extern CursorList* backupOsPartList;
