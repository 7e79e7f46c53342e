// The base of the kinds whose payload is a packed folder.
#pragma once

#include "items/item_model.h"
#include "items/run_and_wait.h"
#include "items/update_item.h"

// An item whose payload is a packed folder, unpacked by the folder unpacker.
class PackedItem : public UpdateItem {
  public:
    explicit PackedItem(const PayloadRecord& record);

    // Unpacks the payload, posting nothing.
    BOOL Run() override;
};
