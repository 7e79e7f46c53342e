#include "items/item_model.h"

#include "channels/status_queue.h"

void PostItemText(UpdateItem& item, LPCWSTR text) {
    if (item.statusQueue != nullptr) {
        item.statusQueue->PostText(text);
    }
}
