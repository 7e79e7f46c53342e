// Creation of the item kinds, as the item list construction needs them.
#pragma once

#include "items/update_item.h"

#include <cstdint>
#include <memory>

// The item kind of a type code that DescribeTypeCode (wire/type_codes.h) maps to an item;
// null when the code makes no item or the allocation fails.
std::unique_ptr<UpdateItem> CreateTableItem(std::uint32_t typeCode, const PayloadRecord& record);
// The items the list construction adds by itself (no payload); null when allocation fails.
std::unique_ptr<UpdateItem> CreateInstallerPrepareItem();
std::unique_ptr<UpdateItem> CreatePauseItem();
std::unique_ptr<UpdateItem> CreateRelaunchItem();
