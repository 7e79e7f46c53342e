#include "items/maintenance_items.h"

#include "ce/kernel.h"
#include "ce/storage.h"
#include "channels/device_port.h"
#include "items/run_state.h"
#include "package/payload_helpers.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"
#include "wire/names.h"

namespace {

constexpr int kAttempts = 5;
constexpr DWORD kRetryWaitMs = 1000;
constexpr ULONGLONG kExternalSpaceNeeded = 0x1800000; // 24 MiB
constexpr ULONGLONG kSystemSpaceNeeded = 0x4100000;   // 65 MiB, to be exceeded
constexpr DWORD kStoreProfileChars = 32;

constexpr const WCHAR* kSystemAreaFolder = names::kPlainWorkFolder;
constexpr WCHAR kLauncherCopy[] = u"\\ROMDisk2\\Temp\\SetupMain.exe";

// ---- The external medium ----

// True when the instrument has the flash store whose media the external check is for.
bool HasFlashStore() {
    WCHAR profile[kStoreProfileChars] = {};
    return FindStoreProfile(u"MSFLASH for STRATAFLASH", profile) &&
           lstrcmpW(profile, u"MSFlash") == 0;
}

// Cuts a folder after its first component: "\\Storage Card\\Updates" -> "\\Storage Card".
void KeepFirstComponent(LPWSTR folder) {
    for (LPWSTR at = folder + (folder[0] != 0 ? 1 : 0); *at != 0; ++at) {
        if (*at == u'\\') {
            *at = 0;
            return;
        }
    }
}

enum class WriteTest { Written, Failed, Unexpected };

// Creates and deletes a file in the medium's root folder, under the first free name of
// "writetest~", "writetest~~", ...
WriteTest TryWriteFile(LPCWSTR root) {
    WCHAR name[MAX_PATH] = {};
    if (!JoinText(name, MAX_PATH, root, u"\\writetest~")) {
        return WriteTest::Unexpected;
    }
    for (;;) {
        util::OwnedFile file(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Get() != INVALID_HANDLE_VALUE) {
            file.Reset(); // closed before it is deleted
            DeleteFileW(name);
            return WriteTest::Written;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return WriteTest::Failed;
        }
        if (!AppendText(name, MAX_PATH, u"~")) {
            return WriteTest::Unexpected;
        }
    }
}

// ---- The system area ----

// Deletes the launcher copy that an earlier staging left; a locked copy is tried again.
bool DeleteLauncherCopy() {
    for (int attempt = 1;; ++attempt) {
        if (DeleteFileW(kLauncherCopy) || GetLastError() != ERROR_ACCESS_DENIED) {
            return true;
        }
        if (attempt == kAttempts) {
            return false;
        }
        WaitMilliseconds(kRetryWaitMs);
    }
}

} // namespace

// ---- ExternalStoreCheckItem ----

ExternalStoreCheckItem::ExternalStoreCheckItem(const PayloadRecord& record) : UpdateItem(record) {}

BOOL ExternalStoreCheckItem::Run() {
    PostItemText(*this, u"Checking External Store...");
    if (!HasFlashStore()) {
        return TRUE;
    }
    WCHAR root[MAX_PATH] = {};
    if (!GetLauncherFolder(root, MAX_PATH)) {
        PostItemText(*this, kTextUnexpected);
        return FALSE;
    }
    constexpr WCHAR kSystemAreaTemp[] = u"\\ROMDisk2\\Temp\\";
    if (MatchPrefix(root, kSystemAreaTemp, lstrlenW(kSystemAreaTemp))) {
        return TRUE; // a launcher staged on the system area checks no medium
    }
    KeepFirstComponent(root);

    CE_VOLUME_INFO volume = {};
    volume.cbSize = sizeof volume;
    if (!CeGetVolumeInfoW(root, CeVolumeInfoLevelStandard, &volume)) {
        PostItemText(*this, kTextUnexpected);
        return FALSE;
    }
    if ((volume.dwAttributes & CE_VOLUME_ATTRIBUTE_READONLY) != 0) {
        PostItemText(*this, u"ERROR: The external media is write protected\r\n");
        return FALSE;
    }
    ULARGE_INTEGER available = {};
    ULARGE_INTEGER total = {};
    ULARGE_INTEGER free = {};
    if (!GetDiskFreeSpaceExW(root, &available, &total, &free)) {
        PostItemText(*this, kTextUnexpected);
        return FALSE;
    }
    if (available.QuadPart < kExternalSpaceNeeded) {
        PostItemText(*this, u"ERROR: There is not enough space on the external media\r\n");
        return FALSE;
    }
    switch (TryWriteFile(root)) {
    case WriteTest::Written:
        return TRUE;
    case WriteTest::Failed:
        PostItemText(*this, u"ERROR: Cannot write to the external media\r\n");
        return FALSE;
    case WriteTest::Unexpected:
        break;
    }
    PostItemText(*this, kTextUnexpected);
    return FALSE;
}

// ---- InstallerPrepareItem ----

InstallerPrepareItem::InstallerPrepareItem() = default;

BOOL InstallerPrepareItem::Run() {
    PostItemText(*this, u"Setup for Installer...");
    if (!RemoveFolderTree(kSystemAreaFolder)) {
        return FALSE;
    }
    // The driver's answer does not matter here.
    GioInstallerRequest request;
    GioControlWrite(IOCTL_GIO_REQUEST, &request, sizeof request, nullptr, 0, nullptr);

    for (LPCWSTR folder : {u"\\ROMDisk\\PROGRAM\\SetupKVR", u"\\ROMDisk2\\PROGRAM\\SetupKVR",
                           u"\\ROMDisk2\\PROGRAM\\SETAPP\\LarkSpur\\INS_FLD"}) {
        if (!RemoveFolderTree(folder)) {
            return FALSE;
        }
    }
    if (!DeleteLauncherCopy()) {
        return FALSE;
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        ULARGE_INTEGER free = {};
        if (!GetDiskFreeSpaceExW(u"ROMDisk2", nullptr, nullptr, &free)) {
            PostItemText(*this, kTextUnexpected);
            return FALSE;
        }
        if (free.QuadPart > kSystemSpaceNeeded) {
            return TRUE;
        }
        WaitMilliseconds(kRetryWaitMs);
    }
    PostItemText(*this, u"ERROR: Not enough space on the system area");
    return FALSE;
}

// ---- RelaunchItem ----

bool ComposeRelaunchRequest(LPCWSTR modulePath, LPCWSTR commandLine, RelaunchRequest& out) {
    out = RelaunchRequest{};
    if (modulePath == nullptr) {
        return false;
    }
    if (commandLine == nullptr) {
        commandLine = u"";
    }
    WCHAR line[kRelaunchTextChars] = {};
    if (!JoinText(line, kRelaunchTextChars, commandLine)) {
        return false;
    }
    if (!ContainsNoCase(commandLine, u"/noconfirm") &&
        !AppendText(line, kRelaunchTextChars, u" /noconfirm")) {
        return false;
    }
    if (!AppendText(line, kRelaunchTextChars, u" /l2")) {
        return false;
    }
    return BuildRelaunchRequest(modulePath, line, out);
}

RelaunchItem::RelaunchItem() = default;

BOOL RelaunchItem::Run() {
    if (suppressRelaunch) {
        return TRUE;
    }
    if (IsCeVersionAtLeast(7)) {
        DWORD status = 0;
        if (GioReadValue(IOCTL_GIO_STATUS, &status) &&
            (status & kGioStatusRelaunchMask) == kGioStatusNoRelaunch) {
            return TRUE;
        }
    }
    WCHAR modulePath[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
    RelaunchRequest request;
    if (length == 0 || length >= MAX_PATH ||
        !ComposeRelaunchRequest(modulePath, GetCommandLineW(), request)) {
        // Without the registration stage 2 would never start: the run cannot go on.
        PostItemText(*this, kTextUnexpected);
        return FALSE;
    }
    DWORD result = 0;
    if (!GioControlWrite(IOCTL_GIO_COMMAND, request.bytes, request.size, &result, 0, nullptr) ||
        result != request.size) {
        return FALSE;
    }
    relaunchRegistered = true;
    return TRUE;
}

// ---- PauseItem ----

PauseItem::PauseItem() = default;

PauseItem::PauseItem(const PayloadRecord& record) : UpdateItem(record) {}

BOOL PauseItem::Run() {
    PostItemText(*this, u"Pause...");
    MessageBoxW(nullptr, u"Hit [OK] Key", u"Pause", MB_ICONEXCLAMATION | MB_OK);
    return TRUE;
}

// ---- CleaningItem ----

CleaningItem::CleaningItem(const PayloadRecord& record) : UpdateItem(record) {}

BOOL CleaningItem::Run() {
    PostItemText(*this, u"Cleaning...");
    if (RemoveFolderTree(kSystemAreaFolder)) {
        return TRUE;
    }
    PostItemText(*this, kTextUnexpected);
    return FALSE;
}

// ---- VersionInfoItem ----

VersionInfoItem::VersionInfoItem(const PayloadRecord& record) : UpdateItem(record) {}

BOOL VersionInfoItem::Run() {
    return TRUE;
}
