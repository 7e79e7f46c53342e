// The shell's file operation, deletion only. It works through the platform's own file calls, so
// the instrument's path rules apply and a running program's file stays where it is.
#include "ce/shell.h"

#include "ce/kernel.h"

#include <string>
#include <vector>

namespace {

constexpr FILEOP_FLAGS kAcceptedFlags =
    FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

int LastErrorOrFailure() {
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

// Without confirmation, read-only entries are deleted like any other.
void ClearReadOnly(const std::u16string& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// Deletes what one name (wildcards allowed in its last component) matches; 0 or an error code.
int DeleteMatches(const std::u16string& pattern) {
    std::size_t split = pattern.size();
    while (split > 0 && !IsSeparator(pattern[split - 1])) {
        --split;
    }
    const std::u16string folder = pattern.substr(0, split);

    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_NO_MORE_FILES) {
            return 0; // nothing to delete
        }
        return LastErrorOrFailure();
    }
    std::vector<WIN32_FIND_DATAW> found;
    do {
        found.push_back(data);
    } while (FindNextFileW(find, &data));
    FindClose(find);

    for (const WIN32_FIND_DATAW& entry : found) {
        const std::u16string path = folder + entry.cFileName;
        ClearReadOnly(path, entry.dwFileAttributes);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (int error = DeleteMatches(path + u"\\*"); error != 0) {
                return error;
            }
            if (!RemoveDirectoryW(path.c_str())) {
                return LastErrorOrFailure();
            }
        } else if (!DeleteFileW(path.c_str())) {
            return LastErrorOrFailure();
        }
    }
    return 0;
}

} // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW operation) {
    if (operation == nullptr || operation->pFrom == nullptr || operation->wFunc != FO_DELETE ||
        (operation->fFlags & ~kAcceptedFlags) != 0 ||
        (operation->fFlags & FOF_NOCONFIRMATION) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    operation->fAnyOperationsAborted = FALSE;
    for (LPCWSTR name = operation->pFrom; *name != 0;) {
        std::u16string pattern(name);
        name += pattern.size() + 1;
        if (int error = DeleteMatches(pattern); error != 0) {
            SetLastError(static_cast<DWORD>(error));
            return error;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return 0;
}
