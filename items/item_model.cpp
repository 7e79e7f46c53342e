#include "items/item_model.h"

#include "ce/kernel.h"
#include "channels/status_queue.h"
#include "package/payload_helpers.h"
#include "util/system_utils.h"

void PostItemText(UpdateItem& item, LPCWSTR text) {
    if (item.statusQueue != nullptr) {
        item.statusQueue->PostText(text);
    }
}

BOOL StepNotBuiltYet(UpdateItem& item) {
    PostItemText(item, kTextUnexpected);
    return FALSE;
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

void DeviceImageItem::WriteImage() {
    // The image request is not built yet: `written` stays false.
}

BOOL DeviceImageItem::WriteImageWithProgress() {
    return StepNotBuiltYet(*this); // the image write is not built yet
}

BOOL DeviceImageItem::IsAcceptedDriverError(DWORD status) {
    (void)status;
    return FALSE;
}

void DeviceImageItem::OnAcceptedDriverError() {}
