#include "package/payload_helpers.h"

#include "ce/kernel.h"
#include "ce/shell.h"
#include "package/cache_copy_buffer.h"
#include "package/unpacker_contract.h"
#include "util/owned_handle.h"
#include "util/run_and_wait.h"
#include "util/system_utils.h"
#include "wire/names.h"

#include <memory>
#include <new>

namespace {

constexpr DWORD kCopyChunk = 262144;
constexpr std::size_t kArgumentCapacity = 1024;
constexpr LPCWSTR kPlainPayloadPath = names::kPlainPayloadFile;
constexpr FILEOP_FLAGS kSilentDelete = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR;

// Flushes the folder that holds path, so that path's name in it is on the disk: the files
// later put in a folder the launcher made must outlast a power cut with it. A folder that
// cannot be flushed leaves the name as durable as the volume makes it.
void FlushParentFolder(LPCWSTR path) {
    const int length = lstrlenW(path);
    int cut = length;
    while (cut > 0 && path[cut - 1] != u'\\') {
        --cut;
    }
    WCHAR parent[MAX_PATH];
    if (cut >= static_cast<int>(MAX_PATH)) {
        return;
    }
    const int end = cut > 1 ? cut - 1 : cut; // "\\" for a folder at the root
    for (int k = 0; k < end; ++k) {
        parent[k] = path[k];
    }
    parent[end] = 0;
    HANDLE folder = CreateFileW(parent, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(folder);
        CloseHandle(folder);
    }
}

// A folder is there afterwards, made now or before; one made now has its name on the disk.
bool MakeFolder(LPCWSTR path) {
    if (CreateDirectoryW(path, nullptr)) {
        FlushParentFolder(path);
        return true;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

BOOL ExtractPayload(const PayloadRecord& payload, LPCWSTR workFolder, LPCWSTR payloadFile) {
    if (!CreateFolderPath(workFolder)) {
        return FALSE;
    }
    const util::OwnedFile output(CreateFileW(payloadFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (output.Get() == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    // The package file is positioned by a signed 32-bit distance.
    if (!util::FileHandleTraits::IsValid(payload.packageFile) ||
        payload.payloadOffset > 0x7FFFFFFFu ||
        SetFilePointer(payload.packageFile, static_cast<LONG>(payload.payloadOffset), nullptr,
                       FILE_BEGIN) != payload.payloadOffset) {
        return FALSE;
    }
    CacheCopyBuffer buffer;
    if (!buffer.Allocate(kCopyChunk, payload.payloadOffset)) {
        return FALSE;
    }
    for (DWORD remaining = payload.payloadLength; remaining > 0;) {
        const DWORD chunk = remaining < kCopyChunk ? remaining : kCopyChunk;
        DWORD got = 0;
        DWORD written = 0;
        if (!ReadFile(payload.packageFile, buffer.get(), chunk, &got, nullptr) || got != chunk ||
            !WriteFile(output.Get(), buffer.get(), chunk, &written, nullptr) || written != chunk) {
            return FALSE;
        }
        remaining -= chunk;
    }
    return TRUE;
}

BOOL RunUnpacker(DWORD waitLimit) {
    WCHAR arguments[kArgumentCapacity];
    if (!FormUnpackerCommandLine(arguments, kArgumentCapacity)) {
        return FALSE;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(kUnpackerProgramPath, arguments, nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, nullptr, &process)) {
        return FALSE;
    }
    return RunAndWait(process, waitLimit, 0, nullptr);
}

BOOL MovePayloadFile(LPCWSTR targetPath) {
    DeleteFileW(targetPath);
    return MoveFileW(kPlainPayloadPath, targetPath);
}

BOOL CreateFolderPath(LPCWSTR path) {
    if (path == nullptr) {
        return FALSE;
    }
    const int length = lstrlenW(path);
    if (length >= static_cast<int>(MAX_PATH)) {
        return FALSE;
    }
    WCHAR part[MAX_PATH];
    for (int i = 0; i < length; ++i) {
        if (path[i] != u'\\') {
            continue;
        }
        // The empty part before a leading backslash is the root, which always exists.
        if (i == 0) {
            continue;
        }
        for (int k = 0; k < i; ++k) {
            part[k] = path[k];
        }
        part[i] = 0;
        if (!MakeFolder(part)) {
            return FALSE;
        }
    }
    return MakeFolder(path);
}

BOOL RemoveFolderTree(LPCWSTR path) {
    if (path == nullptr || lstrlenW(path) > 256) {
        return FALSE;
    }
    // The pattern "path\*" as a list of one name, ended by a second terminator.
    WCHAR pattern[MAX_PATH + 1] = {};
    if (!JoinText(pattern, MAX_PATH, path, u"\\*")) {
        return FALSE;
    }
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = pattern;
    operation.fFlags = kSilentDelete;
    if (SHFileOperationW(&operation) != 0) {
        return FALSE;
    }
    if (!RemoveDirectoryW(path)) {
        const DWORD error = GetLastError();
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND;
    }
    return TRUE;
}
