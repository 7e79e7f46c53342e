// Operating-system services of the instrument, implemented on Linux by the platform layer.
// Every call sets the calling thread's last error the way the instrument's system does.
#pragma once

#include "ce/types.h"

// ---- Last error and messages ----
DWORD GetLastError();
void SetLastError(DWORD error);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

// ---- Handles ----
BOOL CloseHandle(HANDLE handle);

// ---- Files and folders (CE paths: "\\ROMDisk\\Temp\\x.bin") ----
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR name);
BOOL DeleteFileW(LPCWSTR name);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
// File copy with progress: the routine is called after each copied chunk and answers
// PROGRESS_CONTINUE, PROGRESS_CANCEL or PROGRESS_STOP (both end the copy, leaving no target;
// ERROR_REQUEST_ABORTED) or PROGRESS_QUIET (no further calls).
using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER totalSize, LARGE_INTEGER transferred,
                                     LARGE_INTEGER streamSize, LARGE_INTEGER streamTransferred,
                                     DWORD streamNumber, DWORD reason, HANDLE source,
                                     HANDLE destination, LPVOID data);
constexpr DWORD PROGRESS_CONTINUE = 0;
constexpr DWORD PROGRESS_CANCEL = 1;
constexpr DWORD PROGRESS_STOP = 2;
constexpr DWORD PROGRESS_QUIET = 3;
constexpr DWORD CALLBACK_CHUNK_FINISHED = 0;
constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x1;
BOOL CopyFileExW(LPCWSTR from, LPCWSTR to, LPPROGRESS_ROUTINE progress, LPVOID data, BOOL* cancel,
                 DWORD flags);
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

// ---- Devices (stream drivers, "GIO1:") ----
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, void* overlapped);

// ---- Processes ----
BOOL CreateProcessW(LPCWSTR module, LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                    LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles, DWORD flags,
                    LPVOID environment, LPCWSTR currentFolder, LPSTARTUPINFOW startup,
                    LPPROCESS_INFORMATION info);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetCurrentProcessId();
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
LPWSTR GetCommandLineW();
[[noreturn]] void ExitProcess(UINT exitCode);

// ---- Waits ----
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ---- Time ----
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

// ---- System information ----
BOOL GetVersionExW(OSVERSIONINFOW* info);
BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned);
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();
UINT GetACP();
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out,
                        int outSize, LPCSTR defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize);

// ---- Stores ----
HANDLE FindFirstStore(STOREINFO* info);
BOOL FindNextStore(HANDLE find, STOREINFO* info);
BOOL FindCloseStore(HANDLE find);

// ---- Version records of program files ----
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, UINT* length);

// ---- Message boxes and beeps ----
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
BOOL MessageBeep(UINT type);

// ---- Wide text helpers of the system's C library ----
int lstrlenW(LPCWSTR text);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int _wcsnicmp(LPCWSTR a, LPCWSTR b, std::size_t count);
// printf-style formatting into a wide buffer of `capacity` characters; %s takes a wide text.
// Returns the number of characters written, or -1 when the result did not fit (the buffer then
// holds as much as fitted, terminated).
int FormatWide(LPWSTR buffer, std::size_t capacity, LPCWSTR format, ...);
