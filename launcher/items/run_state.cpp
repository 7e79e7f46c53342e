#include "items/run_state.h"

bool skipBootloader = false;
bool skipBitmap = false;
bool skipBitmap2 = false;
bool skipBitmap3 = false;
bool skipOs = false;
bool skipBackupOs = false;
bool skipServiceTool = false;
DWORD configurationCode = 0;
bool suppressRelaunch = false;
bool relaunchRegistered = false;
bool threadLetGo = false;
CursorList* osPartList = nullptr;
CursorList* backupOsPartList = nullptr;

// A few objects at the most: the item list, a disk source, the status queue.
const void* keptUntilExit[8] = {};

void KeepUntilExit(const void* object) {
    for (const void*& slot : keptUntilExit) {
        if (slot == nullptr) {
            slot = object;
            return;
        }
    }
}
