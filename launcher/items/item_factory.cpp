#include "items/item_factory.h"

#include "items/image_items.h"
#include "items/maintenance_items.h"
#include "items/setup_items.h"
#include "items/tool_items.h"

#include "wire/type_codes.h"

#include <memory>
#include <new>
#include <type_traits>

namespace {

// One kind of the type-code table; null for the codes that make no item.
template <typename Item, typename... Args>
std::unique_ptr<UpdateItem> MakeItem(const PayloadRecord& record, Args... args) {
    if constexpr (std::is_void_v<Item>) {
        (void)record;
        return nullptr;
    } else {
        return std::unique_ptr<UpdateItem>(new (std::nothrow) Item(record, args...));
    }
}

} // namespace

std::unique_ptr<UpdateItem> CreateTableItem(std::uint32_t typeCode, const PayloadRecord& record) {
    switch (typeCode) {
#define SETUP_CREATE_TABLE_ITEM(code, action, kind, payload, paths, Class, ...)                    \
    case code:                                                                                     \
        return MakeItem<Class>(record __VA_OPT__(, ) __VA_ARGS__);
        SETUP_TYPE_CODE_TABLE(SETUP_CREATE_TABLE_ITEM)
#undef SETUP_CREATE_TABLE_ITEM
    default:
        return nullptr; // codes that fail the list construction
    }
}

std::unique_ptr<UpdateItem> CreateInstallerPrepareItem() {
    return std::unique_ptr<UpdateItem>(new (std::nothrow) InstallerPrepareItem());
}

std::unique_ptr<UpdateItem> CreatePauseItem() {
    return std::unique_ptr<UpdateItem>(new (std::nothrow) PauseItem());
}

std::unique_ptr<UpdateItem> CreateRelaunchItem() {
    return std::unique_ptr<UpdateItem>(new (std::nothrow) RelaunchItem());
}
