// Tools, checks and installers: the folder unpacker, the product check and its program, the
// checks for parts that need no update, the service tool's cabinet and the firmware driver.
#pragma once

#include "items/cab_install_item.h"
#include "items/installed_check_item.h"
#include "items/item_model.h"
#include "items/packed_item.h"
#include "items/program_item.h"
#include "util/owned_handle.h"

// Type 1: installs the folder unpacker "\\Windows\\packfolder.exe".
class UnpackerToolItem : public UpdateItem {
  public:
    explicit UnpackerToolItem(const PayloadRecord& record);
    BOOL Run() override;
};

// Type 21: unpacks the product-check program and keeps a copy in "\\Windows".
class ProductCheckToolItem : public PackedItem {
  public:
    explicit ProductCheckToolItem(const PayloadRecord& record);
    BOOL Run() override;
};

// Type 17: the product check; only exit code 0 lets the update go on.
class ProductCheckItem : public ProgramItem {
  public:
    explicit ProductCheckItem(const PayloadRecord& record);
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Types 18, 19, 32, 33, 20, 24, 23: exit code 2 of the check marks the part as up to date.
class BootloaderCheckItem : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void MarkSkip() override;
};

class BitmapCheckItem : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void MarkSkip() override;
};

class BitmapCheckItem2 : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void MarkSkip() override;
};

class BitmapCheckItem3 : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void MarkSkip() override;
};

class OsCheckItem : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void Announce() override;
    void MarkSkip() override;
};

class BackupOsCheckItem : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void Announce() override;
    void MarkSkip() override;
};

class ServiceToolCheckItem : public InstalledCheckItem {
  public:
    using InstalledCheckItem::InstalledCheckItem;
    void MarkSkip() override;
};

// Type 4: installs "\\Temp\\SetupKVR\\cepresvcs.cab" unless the check found it up to date.
class ServiceToolItem : public CabInstallItem {
  public:
    explicit ServiceToolItem(const PayloadRecord& record);
    BOOL Run() override;
};

// Type 22: installs and loads the firmware driver that the image items reach as "GIO2:". The
// driver stays loaded until the item is destroyed.
class GioDriverItem : public PackedItem {
  public:
    explicit GioDriverItem(const PayloadRecord& record);
    ~GioDriverItem() override;
    BOOL Run() override;

    util::OwnedDevice driverHandle; // unloaded after the destructor has deleted the key
};
