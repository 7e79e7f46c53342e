#include "items/run_and_wait.h"

#include "ce/kernel.h"
#include "items/item_model.h"
#include "items/update_item.h"
#include "package/payload_helpers.h"
#include "util/run_and_wait.h"

namespace {

PayloadRecord PayloadOf(const UpdateItem& item) {
    return PayloadRecord{
        item.packageFile, item.payloadOffset, item.payloadLength, item.payloadCheck, nullptr, 0};
}

} // namespace

BOOL RunAndWait(UpdateItem& item, PROCESS_INFORMATION& process, LONG expected, DWORD* store) {
    return RunAndWait(process, static_cast<DWORD>(item.waitLimit), expected, store);
}

BOOL ExtractPayload(UpdateItem& item) {
    return ExtractPayload(PayloadOf(item), item.workFolder, item.payloadFile);
}

BOOL RunUnpacker(UpdateItem& item) {
    return RunUnpacker(static_cast<DWORD>(item.waitLimit));
}

BOOL MovePayloadFile(UpdateItem& item, LPCWSTR targetPath) {
    (void)item; // the plain payload always lies at the one fixed path
    return MovePayloadFile(targetPath);
}

BOOL UnpackPayload(UpdateItem& item) {
    return UnpackPayload(item, ScratchFolder::Remove);
}

BOOL UnpackPayload(UpdateItem& item, ScratchFolder scratch) {
    if ((scratch != ScratchFolder::Shared && !RemoveFolderTree(item_paths::kScratchFolder)) ||
        !CreateFolderPath(item_paths::kScratchFolder)) {
        return FALSE;
    }
    BOOL result = ExtractPayload(item) && RunUnpacker(item);
    DeleteFileW(item_paths::kPackedPayloadFile);
    if (scratch == ScratchFolder::Remove || (!result && scratch == ScratchFolder::Keep)) {
        RemoveFolderTree(item_paths::kScratchFolder); // outcome ignored: the result stands
    }
    return result;
}
