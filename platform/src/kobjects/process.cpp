// Programs of the instrument. The instrument starts every program itself (it is their parent
// and supervisor); a program asks it to over the control connection. No shell is involved:
// the command line reaches the new program exactly as given.
#include "ce/kernel.h"
#include "core/connection.h"
#include "core/handles.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "kobjects/process_object.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

BOOL CreateProcessW(LPCWSTR module, LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                    LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles, DWORD flags,
                    LPVOID environment, LPCWSTR currentFolder, LPSTARTUPINFOW startup,
                    LPPROCESS_INFORMATION info) {
    using namespace ce_internal;
    (void)processSecurity;
    (void)threadSecurity;
    (void)startup;
    // The instrument's system supports neither inherited handles, nor environments, nor
    // current folders; the launcher never asks for them.
    if (module == nullptr || *module == 0 || inheritHandles || environment != nullptr ||
        currentFolder != nullptr || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    using instrument::request::Spawn;
    instrument::Json request = {
        {instrument::request::kOp, Spawn::kName},
        {Spawn::kModule, ToUtf8(module)},
        {Spawn::kCommandLine, commandLine == nullptr ? "" : ToUtf8(commandLine)},
        {Spawn::kOwner, static_cast<int>(getpid())}};
    instrument::Json reply;
    if (!CallInstrument(request, reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    if (!reply.value(instrument::request::kOk, false)) {
        SetLastError(reply.value(instrument::request::kError, ERROR_GEN_FAILURE));
        return FALSE;
    }
    int pid = reply.value(Spawn::kPid, 0);
    HANDLE process = OpenProcessHandle(pid);
    if (process == nullptr) {
        return FALSE;
    }
    HANDLE thread = OpenProcessHandle(pid);
    if (info != nullptr) {
        info->hProcess = process;
        info->hThread = thread;
        info->dwProcessId = static_cast<DWORD>(pid);
        info->dwThreadId = static_cast<DWORD>(pid);
    } else {
        CloseHandle(process);
        if (thread != nullptr) {
            CloseHandle(thread);
        }
    }
    SetLastError(0);
    return TRUE;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (module != nullptr || buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string& path = ce_internal::ModulePath();
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.data(), (size - 1) * sizeof(char16_t));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
    buffer[path.size()] = 0;
    SetLastError(0);
    return static_cast<DWORD>(path.size());
}

LPWSTR GetCommandLineW() {
    // The platform hands out a pointer to the process's own copy.
    static std::u16string* copy = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { copy = new std::u16string(ce_internal::CommandLine()); });
    return copy->data();
}

void ExitProcess(UINT exitCode) {
    ce_internal::ReportExitCode(exitCode);
    std::exit(static_cast<int>(exitCode));
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    int pid = ce_internal::ProcessIdOfHandle(process);
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    instrument::Json reply;
    using instrument::request::Terminate;
    if (!ce_internal::CallInstrument({{instrument::request::kOp, Terminate::kName},
                                      {Terminate::kPid, pid},
                                      {Terminate::kExitCode, static_cast<std::uint32_t>(exitCode)}},
                                     reply)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    if (!reply.value(instrument::request::kOk, false)) {
        SetLastError(reply.value(instrument::request::kError, ERROR_INVALID_HANDLE));
        return FALSE;
    }
    return TRUE;
}
