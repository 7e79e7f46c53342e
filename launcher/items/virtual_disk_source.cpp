#include "items/virtual_disk_source.h"

#include "ce/kernel.h"
#include "package/cursor_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t kDiskSectorLimit = std::uint64_t{1} << 32;

// Read sharing allowed, existing files only; holds nothing when the file cannot be opened.
util::OwnedFile OpenForReading(LPCWSTR path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return util::OwnedFile(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

bool MoveTo(HANDLE file, std::uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    SetLastError(ERROR_SUCCESS);
    DWORD low =
        SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(offset)), &high, FILE_BEGIN);
    return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

} // namespace

VirtualDiskSource::VirtualDiskSource(LPCWSTR headFilePath, PartList* parts, DWORD perPart,
                                     DWORD size) {
    headFile = OpenForReading(headFilePath);
    if (headFile && size != 0 && perPart != 0) {
        DWORD high = 0;
        SetLastError(ERROR_SUCCESS);
        DWORD low = GetFileSize(headFile.Get(), &high);
        std::uint64_t bytes = (std::uint64_t{high} << 32) | low;
        std::uint64_t sectors = bytes / size + (bytes % size != 0 ? 1 : 0);
        if ((low != INVALID_FILE_SIZE || GetLastError() == ERROR_SUCCESS) &&
            sectors < kDiskSectorLimit) {
            headSectors = static_cast<DWORD>(sectors);
            sectorSize = size;
            sectorsPerPart = perPart;
            partList = parts;
        }
    }
    StartServing();
}

VirtualDiskSource::~VirtualDiskSource() {
    // Nothing that the thread uses goes before it has ended.
    if (!StopServing(kDiskStopWaitMs)) {
        StopServing(INFINITE);
    }
    // The files go after this, the part file first.
}

bool VirtualDiskSource::ReadSectors(DWORD first, WORD count, BYTE* destination) {
    if (count == 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    lastError = ERROR_ACCESS_DENIED;
    if (partList == nullptr) {
        return false;
    }
    if (std::uint64_t{count} * sectorSize > kDiskSectorArea) {
        lastError = ERROR_INVALID_PARAMETER; // more than a response holds
        return false;
    }
    if (first + std::uint64_t{count} > kDiskSectorLimit) {
        return false; // behind the last sector a disk can have
    }
    DWORD left = count;
    if (first < headSectors) {
        DWORD n = std::min(left, headSectors - first);
        DWORD bytes = n * sectorSize;
        DWORD got = 0;
        if (!MoveTo(headFile.Get(), std::uint64_t{first} * sectorSize) ||
            !ReadFile(headFile.Get(), destination, bytes, &got, nullptr) || got != bytes) {
            return false;
        }
        first += n;
        destination += bytes;
        left -= n;
    }
    while (left > 0) {
        if (!OpenPart(first) ||
            !MoveTo(partFile.Get(), std::uint64_t{first - partFirstSector} * sectorSize)) {
            break;
        }
        std::uint64_t partEnd = std::uint64_t{partFirstSector} + sectorsPerPart;
        DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(left, partEnd - first));
        DWORD bytes = n * sectorSize;
        DWORD got = 0;
        if (!ReadFile(partFile.Get(), destination, bytes, &got, nullptr) || got > bytes ||
            bytes - got >= sectorSize) {
            break;
        }
        // The last sector of a part file may be partial.
        std::memset(destination + got, 0, bytes - got);
        first += n;
        destination += bytes;
        left -= n;
    }
    return left == 0;
}

bool VirtualDiskSource::OpenPart(DWORD sector) {
    if (partFile && sector >= partFirstSector &&
        sector < std::uint64_t{partFirstSector} + sectorsPerPart) {
        return true;
    }
    partFile.Reset(); // closed before the next part is unpacked over it
    if (partList == nullptr || sector < headSectors) {
        return false;
    }
    DWORD k = (sector - headSectors) / sectorsPerPart;
    if (partList->Seek(std::size_t{k} + 1) != 0 || partList->Current() == nullptr) {
        return false; // the disk has no such part
    }
    OsPartItem* part = nullptr;
    std::memcpy(&part, partList->Current(), sizeof part);
    WCHAR path[MAX_PATH] = {};
    if (part == nullptr) {
        return false;
    }
    unpacking.store(true);
    const BOOL extracted = part->ExtractPart(path, MAX_PATH);
    unpacking.store(false);
    if (!extracted) {
        return false;
    }
    path[MAX_PATH - 1] = 0;
    partFile = OpenForReading(path);
    if (!partFile) {
        return false;
    }
    partFirstSector = headSectors + k * sectorsPerPart;
    return true;
}
