#include "items/image_items.h"

#include "ce/kernel.h"
#include "items/run_state.h"
#include "package/cursor_list.h"
#include "util/system_utils.h"

#include <new>

namespace {

constexpr DWORD kImageBootloader = 1;
constexpr DWORD kImageBitmap = 2;
constexpr DWORD kImageOs = 4;
constexpr DWORD kImageBackupOs = 128;
constexpr DWORD kBackupOsMissingStatus = 16;
// The OsPartItem constructor compares with these codes to choose the list that a part joins.
constexpr DWORD kOsPartType = 6;
constexpr DWORD kBackupOsPartType = 26;

constexpr WCHAR kBootloaderImage[] = u"\\Temp\\SetupKVR\\eboot.bin";
constexpr WCHAR kBitmapImage[] = u"\\Temp\\SetupKVR\\bmp.bin";
constexpr WCHAR kOsImage[] = u"\\Virtual File Disk\\NK.BIN";
constexpr WCHAR kBackupOsImage[] = u"\\Virtual File Disk\\RESOS.BIN";

void CopyPath(LPWSTR out, std::size_t capacity, LPCWSTR path) {
    // A null buffer or a zero capacity is left alone; a path that does not fit gives an empty
    // string, not a truncated path.
    if (out != nullptr && capacity > 0 && !JoinText(out, capacity, path)) {
        out[0] = 0;
    }
}

// Appends the part to a part list, making the list on the first part. A list that cannot be
// made leaves the part unrecorded.
void RecordPart(CursorList*& list, OsPartItem* part) {
    if (list == nullptr) {
        list = new (std::nothrow) CursorList;
        if (list == nullptr) {
            return;
        }
    }
    // Moving to the end first keeps the parts in the order of their construction. The list refers
    // to the items by pointer, so they must stay alive while an image is written.
    list->Last();
    list->InsertAfter(&part, sizeof part);
}

// Frees the part lists' nodes when the program ends; the items belong to the item list.
struct PartListRelease {
    ~PartListRelease() {
        delete osPartList;
        osPartList = nullptr;
        delete backupOsPartList;
        backupOsPartList = nullptr;
    }
} partListRelease;

} // namespace

// ---- BootloaderItem ----

BootloaderItem::BootloaderItem(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BootloaderItem::Run() {
    return StepNotBuiltYet(*this); // the boot loader write is not built yet
}

DWORD BootloaderItem::ImageKind() {
    return kImageBootloader;
}

void BootloaderItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBootloaderImage);
}

// ---- The bitmaps ----

BitmapItem::BitmapItem(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BitmapItem::Run() {
    return StepNotBuiltYet(*this); // the bitmap write is not built yet
}

DWORD BitmapItem::ImageKind() {
    return kImageBitmap;
}

void BitmapItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBitmapImage);
}

BOOL BitmapItem::IsSkipped() {
    return skipBitmap;
}

BOOL BitmapItem::PostSkipMessage() {
    return FALSE; // the common skip text is posted for this one
}

BitmapItem2::BitmapItem2(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BitmapItem2::Run() {
    return StepNotBuiltYet(*this); // the bitmap write is not built yet
}

DWORD BitmapItem2::ImageKind() {
    return kImageBitmap;
}

void BitmapItem2::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBitmapImage);
}

BOOL BitmapItem2::IsSkipped() {
    return skipBitmap2;
}

BOOL BitmapItem2::PostSkipMessage() {
    return TRUE; // skipped silently
}

BitmapItem3::BitmapItem3(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BitmapItem3::Run() {
    return StepNotBuiltYet(*this); // the bitmap write is not built yet
}

DWORD BitmapItem3::ImageKind() {
    return kImageBitmap;
}

void BitmapItem3::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBitmapImage);
}

BOOL BitmapItem3::IsSkipped() {
    return skipBitmap3;
}

BOOL BitmapItem3::PostSkipMessage() {
    return TRUE; // skipped silently
}

// ---- OsImageItem ----

OsImageItem::OsImageItem(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL OsImageItem::Run() {
    return StepNotBuiltYet(*this); // the OS image write is not built yet
}

DWORD OsImageItem::ImageKind() {
    return kImageOs;
}

void OsImageItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kOsImage);
}

BOOL OsImageItem::IsSkipped() {
    return skipOs;
}

BOOL OsImageItem::PostSkipMessage() {
    PostItemText(*this, u"Skip Update OS\r\n");
    return TRUE;
}

void OsImageItem::AnnounceUpdate() {
    PostItemText(*this, u"Updating OS...");
}

PartList* OsImageItem::Parts() {
    return osPartList;
}

// ---- BackupOsImageItem ----

BackupOsImageItem::BackupOsImageItem(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BackupOsImageItem::Run() {
    return StepNotBuiltYet(*this); // the backup OS image write is not built yet
}

DWORD BackupOsImageItem::ImageKind() {
    return kImageBackupOs;
}

void BackupOsImageItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBackupOsImage);
}

BOOL BackupOsImageItem::IsAcceptedDriverError(DWORD status) {
    return status == kBackupOsMissingStatus;
}

// Called from WriteImage and so on the writer thread, while Run is still polling. The text is the
// same as for a skip by flag.
void BackupOsImageItem::OnAcceptedDriverError() {
    PostItemText(*this, u"Skip Update Backup OS\r\n");
}

BOOL BackupOsImageItem::IsSkipped() {
    return skipBackupOs;
}

BOOL BackupOsImageItem::PostSkipMessage() {
    PostItemText(*this, u"Skip Update Backup OS\r\n");
    return TRUE;
}

void BackupOsImageItem::AnnounceUpdate() {
    PostItemText(*this, u"Updating Backup OS...");
}

PartList* BackupOsImageItem::Parts() {
    return backupOsPartList;
}

// ---- OsPartItem ----

OsPartItem::OsPartItem(const PayloadRecord& record, DWORD partOfType) : DeviceImageItem(record) {
    // A part with any other type code joins neither list.
    if (partOfType == kOsPartType) {
        RecordPart(osPartList, this);
    } else if (partOfType == kBackupOsPartType) {
        RecordPart(backupOsPartList, this);
    }
}

BOOL OsPartItem::Run() {
    return TRUE; // a part is written by its image's item
}

// The base requires this and CopyImagePath, but Run starts no write for a part, so neither value
// is sent from there.
DWORD OsPartItem::ImageKind() {
    return 0;
}

void OsPartItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, u"");
}

BOOL OsPartItem::ExtractPart(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, u"");
    return StepNotBuiltYet(*this); // serving the parts of an image is not built yet
}
