#include "update/package_stager.h"

#include "ce/kernel.h"
#include "ce/storage.h"
#include "ce/sync.h"
#include "channels/status_queue.h"
#include "package/payload_helpers.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"
#include "wire/names.h"

namespace {

const WCHAR* const kStagingFolder = names::kInternalWorkFolder;
const WCHAR* const kStagedLauncher = names::kStagedLauncher;
const WCHAR* const kSpaceVolume = u"ROMDisk";
const WCHAR* const kPackageMask = u"*.kvr";
const WCHAR* const kGpsLog = u"\\ROMDisk\\SETTINGS\\Larkspur\\GPS.log";
const WCHAR* const kRemoteEvent = names::kUseRemoteEvent;
const WCHAR* const kAlreadyRunning = u"ERROR: The update is already running\r\n";
constexpr DWORD kReserve = 62914560; // 60 MiB
constexpr DWORD kHandOverMs = 5000;
constexpr int kSpaceChecks = 5;
constexpr DWORD kSpaceWaitMs = 1000;
constexpr DWORD kStartPauseMs = 1000;
constexpr LANGID kJapanese = 0x0411;

// The size of the file (its low 32 bits); false when it cannot be opened.
bool ReadFileSize(LPCWSTR path, DWORD& size) {
    const util::OwnedFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        return false;
    }
    size = GetFileSize(file.Get(), nullptr);
    return true;
}

// The staged launcher of an update that runs now: a running program's file cannot be opened
// for writing. A read-only file refuses writing for its own reason and does not count.
bool StagedLauncherRunning() {
    DWORD attributes = GetFileAttributesW(kStagedLauncher);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    const util::OwnedFile file(CreateFileW(kStagedLauncher, GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() != INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

const WCHAR* SpaceMessage() {
    return GetSystemDefaultLangID() == kJapanese
               ? u"エラー: 内部ディスクの空き容量が不足しています。"
               : u"ERROR: Not enough space on the disk";
}

} // namespace

PackageStager::PackageStager(StatusQueue* queue) : statusQueue(queue) {}
PackageStager::~PackageStager() = default;

BOOL PackageStager::Run() {
    if (statusQueue != nullptr) {
        statusQueue->PostText(u"Preparing...");
    }
    return StageAndHandOver() ? TRUE : FALSE;
}

BOOL PackageStager::StageAndHandOver() {
    DWORD started = GetTickCount();
    auto fail = [this] {
        if (statusQueue != nullptr) {
            statusQueue->PostText(names::kTextUnexpected);
        }
        return FALSE;
    };

    WCHAR ownPath[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, ownPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return fail();
    }
    // The staging folder belongs to the update that runs from it: it is left as it is.
    if (StagedLauncherRunning()) {
        foundUpdateRunning = true;
        if (statusQueue != nullptr) {
            statusQueue->PostText(kAlreadyRunning);
        }
        return FALSE;
    }
    RemoveFolderTree(kStagingFolder);
    DeleteFileW(kGpsLog);

    bool copy = false;
    for (int attempt = 1;; ++attempt) {
        int space = CheckStagingSpace(ownPath);
        if (space == SpaceError) {
            return fail();
        }
        if (space == RoomToRunOnly) {
            AppendText(stagingArguments, 128, u" ", u"/NCP");
            break;
        }
        if (space == RoomToCopy) {
            copy = true;
            break;
        }
        WaitMilliseconds(kSpaceWaitMs);
        if (attempt == kSpaceChecks) {
            if (statusQueue != nullptr) {
                statusQueue->PostText(SpaceMessage());
            }
            return FALSE;
        }
    }

    if (copy) {
        if (!CreateFolderPath(kStagingFolder) ||
            !CopyFileExW(ownPath, kStagedLauncher, CopyProgress, this, nullptr, 0)) {
            return fail();
        }
        if (FindPackageFile() && !CopyFileExW(stagedPackageSource, stagedPackageTarget,
                                              CopyProgress, this, nullptr, 0)) {
            return fail();
        }
    }

    // Remote hand-over: a PC that took control within the first 5 s follows the copy.
    if (const util::OwnedHandle remote(OpenEventW(EVENT_ALL_ACCESS, FALSE, kRemoteEvent)); remote) {
        DWORD passed = GetTickCount() - started;
        DWORD wait = passed >= kHandOverMs ? 0 : kHandOverMs - passed;
        if (WaitForSingleObject(remote.Get(), wait) == WAIT_OBJECT_0) {
            AppendText(stagingArguments, 128, u" ", u"/RM");
        }
        SetEventData(remote.Get(), 1);
    }

    // Parts go in whole and in order; the first that does not fit ends the line.
    WCHAR commandLine[MAX_PATH] = {};
    if (AppendText(commandLine, MAX_PATH, GetCommandLineW())) {
        if (AppendText(commandLine, MAX_PATH, u" /NOCONFIRM")) {
            AppendText(commandLine, MAX_PATH, stagingArguments);
        }
    }

    WaitMilliseconds(kStartPauseMs);
    if (!StartProgram(copy ? kStagedLauncher : ownPath, commandLine)) {
        return fail();
    }
    return TRUE;
}

int PackageStager::CheckStagingSpace(LPCWSTR path) {
    DWORD size = 0;
    if (!ReadFileSize(path, size)) {
        return SpaceError;
    }
    ULARGE_INTEGER freeBytes{};
    if (!GetDiskFreeSpaceExW(kSpaceVolume, nullptr, nullptr, &freeBytes)) {
        return SpaceError;
    }
    if (freeBytes.u.HighPart != 0) {
        return RoomToCopy;
    }
    DWORD free = freeBytes.u.LowPart;
    if (free > static_cast<DWORD>(size + kReserve)) {
        return RoomToCopy;
    }
    if (free > kReserve) {
        return RoomToRunOnly;
    }
    return NoRoom;
}

BOOL PackageStager::FindPackageFile() {
    WCHAR folder[MAX_PATH];
    if (!GetLauncherFolder(folder, MAX_PATH)) {
        return FALSE;
    }
    WCHAR pattern[MAX_PATH];
    if (!JoinText(pattern, MAX_PATH, folder, u"\\", kPackageMask)) {
        return FALSE;
    }
    WIN32_FIND_DATAW found{};
    const util::OwnedFind find(FindFirstFileW(pattern, &found));
    if (find.Get() == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    // Only the first file counts; a folder with a matching name is passed over.
    while ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!FindNextFileW(find.Get(), &found)) {
            return FALSE;
        }
    }
    return JoinText(stagedPackageSource, MAX_PATH, folder, u"\\", found.cFileName) &&
                   JoinText(stagedPackageTarget, MAX_PATH, kStagingFolder, u"\\", found.cFileName)
               ? TRUE
               : FALSE;
}

DWORD PackageStager::CopyProgress(LARGE_INTEGER totalSize, LARGE_INTEGER transferred, LARGE_INTEGER,
                                  LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID context) {
    auto* stager = static_cast<PackageStager*>(context);
    // An empty file has nothing to report.
    if (totalSize.QuadPart > 0 && stager->statusQueue != nullptr) {
        LONGLONG value = transferred.QuadPart * 10000 / totalSize.QuadPart;
        if (value <= 10000) {
            stager->statusQueue->PostProgress(static_cast<std::int32_t>(value), 0, 0);
        }
    }
    return PROGRESS_CONTINUE;
}
