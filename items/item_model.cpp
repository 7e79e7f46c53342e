#include "items/item_model.h"

#include "ce/kernel.h"
#include "channels/status_queue.h"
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

BOOL CabInstallItem::Run() {
    return StepNotBuiltYet(*this); // the cabinet installation is not built yet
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

BOOL InstalledCheckItem::Run() {
    return StepNotBuiltYet(*this); // the installed-part check is not built yet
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

BOOL ChildSetupItem::Run() {
    return StepNotBuiltYet(*this); // the child setup run is not built yet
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
