#include "items/item_factory.h"

#include "items/image_items.h"
#include "items/maintenance_items.h"
#include "items/setup_items.h"
#include "items/tool_items.h"

#include <new>

UpdateItem* CreateTableItem(std::uint32_t typeCode, const PayloadRecord& record) {
    switch (typeCode) {
    case 1:
        return new (std::nothrow) UnpackerToolItem(record);
    case 2:
        return new (std::nothrow) ApplicationItem(record, u"Updating Application(CORAL)...");
    case 3:
        return new (std::nothrow) ApplicationItem(record, u"Updating Application(VEX)...");
    case 4:
        return new (std::nothrow) ServiceToolItem(record);
    case 5:
        return new (std::nothrow) OsImageItem(record);
    case 6:
        return new (std::nothrow) OsPartItem(record, 6);
    case 7:
        return new (std::nothrow) CpuSetupItem(record);
    case 8:
        return new (std::nothrow) BitmapItem(record);
    case 9:
        return new (std::nothrow) BootloaderItem(record);
    case 10:
        return new (std::nothrow) VersionInfoItem(record);
    case 11:
        return new (std::nothrow) CpuToolsItem(record);
    case 12:
        return new (std::nothrow) OsSetupItem(record);
    case 15:
        return new (std::nothrow) ApplicationItem(record, u"Updating Application(TIDE)...");
    case 16:
        return new (std::nothrow) ExternalStoreCheckItem(record);
    case 17:
        return new (std::nothrow) ProductCheckItem(record);
    case 18:
        return new (std::nothrow) BootloaderCheckItem(record);
    case 19:
        return new (std::nothrow) BitmapCheckItem(record);
    case 20:
        return new (std::nothrow) OsCheckItem(record);
    case 21:
        return new (std::nothrow) ProductCheckToolItem(record);
    case 22:
        return new (std::nothrow) GioDriverItem(record);
    case 23:
        return new (std::nothrow) ServiceToolCheckItem(record);
    case 24:
        return new (std::nothrow) BackupOsCheckItem(record);
    case 25:
        return new (std::nothrow) BackupOsImageItem(record);
    case 26:
        return new (std::nothrow) OsPartItem(record, 26);
    case 29:
        return new (std::nothrow) ApplicationItem(record, u"Updating Application(ORB)...");
    case 30:
        return new (std::nothrow) BitmapItem2(record);
    case 31:
        return new (std::nothrow) BitmapItem3(record);
    case 32:
        return new (std::nothrow) BitmapCheckItem2(record);
    case 33:
        return new (std::nothrow) BitmapCheckItem3(record);
    case 35:
        return new (std::nothrow) SetupProgramItem(record);
    case 36:
        return new (std::nothrow) SetupMainItem(record);
    case 37:
        return new (std::nothrow) CleaningItem(record);
    case 39:
        return new (std::nothrow) PauseItem(record);
    case 41:
        return new (std::nothrow) ConfigCheckItem(record);
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 48:
        return new (std::nothrow) SetupMainVariantItem(record);
    case 50:
        return new (std::nothrow) SetupMainResetItem(record);
    case 51:
        return new (std::nothrow) SetupMainChildResetItem(record);
    default:
        return nullptr; // codes that make no item, or fail the list construction
    }
}

UpdateItem* CreateInstallerPrepareItem() {
    return new (std::nothrow) InstallerPrepareItem();
}

UpdateItem* CreatePauseItem() {
    return new (std::nothrow) PauseItem();
}

UpdateItem* CreateRelaunchItem() {
    return new (std::nothrow) RelaunchItem();
}
