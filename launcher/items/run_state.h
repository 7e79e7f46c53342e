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
// Set when a thread that works on the run's objects was let go because what it waited for did
// not answer (a firmware driver, an unpacker): the items, the part lists, the package file and
// the status queue then stay until the process ends, as the thread may still use them.
extern bool threadLetGo;
// Holds an object that a let-go thread may still use, reachable until the process ends.
void KeepUntilExit(const void* object);
// Lists of OsPartItem pointers in construction order; created on the first append.
extern CursorList* osPartList;
extern CursorList* backupOsPartList;
