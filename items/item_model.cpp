#include "items/item_model.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "channels/device_port.h"
#include "channels/status_queue.h"
#include "package/payload_helpers.h"
#include "util/system_utils.h"
#include "wire/gio.h"

void PostItemText(UpdateItem& item, LPCWSTR text) {
    if (item.statusQueue != nullptr) {
        item.statusQueue->PostText(text);
    }
}

namespace {

constexpr WCHAR kCabInstallerProgram[] = u"\\Windows\\wceload.exe";

} // namespace

// ---- PackedItem ----

PackedItem::PackedItem(const PayloadRecord& record) : UpdateItem(record) {
    JoinText(workFolder, MAX_PATH, item_paths::kPackedWorkFolder);
    JoinText(payloadFile, MAX_PATH, item_paths::kPackedPayloadFile);
}

BOOL PackedItem::Run() {
    return UnpackPayload(*this);
}

// ---- CabInstallItem ----

CabInstallItem::CabInstallItem(const PayloadRecord& record, LPCWSTR cabinet) : PackedItem(record) {
    if (cabinet != nullptr) {
        JoinText(cabPath, MAX_PATH, cabinet); // a path that does not fit leaves it empty
    }
}

bool FormCabInstallCommandLine(LPWSTR out, std::size_t capacity, LPCWSTR cabinet) {
    if (out == nullptr || capacity == 0) {
        return false;
    }
    out[0] = 0;
    if (cabinet == nullptr || cabinet[0] == 0) {
        return false;
    }
    return JoinText(out, capacity, u"/noaskdest /delete 0 /nouninstall /noui \"", cabinet, u"\"");
}

// The packed folder brings the cabinet into the scratch folder, so that folder stays until the
// installer has read it. The cabinet is deleted whatever happened; its installer's exit code is
// not judged.
BOOL CabInstallItem::Run() {
    BOOL installed = UnpackPayload(*this, ScratchFolder::Keep);
    if (installed) {
        WCHAR commandLine[kCabInstallCommandCapacity];
        PROCESS_INFORMATION process = {};
        installed = FormCabInstallCommandLine(commandLine, kCabInstallCommandCapacity, cabPath) &&
                    CreateProcessW(kCabInstallerProgram, commandLine, nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, nullptr, &process) &&
                    RunAndWait(*this, process, -1, nullptr);
    }
    if (cabPath[0] != 0) {
        DeleteFileW(cabPath);
    }
    return installed;
}

// ---- ProgramItem ----

ProgramItem::ProgramItem(const PayloadRecord& record, LONG expected)
    : PackedItem(record), expectedExitCode(expected) {}

BOOL ProgramItem::Run() {
    return RunProgramFlow(*this, ScratchFolder::Remove);
}

BOOL RunProgramFlow(ProgramItem& item, ScratchFolder scratch) {
    item.Announce();
    if (!UnpackPayload(item, scratch)) {
        return FALSE;
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(item.ProgramPath(), item.ProgramArguments(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, nullptr, &process)) {
        return FALSE;
    }
    return RunAndWait(item, process, item.expectedExitCode, &item.exitCode);
}

// ---- InstalledCheckItem ----

InstalledCheckItem::InstalledCheckItem(const PayloadRecord& record) : ProgramItem(record, 2) {}

// Exit code 2 means the part is already installed. Any other outcome, a failure to unpack or
// to start the check included, only means the part is updated: the check never stops the run.
BOOL InstalledCheckItem::Run() {
    if (RunProgramFlow(*this, ScratchFolder::Remove)) {
        MarkSkip();
    }
    return TRUE;
}

void InstalledCheckItem::Announce() {}

LPCWSTR InstalledCheckItem::ProgramPath() {
    return item_paths::kProductCheckProgram;
}

LPCWSTR InstalledCheckItem::ProgramArguments() {
    return nullptr;
}

// ---- ChildSetupItem ----

ChildSetupItem::ChildSetupItem(const PayloadRecord& record, LONG expected, bool keepFolder)
    : ProgramItem(record, expected), keepProgramFolder(keepFolder) {}

// The application folder is removed after the program, also after a failed one; a folder
// that cannot be removed fails the item even when the program succeeded.
BOOL ChildSetupItem::Run() {
    BOOL result = RunProgramFlow(*this, ScratchFolder::Remove);
    if (!keepProgramFolder && !RemoveFolderTree(ProgramFolder())) {
        return FALSE;
    }
    return result;
}

LPCWSTR ChildSetupItem::ProgramFolder() {
    return item_paths::kAppFolder;
}

// ---- DeviceImageItem ----

DeviceImageItem::DeviceImageItem(const PayloadRecord& record) : PackedItem(record) {}

std::int32_t FirmwareProgress(unsigned percent, unsigned phase) {
    switch (phase) {
    case 1:
        return static_cast<std::int32_t>(percent * 33 + 50);
    case 2:
        return static_cast<std::int32_t>(percent * 33 + 3350);
    case 3:
        return static_cast<std::int32_t>(percent * 33 + 6650);
    default:
        return 0;
    }
}

namespace {

constexpr DWORD kPollIntervalMs = 500;
constexpr DWORD kWriterEndWaitMs = 10000;

using wire::LoadLe32;
using wire::StoreLe32;

// Opens the firmware port and sends one request in the direction of the platform: on CE 7 and
// later read-write with the request as output buffer, earlier write-only as input buffer.
bool SendFirmwareRequest(DevicePort& port, unsigned char* request, DWORD size) {
    DWORD returned = 0;
    if (IsCeVersionAtLeast(7)) {
        return port.OpenReadWrite() &&
               port.Control(IOCTL_GIO_REQUEST, nullptr, 0, request, size, &returned);
    }
    return port.OpenWrite() &&
           port.Control(IOCTL_GIO_REQUEST, request, size, nullptr, 0, &returned);
}

DWORD WriterThread(LPVOID item) {
    static_cast<DeviceImageItem*>(item)->WriteImage();
    return 0;
}

} // namespace

void DeviceImageItem::WriteImage() {
    DevicePort port(kFirmwareWriterDeviceName);
    unsigned char request[kImageRequestSize] = {};
    StoreLe32(request, kImageRequestSize);
    StoreLe32(request + kImageRequestCommandOffset, ImageKind());
    WCHAR path[kImagePathCharacters] = {};
    CopyImagePath(path, kImagePathCharacters);
    wire::StoreWideText(request + kImageRequestPathOffset, path);
    if (SendFirmwareRequest(port, request, kImageRequestSize)) {
        written = TRUE;
    } else if (GetLastError() == ERROR_INVALID_PARAMETER &&
               IsAcceptedDriverError(LoadLe32(request + kImageRequestStatusOffset))) {
        OnAcceptedDriverError();
        written = TRUE;
    }
    port.Close();
}

BOOL DeviceImageItem::WriteImageWithProgress() {
    HANDLE writer = CreateThread(nullptr, 0, WriterThread, this, CREATE_SUSPENDED, nullptr);
    if (writer == nullptr) {
        return written;
    }
    ResumeThread(writer);
    while (WaitForSingleObject(writer, kPollIntervalMs) == WAIT_TIMEOUT) {
        DevicePort port(kFirmwareWriterDeviceName);
        unsigned char request[kProgressRequestSize] = {};
        StoreLe32(request, kProgressRequestSize);
        StoreLe32(request + 4, kProgressCommand);
        if (SendFirmwareRequest(port, request, kProgressRequestSize) && statusQueue != nullptr) {
            statusQueue->PostProgress(
                FirmwareProgress(request[kProgressPercentOffset], request[kProgressPhaseOffset]), 0,
                0);
        }
        port.Close();
    }
    WaitForSingleObject(writer, kWriterEndWaitMs);
    CloseHandle(writer);
    if (written && statusQueue != nullptr) {
        statusQueue->PostProgress(10000, 0, 0);
    }
    return written;
}

BOOL DeviceImageItem::IsAcceptedDriverError(DWORD status) {
    (void)status;
    return FALSE;
}

void DeviceImageItem::OnAcceptedDriverError() {}
