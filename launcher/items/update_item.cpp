#include "items/update_item.h"

#include "wire/container.h"

#include "ce/kernel.h"
#include "channels/status_queue.h"
#include "items/item_model.h"
#include "package/cache_copy_buffer.h"
#include "util/system_utils.h"

namespace {

constexpr DWORD kVerifyBlockBytes = 262144; // the payload is read in blocks of 256 KiB

} // namespace

UpdateItem::UpdateItem() {
    JoinText(workFolder, MAX_PATH, item_paths::kPlainWorkFolder);
    JoinText(payloadFile, MAX_PATH, item_paths::kPlainPayloadFile);
}

UpdateItem::UpdateItem(const PayloadRecord& record) : UpdateItem() {
    packageFile = record.packageFile;
    payloadOffset = record.payloadOffset;
    payloadLength = record.payloadLength;
    payloadCheck = record.payloadCheck;
}

UpdateItem::~UpdateItem() = default;

void UpdateItem::AttachStatusQueue(StatusQueue* queue) {
    statusQueue = queue;
}

PayloadRead ReadPayloadBlocks(HANDLE file, DWORD offset, DWORD length, PayloadBlockSink* sink,
                              DWORD& sum) {
    // With the high part given, offsets from 2 GiB up are not taken as negative distances.
    LONG high = 0;
    if (SetFilePointer(file, static_cast<LONG>(offset), &high, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) {
        return PayloadRead::Failed;
    }
    CacheCopyBuffer buffer;
    if (!buffer.Allocate(kVerifyBlockBytes, offset)) {
        return PayloadRead::Failed;
    }
    DWORD remaining = length;
    while (remaining > 0) {
        DWORD n = remaining < kVerifyBlockBytes ? remaining : kVerifyBlockBytes;
        DWORD read = 0;
        if (!ReadFile(file, buffer.get(), n, &read, nullptr) || read < n) {
            return PayloadRead::Short; // the sum covers only the blocks read completely
        }
        sum += ByteSum(buffer.get(), n);
        if (sink != nullptr) {
            sink->Add(buffer.get(), n);
        }
        remaining -= n;
    }
    return PayloadRead::Complete;
}

BOOL UpdateItem::VerifyPayload() {
    return VerifyPayload(nullptr);
}

BOOL UpdateItem::VerifyPayload(PayloadBlockSink* sink) {
    if (statusQueue == nullptr) {
        return FALSE;
    }
    if (packageFile == nullptr || packageFile == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD sum = 0;
    const PayloadRead read =
        ReadPayloadBlocks(packageFile, payloadOffset, payloadLength, sink, sum);
    if (read == PayloadRead::Failed || (read == PayloadRead::Short && sink != nullptr)) {
        return FALSE;
    }
    return payloadCheck == static_cast<DWORD>(~sum);
}

DWORD UpdateItem::PayloadOffset() {
    return payloadOffset;
}
