// Firmware images written through the firmware driver "GIO2:": the boot loader, three start-up
// bitmaps, the OS image and the backup OS image, and the parts the OS images are made of.
#pragma once

#include "items/device_image_item.h"
#include "items/item_model.h"
#include "util/owned_handle.h"

class CursorList;
// OsPartItem pointers in the order of the package table.
using PartList = CursorList;

// Type 9.
class BootloaderItem : public DeviceImageItem {
  public:
    explicit BootloaderItem(const PayloadRecord& record);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
};

// Type 8.
class BitmapItem : public DeviceImageItem {
  public:
    explicit BitmapItem(const PayloadRecord& record);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
    // The run-wide skip flag of the kind.
    virtual BOOL IsSkipped();
    // Posts the kind's skip text; true when that was all the skip needs.
    virtual BOOL PostSkipMessage();
};

// Type 30.
class BitmapItem2 : public DeviceImageItem {
  public:
    explicit BitmapItem2(const PayloadRecord& record);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
    virtual BOOL IsSkipped();
    virtual BOOL PostSkipMessage();
};

// Type 31.
class BitmapItem3 : public DeviceImageItem {
  public:
    explicit BitmapItem3(const PayloadRecord& record);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
    virtual BOOL IsSkipped();
    virtual BOOL PostSkipMessage();
};

// Type 5: the OS image, served to the driver through the virtual file disk.
class OsImageItem : public DeviceImageItem {
  public:
    explicit OsImageItem(const PayloadRecord& record);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
    virtual BOOL IsSkipped();
    virtual BOOL PostSkipMessage();
    virtual void AnnounceUpdate();
    virtual PartList* Parts();

    util::OwnedDevice driverHandle; // the virtual file disk driver while it is loaded
};

// Type 25: the backup OS image. A driver without a backup OS refuses it with status 16.
class BackupOsImageItem : public DeviceImageItem {
  public:
    explicit BackupOsImageItem(const PayloadRecord& record);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
    BOOL IsAcceptedDriverError(DWORD status) override;
    void OnAcceptedDriverError() override;
    virtual BOOL IsSkipped();
    virtual BOOL PostSkipMessage();
    virtual void AnnounceUpdate();
    virtual PartList* Parts();

    util::OwnedDevice driverHandle; // as in OsImageItem
};

// Types 6 and 26: one 1 MiB part of the OS image (6) or of the backup OS image (26). It
// records itself in its image's part list when it is made.
class OsPartItem : public DeviceImageItem {
  public:
    OsPartItem(const PayloadRecord& record, DWORD partOfType);
    BOOL Run() override;
    DWORD ImageKind() override;
    void CopyImagePath(LPWSTR out, std::size_t capacity) override;
    // Unpacks the part to "\\Temp\\SetupKVR\\nksub.bin" and names that file in `out`.
    virtual BOOL ExtractPart(LPWSTR out, std::size_t capacity);
};
