#include "items/update_item.h"

#include "wire/container.h"

#include "ce/kernel.h"
#include "channels/status_queue.h"
#include "items/item_model.h"
#include "util/system_utils.h"

#include <cstdint>
#include <memory>
#include <new>

namespace {

constexpr DWORD kVerifyBlockBytes = 262144; // the payload is read in blocks of 256 KiB

// A block buffer that lies at the same place within a page as the file offset it is read from
// (blocks are whole pages, so every block of a payload keeps it). The copy out of the file cache
// runs several times slower when the buffer lies a few bytes past the data's place within the
// page, as any heap block may.
class BlockBuffer {
  public:
    bool Allocate(DWORD fileOffset) {
        constexpr std::uintptr_t kPage = 4096;
        raw_.reset(new (std::nothrow) BYTE[kVerifyBlockBytes + kPage]);
        if (!raw_) {
            return false;
        }
        const auto at = reinterpret_cast<std::uintptr_t>(raw_.get());
        data_ = raw_.get() + (fileOffset % kPage + kPage - at % kPage) % kPage;
        return true;
    }
    BYTE* get() const { return data_; }

  private:
    std::unique_ptr<BYTE[]> raw_;
    BYTE* data_ = nullptr;
};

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
    BlockBuffer buffer;
    if (!buffer.Allocate(offset)) {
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
    // With a sink, a short read fails, because the sink has missed the rest; without one, the
    // partial sum goes on to the comparison.
    if (read == PayloadRead::Failed || (read == PayloadRead::Short && sink != nullptr)) {
        return FALSE;
    }
    // The check value is the complement of the sum: a sum of 0x1234 needs 0xFFFFEDCB, and an empty
    // payload needs 0xFFFFFFFF.
    return payloadCheck == static_cast<DWORD>(~sum);
}

DWORD UpdateItem::PayloadOffset() {
    return payloadOffset;
}
