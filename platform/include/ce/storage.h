// Volumes of the instrument's file system: free space and volume information. The answers
// come from the instrument's configuration of its volumes.
#pragma once

#include "ce/types.h"

using PULARGE_INTEGER = ULARGE_INTEGER*;

// ---- Volume information ----
// A fixed underlying type: callers may pass levels this layer does not know, which it refuses.
enum CE_VOLUME_INFO_LEVEL : int { CeVolumeInfoLevelStandard = 0 };

constexpr DWORD CE_VOLUME_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD CE_VOLUME_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD CE_VOLUME_ATTRIBUTE_REMOVABLE = 0x4;
constexpr DWORD CE_VOLUME_ATTRIBUTE_SYSTEM = 0x8;
constexpr DWORD CE_VOLUME_ATTRIBUTE_BOOT = 0x10;

struct CE_VOLUME_INFO {
    DWORD cbSize; // set by the caller: sizeof(CE_VOLUME_INFO)
    DWORD dwAttributes;
    DWORD dwFlags;
    DWORD dwBlockSize;
    WCHAR szStoreName[32];
    WCHAR szPartitionName[32];
};
using LPCE_VOLUME_INFO = CE_VOLUME_INFO*;
static_assert(sizeof(CE_VOLUME_INFO) == 144);

// Free space of the volume that holds the folder `directory` (a CE path; without a leading
// backslash it is taken from the root, as "ROMDisk2" for "\\ROMDisk2"). Each result may be
// null. A volume that does not answer fails with ERROR_NOT_READY.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeBytesAvailable,
                         PULARGE_INTEGER totalNumberOfBytes,
                         PULARGE_INTEGER totalNumberOfFreeBytes);

// Information on the volume that holds the folder `rootPath`; level must be
// CeVolumeInfoLevelStandard and info->cbSize sizeof(CE_VOLUME_INFO).
BOOL CeGetVolumeInfoW(LPCWSTR rootPath, CE_VOLUME_INFO_LEVEL level, LPCE_VOLUME_INFO info);
