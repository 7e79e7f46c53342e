#include "items/tool_items.h"

#include "items/run_state.h"

namespace {

constexpr WCHAR kServiceToolCabinet[] = u"\\Temp\\SetupKVR\\cepresvcs.cab";

} // namespace

// ---- UnpackerToolItem ----

UnpackerToolItem::UnpackerToolItem(const PayloadRecord& record) : UpdateItem(record) {}

BOOL UnpackerToolItem::Run() {
    return StepNotBuiltYet(*this); // installing the unpacker is not built yet
}

// ---- ProductCheckToolItem ----

ProductCheckToolItem::ProductCheckToolItem(const PayloadRecord& record) : PackedItem(record) {}

BOOL ProductCheckToolItem::Run() {
    return StepNotBuiltYet(*this); // installing the check program is not built yet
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
    return StepNotBuiltYet(*this); // the service tool installation is not built yet
}

// ---- GioDriverItem ----

GioDriverItem::GioDriverItem(const PayloadRecord& record) : PackedItem(record) {}

GioDriverItem::~GioDriverItem() {
    // Nothing is loaded yet: the driver's release comes with its loading step.
}

BOOL GioDriverItem::Run() {
    return StepNotBuiltYet(*this); // loading the firmware driver is not built yet
}
