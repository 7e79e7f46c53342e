#include "items/tool_items.h"

#include "ce/kernel.h"
#include "items/run_state.h"
#include "package/payload_helpers.h"
#include "package/unpacker_contract.h"

namespace {

constexpr WCHAR kServiceToolCabinet[] = u"\\Temp\\SetupKVR\\cepresvcs.cab";
constexpr WCHAR kInstalledProductCheck[] = u"\\Windows\\ChkKvrProd.exe";

} // namespace

// ---- UnpackerToolItem ----

UnpackerToolItem::UnpackerToolItem(const PayloadRecord& record) : UpdateItem(record) {}

// The payload is the unpacker program itself: it is extracted as it is, not unpacked.
BOOL UnpackerToolItem::Run() {
    PostItemText(*this, u"Setting tool...");
    if (!ExtractPayload(*this)) {
        return FALSE;
    }
    return MovePayloadFile(*this, kUnpackerProgramPath);
}

// ---- ProductCheckToolItem ----

ProductCheckToolItem::ProductCheckToolItem(const PayloadRecord& record) : PackedItem(record) {}

// The packed folder brings the check program to "\\ROMDisk2\\Temp\\SetupKVR"; a copy stays in
// "\\Windows" after the update.
BOOL ProductCheckToolItem::Run() {
    if (!UnpackPayload(*this)) {
        return FALSE;
    }
    return CopyFileW(item_paths::kProductCheckProgram, kInstalledProductCheck, FALSE);
}

// ---- ProductCheckItem ----

ProductCheckItem::ProductCheckItem(const PayloadRecord& record) : ProgramItem(record, 0) {}

void ProductCheckItem::Announce() {
    PostItemText(*this, u"Checking Product...");
}

LPCWSTR ProductCheckItem::ProgramPath() {
    return item_paths::kProductCheckProgram;
}

LPCWSTR ProductCheckItem::ProgramArguments() {
    return nullptr;
}

// ---- The installed-part checks ----

void BootloaderCheckItem::MarkSkip() {
    skipBootloader = true;
}

void BitmapCheckItem::MarkSkip() {
    skipBitmap = true;
}

void BitmapCheckItem2::MarkSkip() {
    skipBitmap2 = true;
}

void BitmapCheckItem3::MarkSkip() {
    skipBitmap3 = true;
}

void OsCheckItem::Announce() {
    PostItemText(*this, u"Checking Installed OS...");
}

void OsCheckItem::MarkSkip() {
    skipOs = true;
}

void BackupOsCheckItem::Announce() {
    PostItemText(*this, u"Checking Installed Backup OS...");
}

void BackupOsCheckItem::MarkSkip() {
    skipBackupOs = true;
}

void ServiceToolCheckItem::MarkSkip() {
    skipServiceTool = true;
}

// ---- ServiceToolItem ----

ServiceToolItem::ServiceToolItem(const PayloadRecord& record)
    : CabInstallItem(record, kServiceToolCabinet) {}

BOOL ServiceToolItem::Run() {
    if (skipServiceTool) {
        PostItemText(*this, u"Skip Update Service Tool\r\n");
        return TRUE;
    }
    PostItemText(*this, u"Updating Service Tool...");
    return CabInstallItem::Run();
}

// ---- GioDriverItem ----

GioDriverItem::GioDriverItem(const PayloadRecord& record) : PackedItem(record) {}

GioDriverItem::~GioDriverItem() {
    // Nothing is loaded yet: the driver's release comes with its loading step.
}

BOOL GioDriverItem::Run() {
    return StepNotBuiltYet(*this); // loading the firmware driver is not built yet
}
