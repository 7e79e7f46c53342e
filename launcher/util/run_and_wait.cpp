#include "util/run_and_wait.h"

#include "ce/kernel.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"

#include <utility>

namespace {

constexpr int kExitCodeQueries = 5;
constexpr DWORD kExitCodeRetryMs = 10;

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
    // Taken over from the caller's record, which is left null; the process handle is closed
    // first.
    const util::OwnedHandle thread(std::exchange(process.hThread, nullptr));
    const util::OwnedHandle program(std::exchange(process.hProcess, nullptr));
    DWORD code = 0;
    if (WaitForSingleObject(program.Get(), waitLimit) != WAIT_OBJECT_0 ||
        !QueryExitCode(program.Get(), code) ||
        (expected != -1 && static_cast<DWORD>(expected) != code)) {
        return FALSE;
    }
    if (store != nullptr) {
        *store = code;
    }
    return TRUE;
}
