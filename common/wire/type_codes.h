// The package's type codes: what each makes of its table entry, the item kind it names, the
// payload it takes and the fixed paths it relies on, and the class and constructor arguments of
// that kind. One table, expanded by the item list construction (DescribeTypeCode), the item
// factory (items/item_factory.cpp) and the packaging tool, which names the kind of item each
// entry gives, prints the table as the manifest's reference ("mkpackage types") and warns of
// entries whose kind needs an entry the package lacks.
#pragma once

#include <cstdint>

enum class EntryAction {
    Fail,        // the list construction fails
    NoItem,      // the entry is passed over, its payload skipped
    Item,        // an item is created
    CheckItem,   // an item is created unless the no-skip option is on
    VersionItem, // an item is created only when the launcher starts at stage 9
};

// What the kind makes of its payload.
enum class PayloadForm {
    None,   // nothing: any payload (size = 0 will do)
    Plain,  // the file as it is
    Packed, // a packed folder, placed by the folder unpacker (the type-1 entry)
    Image,  // a packed folder with an image that the firmware writer "GIO2:" (the type-22
            // entry) writes
};

// The fixed paths that several kinds rely on, as the reference shows them.
namespace type_code_texts {
inline constexpr const char kRunsAppSetup[] = "runs \\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe";
inline constexpr const char kRunsAppSetupMain[] =
    "runs \\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe";
inline constexpr const char kRunsProductCheck[] = "runs \\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe";
inline constexpr const char kOsImageDisk[] =
    "from [[os_image]]: \\Temp\\SetupKVR\\OsTool\\vfdisk.dll, osdisk.bin";
inline constexpr const char kOsImagePart[] = "from [[os_image]]: \\Temp\\SetupKVR\\nksub.bin";
} // namespace type_code_texts

// X(code, action, kind, payload, paths, Class, constructor arguments after the payload
// record...). kind is null and Class void where the code makes no item; paths are the files a
// packed payload must place (or what the kind does with them). Codes not listed (0, 13, 14, 28,
// 38, 40, 49, above 51) fail the list construction.
#define SETUP_TYPE_CODE_TABLE(X)                                                                   \
    X(1, Item, "UnpackerToolItem", Plain,                                                          \
      "the unpacker program; installed as \\Windows\\packfolder.exe", UnpackerToolItem)            \
    X(2, Item, "ApplicationItem(CORAL)", Packed, type_code_texts::kRunsAppSetup, ApplicationItem,  \
      u"Updating Application(CORAL)...")                                                           \
    X(3, Item, "ApplicationItem(VEX)", Packed, type_code_texts::kRunsAppSetup, ApplicationItem,    \
      u"Updating Application(VEX)...")                                                             \
    X(4, Item, "ServiceToolItem", Packed,                                                          \
      "\\Temp\\SetupKVR\\cepresvcs.cab, installed by \\Windows\\wceload.exe", ServiceToolItem)     \
    X(5, Item, "OsImageItem", Image, type_code_texts::kOsImageDisk, OsImageItem)                   \
    X(6, Item, "OsPartItem", Image, type_code_texts::kOsImagePart, OsPartItem, 6u)                 \
    X(7, Item, "CpuSetupItem", Packed,                                                             \
      "\\Temp\\SetupKVR\\CpuTool\\CESetloader._ex, Setupmrltcpu.exe", CpuSetupItem)                \
    X(8, Item, "BitmapItem", Image, "\\Temp\\SetupKVR\\bmp.bin", BitmapItem)                       \
    X(9, Item, "BootloaderItem", Image, "\\Temp\\SetupKVR\\eboot.bin", BootloaderItem)             \
    X(10, VersionItem, "VersionInfoItem", Plain, "the version text", VersionInfoItem)              \
    X(11, Item, "CpuToolsItem", Packed, "the CPU tools, below \\Temp\\SetupKVR\\CpuTool",          \
      CpuToolsItem)                                                                                \
    X(12, Item, "OsSetupItem", Packed, "runs \\Temp\\SetupKVR\\SetupMrlt.exe", OsSetupItem)        \
    X(15, Item, "ApplicationItem(TIDE)", Packed, type_code_texts::kRunsAppSetup, ApplicationItem,  \
      u"Updating Application(TIDE)...")                                                            \
    X(16, Item, "ExternalStoreCheckItem", None, "", ExternalStoreCheckItem)                        \
    X(17, Item, "ProductCheckItem", Packed, type_code_texts::kRunsProductCheck, ProductCheckItem)  \
    X(18, CheckItem, "BootloaderCheckItem", Packed, type_code_texts::kRunsProductCheck,            \
      BootloaderCheckItem)                                                                         \
    X(19, CheckItem, "BitmapCheckItem", Packed, type_code_texts::kRunsProductCheck,                \
      BitmapCheckItem)                                                                             \
    X(20, CheckItem, "OsCheckItem", Packed, type_code_texts::kRunsProductCheck, OsCheckItem)       \
    X(21, Item, "ProductCheckToolItem", Packed,                                                    \
      "\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe, kept in \\Windows", ProductCheckToolItem)       \
    X(22, Item, "GioDriverItem", Packed,                                                           \
      "\\Temp\\SetupKVR\\gioupbin.dll, loaded as GIO2:", GioDriverItem)                            \
    X(23, CheckItem, "ServiceToolCheckItem", Packed, type_code_texts::kRunsProductCheck,           \
      ServiceToolCheckItem)                                                                        \
    X(24, CheckItem, "BackupOsCheckItem", Packed, type_code_texts::kRunsProductCheck,              \
      BackupOsCheckItem)                                                                           \
    X(25, Item, "BackupOsImageItem", Image, type_code_texts::kOsImageDisk, BackupOsImageItem)      \
    X(26, Item, "OsPartItem(backup)", Image, type_code_texts::kOsImagePart, OsPartItem, 26u)       \
    X(27, NoItem, nullptr, None, "the digest table that build adds", void)                         \
    X(29, Item, "ApplicationItem(ORB)", Packed, type_code_texts::kRunsAppSetup, ApplicationItem,   \
      u"Updating Application(ORB)...")                                                             \
    X(30, Item, "BitmapItem2", Image, "\\Temp\\SetupKVR\\bmp.bin", BitmapItem2)                    \
    X(31, Item, "BitmapItem3", Image, "\\Temp\\SetupKVR\\bmp.bin", BitmapItem3)                    \
    X(32, CheckItem, "BitmapCheckItem2", Packed, type_code_texts::kRunsProductCheck,               \
      BitmapCheckItem2)                                                                            \
    X(33, CheckItem, "BitmapCheckItem3", Packed, type_code_texts::kRunsProductCheck,               \
      BitmapCheckItem3)                                                                            \
    X(34, NoItem, nullptr, None, "", void)                                                         \
    X(35, Item, "SetupProgramItem", Packed, type_code_texts::kRunsAppSetup, SetupProgramItem)      \
    X(36, Item, "SetupMainItem", Packed, type_code_texts::kRunsAppSetupMain, SetupMainItem)        \
    X(37, Item, "CleaningItem", None, "removes \\ROMDisk2\\Temp\\SetupKVR", CleaningItem)          \
    X(39, Item, "PauseItem", None, "", PauseItem)                                                  \
    X(41, Item, "ConfigCheckItem", Packed, "runs \\ROMDisk2\\Temp\\SetupKVR\\ChkKvrConfig.exe",    \
      ConfigCheckItem)                                                                             \
    X(42, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(43, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(44, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(45, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(46, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(47, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(48, Item, "SetupMainVariantItem", Packed, type_code_texts::kRunsAppSetupMain,                \
      SetupMainVariantItem)                                                                        \
    X(50, Item, "SetupMainResetItem", Packed, type_code_texts::kRunsAppSetupMain,                  \
      SetupMainResetItem)                                                                          \
    X(51, Item, "SetupMainChildResetItem", Packed, type_code_texts::kRunsAppSetupMain,             \
      SetupMainChildResetItem)

struct TypeCodeInfo {
    EntryAction action;
    const char* kind; // class name of the item, or null
    PayloadForm payload = PayloadForm::None;
    const char* paths = ""; // the fixed paths the kind relies on
};

inline TypeCodeInfo DescribeTypeCode(std::uint32_t code) {
    switch (code) {
#define SETUP_DESCRIBE_TYPE_CODE(code, action, kind, payload, paths, ...)                          \
    case code:                                                                                     \
        return {EntryAction::action, kind, PayloadForm::payload, paths};
        SETUP_TYPE_CODE_TABLE(SETUP_DESCRIBE_TYPE_CODE)
#undef SETUP_DESCRIBE_TYPE_CODE
    default:
        return {EntryAction::Fail, nullptr};
    }
}

// Every listed code, in ascending order.
inline constexpr std::uint32_t kTypeCodes[] = {
#define SETUP_LIST_TYPE_CODE(code, ...) code,
    SETUP_TYPE_CODE_TABLE(SETUP_LIST_TYPE_CODE)
#undef SETUP_LIST_TYPE_CODE
};

// The entries that install what other kinds need.
inline constexpr std::uint32_t kUnpackerTypeCode = 1;
inline constexpr std::uint32_t kFirmwareWriterTypeCode = 22;
