// Volumes of the instrument: free space and volume information, as the instrument's
// configuration describes its volumes (capacity, free space, read-only, failing).
#include "ce/storage.h"
#include "ce/kernel.h"
#include "core/runtime.h"
#include "fs/errors.h"
#include "fs/faults.h"
#include "fs/file_system.h"
#include "instrument/link/cepath.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>

using namespace ce_internal;

namespace {

constexpr DWORD kVolumeInfoSize = sizeof(CE_VOLUME_INFO);
constexpr DWORD kBlockSize = 512;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The configured volume that holds an existing folder: the one whose root path is the longest
// leading part of the folder's path. Null with the last error set when the folder does not
// exist, lies on no volume, or its volume does not answer.
const instrument::Volume* VolumeOfFolder(LPCWSTR folder) {
    if (folder == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A path without a leading backslash starts at the root.
    std::u16string path;
    if (!instrument::IsCeSeparator(folder[0])) {
        path = u"\\";
    }
    path += folder;
    std::filesystem::path host;
    if (!ResolveForCall(path, false, host)) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            SetLastError(ERROR_PATH_NOT_FOUND); // it is a folder that is missing
        }
        return nullptr;
    }
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        Fail(ERROR_DIRECTORY);
        return nullptr;
    }

    const instrument::Volume* best = VolumeOfCePath(path);
    if (best == nullptr) {
        Fail(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (best->failing) {
        Fail(ERROR_NOT_READY);
        return nullptr;
    }
    return best;
}

} // namespace

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeBytesAvailable,
                         PULARGE_INTEGER totalNumberOfBytes,
                         PULARGE_INTEGER totalNumberOfFreeBytes) {
    const instrument::Volume* volume = VolumeOfFolder(directory);
    if (volume == nullptr) {
        return FALSE;
    }
    const std::uint64_t free = VolumeFreeBytes(*volume);
    if (freeBytesAvailable != nullptr) {
        freeBytesAvailable->QuadPart = free;
    }
    if (totalNumberOfBytes != nullptr) {
        totalNumberOfBytes->QuadPart = volume->capacity;
    }
    if (totalNumberOfFreeBytes != nullptr) {
        totalNumberOfFreeBytes->QuadPart = free;
    }
    return TRUE;
}

BOOL CeGetVolumeInfoW(LPCWSTR rootPath, CE_VOLUME_INFO_LEVEL level, LPCE_VOLUME_INFO info) {
    if (info == nullptr || level != CeVolumeInfoLevelStandard || info->cbSize != kVolumeInfoSize) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const instrument::Volume* volume = VolumeOfFolder(rootPath);
    if (volume == nullptr) {
        return FALSE;
    }
    // The configuration names no store or partition behind a volume: those stay empty.
    *info = CE_VOLUME_INFO{};
    info->cbSize = kVolumeInfoSize;
    info->dwAttributes = volume->readOnly ? CE_VOLUME_ATTRIBUTE_READONLY : 0;
    info->dwBlockSize = kBlockSize;
    return TRUE;
}
