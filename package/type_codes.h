// What each package type code makes of its entry. Shared by the item list construction and
// the packaging tool, which names the kind of item each entry gives.
#pragma once

#include <cstdint>

enum class EntryAction {
    Fail,        // the list construction fails
    NoItem,      // the entry is passed over, its payload skipped
    Item,        // an item is created
    CheckItem,   // an item is created unless the no-skip option is on
    VersionItem, // an item is created only when the launcher starts at stage 9
};

struct TypeCodeInfo {
    EntryAction action;
    const char* kind; // class name of the item, or null
};

// The whole type-code table; codes above 51 fail.
inline TypeCodeInfo DescribeTypeCode(std::uint32_t code) {
    switch (code) {
    case 1: return {EntryAction::Item, "UnpackerToolItem"};
    case 2: return {EntryAction::Item, "ApplicationItem(CORAL)"};
    case 3: return {EntryAction::Item, "ApplicationItem(VEX)"};
    case 4: return {EntryAction::Item, "ServiceToolItem"};
    case 5: return {EntryAction::Item, "OsImageItem"};
    case 6: return {EntryAction::Item, "OsPartItem"};
    case 7: return {EntryAction::Item, "CpuSetupItem"};
    case 8: return {EntryAction::Item, "BitmapItem"};
    case 9: return {EntryAction::Item, "BootloaderItem"};
    case 10: return {EntryAction::VersionItem, "VersionInfoItem"};
    case 11: return {EntryAction::Item, "CpuToolsItem"};
    case 12: return {EntryAction::Item, "OsSetupItem"};
    case 15: return {EntryAction::Item, "ApplicationItem(TIDE)"};
    case 16: return {EntryAction::Item, "ExternalStoreCheckItem"};
    case 17: return {EntryAction::Item, "ProductCheckItem"};
    case 18: return {EntryAction::CheckItem, "BootloaderCheckItem"};
    case 19: return {EntryAction::CheckItem, "BitmapCheckItem"};
    case 20: return {EntryAction::CheckItem, "OsCheckItem"};
    case 21: return {EntryAction::Item, "ProductCheckToolItem"};
    case 22: return {EntryAction::Item, "GioDriverItem"};
    case 23: return {EntryAction::CheckItem, "ServiceToolCheckItem"};
    case 24: return {EntryAction::CheckItem, "BackupOsCheckItem"};
    case 25: return {EntryAction::Item, "BackupOsImageItem"};
    case 26: return {EntryAction::Item, "OsPartItem(backup)"};
    case 27: return {EntryAction::NoItem, nullptr};
    case 29: return {EntryAction::Item, "ApplicationItem(ORB)"};
    case 30: return {EntryAction::Item, "BitmapItem2"};
    case 31: return {EntryAction::Item, "BitmapItem3"};
    case 32: return {EntryAction::CheckItem, "BitmapCheckItem2"};
    case 33: return {EntryAction::CheckItem, "BitmapCheckItem3"};
    case 34: return {EntryAction::NoItem, nullptr};
    case 35: return {EntryAction::Item, "SetupProgramItem"};
    case 36: return {EntryAction::Item, "SetupMainItem"};
    case 37: return {EntryAction::Item, "CleaningItem"};
    case 39: return {EntryAction::Item, "PauseItem"};
    case 41: return {EntryAction::Item, "ConfigCheckItem"};
    case 42: case 43: case 44: case 45: case 46: case 47: case 48:
        return {EntryAction::Item, "SetupMainVariantItem"};
    case 50: return {EntryAction::Item, "SetupMainResetItem"};
    case 51: return {EntryAction::Item, "SetupMainChildResetItem"};
    default: return {EntryAction::Fail, nullptr}; // 0, 13, 14, 28, 38, 40, 49, above 51
    }
}
