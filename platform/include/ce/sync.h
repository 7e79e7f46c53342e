// Kernel objects of the instrument's operating system: events, mutexes, file mappings on the
// paging file, threads and critical sections. Named objects are shared by name among all
// programs of one instrument; unnamed ones belong to the process that made them. Waits are in
// ce/kernel.h (WaitForSingleObject, WaitForMultipleObjects).
#pragma once

#include "ce/types.h"

// ---- Access rights and flags ----
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
constexpr DWORD PAGE_READONLY = 0x02u;
constexpr DWORD PAGE_READWRITE = 0x04u;
constexpr DWORD FILE_MAP_COPY = 0x0001u;
constexpr DWORD FILE_MAP_WRITE = 0x0002u;
constexpr DWORD FILE_MAP_READ = 0x0004u;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000u;

// ---- Error codes of these services not in ce/types.h ----

// ---- Events ----
// An existing name yields a handle to that event with the last error ERROR_ALREADY_EXISTS
// (manualReset and initialState are then ignored); a name used by another kind of object
// fails with ERROR_INVALID_HANDLE. Names are compared exactly, at most 259 characters.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// Null with ERROR_FILE_NOT_FOUND when no event of that name exists.
HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// The event's 32-bit data word, shared by everyone holding the event.
BOOL SetEventData(HANDLE event, DWORD data);
DWORD GetEventData(HANDLE event);

// ---- Mutexes ----
// Owned by a thread and recursive. A mutex whose owner ends (its thread or its process)
// while holding it is abandoned: the next wait that gets it returns WAIT_ABANDONED_0 + i.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// ---- File mappings on the paging file ----
// file must be INVALID_HANDLE_VALUE. An existing name keeps its size and yields
// ERROR_ALREADY_EXISTS. A new mapping's memory is zero.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
// bytes 0 maps from the offset to the end; the offset is a multiple of 64 KiB.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, DWORD bytes);
BOOL UnmapViewOfFile(LPCVOID base);

// ---- Threads ----
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
// flags: 0 or CREATE_SUSPENDED (and STACK_SIZE_PARAM_IS_A_RESERVATION, which is ignored along
// with the stack size).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, DWORD stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// Returns the suspend count before the call, or 0xFFFFFFFF on failure.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// A thread cannot be ended safely here: it counts as ended for waits and its exit code from
// now on, but it runs on with everything it uses, until it returns by itself.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetCurrentThreadId();

// ---- Critical sections (within one process) ----
struct CRITICAL_SECTION {
    void* lock; // owned by the platform layer between Initialize and Delete
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
