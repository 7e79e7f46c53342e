#include "items/image_items.h"

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "items/run_and_wait.h"
#include "items/run_state.h"
#include "items/virtual_disk_source.h"
#include "package/cursor_list.h"
#include "package/payload_helpers.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"
#include "wire/gio.h"
#include "wire/os_disk.h"

#include <memory>
#include <new>

namespace {

constexpr DWORD kOsPartType = 6;
constexpr DWORD kBackupOsPartType = 26;

constexpr WCHAR kBootloaderImage[] = u"\\Temp\\SetupKVR\\eboot.bin";
constexpr WCHAR kBitmapImage[] = u"\\Temp\\SetupKVR\\bmp.bin";
constexpr WCHAR kOsImage[] = u"\\Virtual File Disk\\NK.BIN";
constexpr WCHAR kBackupOsImage[] = u"\\Virtual File Disk\\RESOS.BIN";
constexpr WCHAR kInstalledVirtualDiskDriver[] = u"\\Windows\\vfdisk.dll";
constexpr WCHAR kVirtualDiskKey[] = u"Software\\Apps\\VFDisk";
constexpr WCHAR kVirtualDiskProfileKey[] = u"System\\StorageManager\\Profiles\\VFDisk";
constexpr DWORD kMountWaitMs = 3000;

void CopyPath(LPWSTR out, std::size_t capacity, LPCWSTR path) {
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
    list->Last();
    list->InsertAfter(&part, sizeof part);
}

// Frees the part lists' nodes when the program ends; the items belong to the item list. A
// serving thread that was let go may still read them: then they stay.
struct PartListRelease {
    ~PartListRelease() {
        if (threadLetGo) {
            return;
        }
        delete osPartList;
        osPartList = nullptr;
        delete backupOsPartList;
        backupOsPartList = nullptr;
    }
} partListRelease;

// Unpacks the item's packed folder, which brings the image file, writes the image and deletes
// the file again. The scratch folder stays after unpacking: the image file is in it.
BOOL WriteUnpackedImage(DeviceImageItem& item, LPCWSTR imageFile) {
    if (!UnpackPayload(item, ScratchFolder::Keep)) {
        return FALSE;
    }
    BOOL result = item.WriteImageWithProgress();
    DeleteFileW(imageFile);
    return result;
}

template <class Bitmap> BOOL RunBitmap(Bitmap& item) {
    if (item.IsSkipped()) {
        if (!item.PostSkipMessage()) {
            PostItemText(item, u"Skip Update Bitmap File\r\n");
        }
        return TRUE;
    }
    PostItemText(item, u"Updating Bitmap File...");
    return WriteUnpackedImage(item, kBitmapImage);
}

// Writes the registry values that load the virtual file disk driver, in order; false at the
// first failure (values written until then stay).
bool RegisterVirtualDisk() {
    struct Row {
        const WCHAR* key;
        const WCHAR* name;
        const WCHAR* data;
    };
    const Row rows[] = {
        {kVirtualDiskKey, u"Dll", u"vfdisk.dll"},
        {kVirtualDiskKey, u"Prefix", u"DSK"},
        {kVirtualDiskKey, u"IClass", u"{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"},
        {kVirtualDiskKey, u"Source", u"VDISKCMNMEM"},
        {kVirtualDiskProfileKey, u"Folder", u"Virtual File Disk"},
    };
    util::OwnedKey key;
    const WCHAR* openKey = nullptr;
    for (const Row& row : rows) {
        if (openKey == nullptr || lstrcmpW(openKey, row.key) != 0) {
            key.Reset(); // the key of the rows before
            HKEY created = nullptr;
            DWORD disposition = 0;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, row.key, 0, nullptr, 0, 0, nullptr, &created,
                                &disposition) != ERROR_SUCCESS) {
                return false;
            }
            key.Reset(created);
            openKey = row.key;
        }
        const DWORD size = static_cast<DWORD>(lstrlenW(row.data)) * sizeof(WCHAR);
        if (RegSetValueExW(key.Get(), row.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(row.data),
                           size) != ERROR_SUCCESS) {
            return false;
        }
    }
    return true;
}

template <class OsImage> BOOL RunOsImage(OsImage& item) {
    if (item.IsSkipped()) {
        item.PostSkipMessage();
        return TRUE;
    }
    item.AnnounceUpdate();
    if (!UnpackPayload(item, ScratchFolder::Keep)) {
        return FALSE;
    }
    DeleteFileW(kInstalledVirtualDiskDriver);
    if (!MoveFileW(os_disk::kDriverPath, kInstalledVirtualDiskDriver)) {
        return FALSE;
    }
    BOOL result = FALSE;
    PartList* parts = item.Parts();
    if (parts != nullptr && parts->Count() > 0) {
        // The source serves the driver, so it goes after the driver has been unloaded.
        std::unique_ptr<VirtualDiskSource> source(new (std::nothrow) VirtualDiskSource(
            os_disk::kHeadPath, parts, os_disk::kSectorsPerPart, os_disk::kSectorSize));
        if (source != nullptr) {
            if (RegisterVirtualDisk()) {
                item.driverHandle.Reset(ActivateDevice(kVirtualDiskKey, 0));
            }
            if (item.driverHandle) {
                Sleep(kMountWaitMs); // the storage manager mounts the disk
                result = item.WriteImageWithProgress();
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVirtualDiskKey);
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVirtualDiskProfileKey);
                item.driverHandle.Reset();
            }
            // A serving thread that does not end is let go with the source and what it uses.
            if (!source->StopWithinLimit()) {
                threadLetGo = true;
                PostItemText(item,
                             source->IsUnpacking() ? kUnpackerSilentText : kDiskSourceSilentText);
                KeepUntilExit(source.release());
                result = FALSE;
            }
        }
    }
    if (!RemoveFolderTree(os_disk::kToolFolder)) {
        result = FALSE;
    }
    DeleteFileW(os_disk::kPartPath);
    DeleteFileW(kInstalledVirtualDiskDriver);
    return result;
}

} // namespace

// ---- BootloaderItem ----

BootloaderItem::BootloaderItem(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BootloaderItem::Run() {
    if (skipBootloader) {
        PostItemText(*this, u"Skip Update Bootloader\r\n");
        return TRUE;
    }
    PostItemText(*this, u"Updating Bootloader...");
    return WriteUnpackedImage(*this, kBootloaderImage);
}

DWORD BootloaderItem::ImageKind() {
    return kImageBootLoader;
}

void BootloaderItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBootloaderImage);
}

// ---- The bitmaps ----

BitmapItem::BitmapItem(const PayloadRecord& record) : DeviceImageItem(record) {}

BOOL BitmapItem::Run() {
    return RunBitmap(*this);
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
    return RunBitmap(*this);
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
    return RunBitmap(*this);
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
    return RunOsImage(*this);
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
    return RunOsImage(*this);
}

DWORD BackupOsImageItem::ImageKind() {
    return kImageBackupOs;
}

void BackupOsImageItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, kBackupOsImage);
}

BOOL BackupOsImageItem::IsAcceptedDriverError(DWORD status) {
    return status == kImageStatusNoBackupOs;
}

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
    if (partOfType == kOsPartType) {
        RecordPart(osPartList, this);
    } else if (partOfType == kBackupOsPartType) {
        RecordPart(backupOsPartList, this);
    }
}

BOOL OsPartItem::Run() {
    return TRUE; // a part is written by its image's item
}

DWORD OsPartItem::ImageKind() {
    return 0;
}

void OsPartItem::CopyImagePath(LPWSTR out, std::size_t capacity) {
    CopyPath(out, capacity, u"");
}

BOOL OsPartItem::ExtractPart(LPWSTR out, std::size_t capacity) {
    DeleteFileW(os_disk::kPartPath);
    // The part lands beside the files of the image being written, which stay in place.
    if (!UnpackPayload(*this, ScratchFolder::Shared)) {
        return FALSE;
    }
    if (out == nullptr || capacity == 0 || !JoinText(out, capacity, os_disk::kPartPath)) {
        return FALSE;
    }
    return TRUE;
}
