#include "items/packed_item.h"

#include "items/item_model.h"
#include "util/system_utils.h"

PackedItem::PackedItem(const PayloadRecord& record) : UpdateItem(record) {
    JoinText(workFolder, MAX_PATH, item_paths::kPackedWorkFolder);
    JoinText(payloadFile, MAX_PATH, item_paths::kPackedPayloadFile);
}

BOOL PackedItem::Run() {
    return UnpackPayload(*this);
}
