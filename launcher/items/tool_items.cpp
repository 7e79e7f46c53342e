#include "items/tool_items.h"

#include "ce/devices.h"
#include "ce/registry.h"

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

namespace {

const WCHAR* const kDriverKey = u"Software\\Apps\\GioUpbin";

} // namespace

GioDriverItem::~GioDriverItem() {
    // The key goes whether or not the driver was ever loaded.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDriverKey);
}

BOOL GioDriverItem::Run() {
    PostItemText(*this, u"Loading tool...");
    // The driver is copied out of the scratch folder after unpacking, so the folder stays.
    if (!UnpackPayload(*this, ScratchFolder::Keep)) {
        return FALSE;
    }
    if (!CopyFileW(u"\\Temp\\SetupKVR\\gioupbin.dll", u"\\Windows\\gioupbin.dll", FALSE)) {
        return FALSE;
    }
    struct Value {
        const WCHAR* name;
        const WCHAR* data;
    };
    const Value values[] = {{u"Dll", u"gioupbin.dll"}, {u"Prefix", u"GIO"}};
    for (const Value& value : values) {
        HKEY created = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, 0, nullptr, &created,
                            &disposition) != ERROR_SUCCESS) {
            return FALSE;
        }
        const util::OwnedKey key(created);
        // A wide text stored without its terminating zero.
        DWORD size = static_cast<DWORD>(lstrlenW(value.data)) * sizeof(WCHAR);
        if (RegSetValueExW(key.Get(), value.name, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.data), size) != ERROR_SUCCESS) {
            return FALSE;
        }
    }
    driverHandle.Reset(ActivateDevice(kDriverKey, 0));
    return driverHandle ? TRUE : FALSE;
}
