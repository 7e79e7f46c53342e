#include "util/run_and_wait.h"

#include "ce/kernel.h"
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

BOOL RunAndWait(PROCESS_INFORMATION& process, DWORD waitLimit, LONG expected, DWORD* store) {
    BOOL result = FALSE;
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, waitLimit) == WAIT_OBJECT_0 &&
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
