// The instrument's shell file operation. Only deletion is provided: the launcher uses it to
// empty a folder tree silently.
#pragma once

#include "ce/types.h"

constexpr UINT FO_MOVE = 0x1;
constexpr UINT FO_COPY = 0x2;
constexpr UINT FO_DELETE = 0x3;
constexpr UINT FO_RENAME = 0x4;

using FILEOP_FLAGS = WORD;
constexpr FILEOP_FLAGS FOF_SILENT = 0x0004;
constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x0010;
constexpr FILEOP_FLAGS FOF_ALLOWUNDO = 0x0040;
constexpr FILEOP_FLAGS FOF_NOCONFIRMMKDIR = 0x0200;
constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom; // names, each terminated, the list ended by an empty name
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;

// FO_DELETE: deletes every file and folder (with its contents) that the names in pFrom give;
// the last component of a name may hold the wildcards * and ?. A name that matches nothing is
// not an error. No confirmation is ever asked, so FOF_NOCONFIRMATION must be given; other
// operations and FOF_ALLOWUNDO are refused with ERROR_INVALID_PARAMETER.
// Returns 0 when everything named was deleted, otherwise the error code of the first failure
// (deletion stops there).
int SHFileOperationW(LPSHFILEOPSTRUCTW operation);
