// The package's type codes: what each makes of its table entry, the item kind it names, and
// the class and constructor arguments of that kind. One table, expanded by the item list
// construction (DescribeTypeCode), the item factory (items/item_factory.cpp) and the
// packaging tool, which names the kind of item each entry gives.
#pragma once

#include <cstdint>

enum class EntryAction {
    Fail,        // the list construction fails
    NoItem,      // the entry is passed over, its payload skipped
    Item,        // an item is created
    CheckItem,   // an item is created unless the no-skip option is on
    VersionItem, // an item is created only when the launcher starts at stage 9
};

// X(code, action, kind, Class, constructor arguments after the payload record...). Class is
// void where the code makes no item. Codes not listed (0, 13, 14, 28, 38, 40, 49, above 51)
// fail the list construction.
#define SETUP_TYPE_CODE_TABLE(X)                                                                   \
    X(1, Item, "UnpackerToolItem", UnpackerToolItem)                                               \
    X(2, Item, "ApplicationItem(CORAL)", ApplicationItem, u"Updating Application(CORAL)...")       \
    X(3, Item, "ApplicationItem(VEX)", ApplicationItem, u"Updating Application(VEX)...")           \
    X(4, Item, "ServiceToolItem", ServiceToolItem)                                                 \
    X(5, Item, "OsImageItem", OsImageItem)                                                         \
    X(6, Item, "OsPartItem", OsPartItem, 6u)                                                       \
    X(7, Item, "CpuSetupItem", CpuSetupItem)                                                       \
    X(8, Item, "BitmapItem", BitmapItem)                                                           \
    X(9, Item, "BootloaderItem", BootloaderItem)                                                   \
    X(10, VersionItem, "VersionInfoItem", VersionInfoItem)                                         \
    X(11, Item, "CpuToolsItem", CpuToolsItem)                                                      \
    X(12, Item, "OsSetupItem", OsSetupItem)                                                        \
    X(15, Item, "ApplicationItem(TIDE)", ApplicationItem, u"Updating Application(TIDE)...")        \
    X(16, Item, "ExternalStoreCheckItem", ExternalStoreCheckItem)                                  \
    X(17, Item, "ProductCheckItem", ProductCheckItem)                                              \
    X(18, CheckItem, "BootloaderCheckItem", BootloaderCheckItem)                                   \
    X(19, CheckItem, "BitmapCheckItem", BitmapCheckItem)                                           \
    X(20, CheckItem, "OsCheckItem", OsCheckItem)                                                   \
    X(21, Item, "ProductCheckToolItem", ProductCheckToolItem)                                      \
    X(22, Item, "GioDriverItem", GioDriverItem)                                                    \
    X(23, CheckItem, "ServiceToolCheckItem", ServiceToolCheckItem)                                 \
    X(24, CheckItem, "BackupOsCheckItem", BackupOsCheckItem)                                       \
    X(25, Item, "BackupOsImageItem", BackupOsImageItem)                                            \
    X(26, Item, "OsPartItem(backup)", OsPartItem, 26u)                                             \
    X(27, NoItem, nullptr, void)                                                                   \
    X(29, Item, "ApplicationItem(ORB)", ApplicationItem, u"Updating Application(ORB)...")          \
    X(30, Item, "BitmapItem2", BitmapItem2)                                                        \
    X(31, Item, "BitmapItem3", BitmapItem3)                                                        \
    X(32, CheckItem, "BitmapCheckItem2", BitmapCheckItem2)                                         \
    X(33, CheckItem, "BitmapCheckItem3", BitmapCheckItem3)                                         \
    X(34, NoItem, nullptr, void)                                                                   \
    X(35, Item, "SetupProgramItem", SetupProgramItem)                                              \
    X(36, Item, "SetupMainItem", SetupMainItem)                                                    \
    X(37, Item, "CleaningItem", CleaningItem)                                                      \
    X(39, Item, "PauseItem", PauseItem)                                                            \
    X(41, Item, "ConfigCheckItem", ConfigCheckItem)                                                \
    X(42, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(43, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(44, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(45, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(46, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(47, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(48, Item, "SetupMainVariantItem", SetupMainVariantItem)                                      \
    X(50, Item, "SetupMainResetItem", SetupMainResetItem)                                          \
    X(51, Item, "SetupMainChildResetItem", SetupMainChildResetItem)

struct TypeCodeInfo {
    EntryAction action;
    const char* kind; // class name of the item, or null
};

inline TypeCodeInfo DescribeTypeCode(std::uint32_t code) {
    switch (code) {
#define SETUP_DESCRIBE_TYPE_CODE(code, action, kind, ...)                                          \
    case code:                                                                                     \
        return {EntryAction::action, kind};
        SETUP_TYPE_CODE_TABLE(SETUP_DESCRIBE_TYPE_CODE)
#undef SETUP_DESCRIBE_TYPE_CODE
    default:
        return {EntryAction::Fail, nullptr};
    }
}
