#include "items/run_and_wait.h"

#include "ce/kernel.h"
#include "items/item_model.h"
#include "items/update_item.h"
#include "package/payload_helpers.h"
#include "util/system_utils.h"

namespace {

constexpr int kExitCodeQueries = 5;
constexpr DWORD kExitCodeRetryMs = 10;

void CloseProcessHandles(PROCESS_INFORMATION& process) {
    if (process.hProcess != nullptr) {
        CloseHandle(process.hProcess);
        process.hProcess = nullptr;
    }
    if (process.hThread != nullptr) {
        CloseHandle(process.hThread);
        process.hThread = nullptr;
    }
}

// The exit code of an ended program. A process can be signalled a moment before its code is
// known, so a code of STILL_ACTIVE is asked again a few times.
bool QueryExitCode(HANDLE process, DWORD& code) {
    for (int query = 1; query <= kExitCodeQueries; ++query) {
        if (!GetExitCodeProcess(process, &code)) {
            return false;
        }
        if (code != STILL_ACTIVE) {
            return true;
        }
        if (query < kExitCodeQueries) {
            WaitMilliseconds(kExitCodeRetryMs);
        }
    }
    return false;
}

} // namespace

BOOL RunAndWait(UpdateItem& item, PROCESS_INFORMATION& process, LONG expected, DWORD* store) {
    BOOL result = FALSE;
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(item.waitLimit)) ==
            WAIT_OBJECT_0 &&
        QueryExitCode(process.hProcess, code) &&
        (expected == -1 || static_cast<DWORD>(expected) == code)) {
        if (store != nullptr) {
            *store = code;
        }
        result = TRUE;
    }
    CloseProcessHandles(process);
    return result;
}

BOOL UnpackPayload(UpdateItem& item) {
    return UnpackPayload(item, ScratchFolder::Remove);
}

BOOL UnpackPayload(UpdateItem& item, ScratchFolder scratch) {
    // Shared skips the clearing, because files of the image item being written lie in the folder;
    // the other modes clear it first, and a failed clearing stops before extraction.
    if ((scratch != ScratchFolder::Shared && !RemoveFolderTree(item_paths::kScratchFolder)) ||
        !CreateFolderPath(item_paths::kScratchFolder)) {
        return FALSE;
    }
    BOOL result = ExtractPayload(item) && RunUnpacker(item);
    // The packed file goes after success and failure alike, also in Shared mode, where the folder
    // itself stays.
    DeleteFileW(item_paths::kPackedPayloadFile);
    // Keep holds the folder only after success; a failed unpacking leaves no program to run from
    // it.
    if (scratch == ScratchFolder::Remove || (!result && scratch == ScratchFolder::Keep)) {
        RemoveFolderTree(item_paths::kScratchFolder); // outcome ignored: the result stands
    }
    return result;
}
