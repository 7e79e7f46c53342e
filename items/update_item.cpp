#include "items/update_item.h"

#include "wire/container.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "channels/status_queue.h"
#include "items/item_model.h"
#include "util/system_utils.h"

#include <atomic>
#include <memory>
#include <new>

namespace {

constexpr DWORD kVerifyBlockBytes = 262144; // the payload is read in blocks of 256 KiB

// Reads the blocks of one payload on a thread of its own, one block ahead of the caller, into
// two buffers that take turns: while the caller sums (and digests) one block, the next one is
// read. With a sink the sum is taken beside the read, since the digest is the slower part.
//
// Shared between the two threads: each slot. A slot belongs to the reader from its `free`
// event to its `filled` event and to the caller from `filled` to `free`; `stop` is set by the
// caller only. The reader reads exactly the payload's blocks in order, so the file is left where
// a plain read would leave it.
class BlockPipeline {
  public:
    BlockPipeline(HANDLE file, DWORD length, bool sumBesideRead)
        : file_(file), length_(length), sumBesideRead_(sumBesideRead) {}
    ~BlockPipeline() {
        if (thread_ != nullptr) {
            stop_.store(true);
            for (Slot& slot : slots_) {
                SetEvent(slot.free);
            }
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        for (Slot& slot : slots_) {
            for (HANDLE event : {slot.free, slot.filled}) {
                if (event != nullptr) {
                    CloseHandle(event);
                }
            }
        }
    }
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // False when no thread, event or buffer can be had: the caller then reads by itself.
    bool Start() {
        for (Slot& slot : slots_) {
            slot.data.reset(new (std::nothrow) BYTE[kVerifyBlockBytes]);
            slot.free = CreateEventW(nullptr, FALSE, TRUE, nullptr);
            slot.filled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (!slot.data || slot.free == nullptr || slot.filled == nullptr) {
                return false;
            }
        }
        thread_ = CreateThread(nullptr, 0, &BlockPipeline::ReaderThread, this, 0, nullptr);
        return thread_ != nullptr;
    }

    PayloadRead Consume(PayloadBlockSink* sink, DWORD& sum) {
        DWORD remaining = length_;
        for (unsigned k = 0; remaining > 0; ++k) {
            Slot& slot = slots_[k % 2];
            WaitForSingleObject(slot.filled, INFINITE);
            if (!slot.complete) {
                return PayloadRead::Short; // the reader has ended
            }
            sum += sumBesideRead_ ? slot.sum : ByteSum(slot.data.get(), slot.size);
            if (sink != nullptr) {
                sink->Add(slot.data.get(), slot.size);
            }
            remaining -= slot.size;
            SetEvent(slot.free);
        }
        return PayloadRead::Complete;
    }

  private:
    struct Slot {
        std::unique_ptr<BYTE[]> data;
        DWORD size = 0;
        DWORD sum = 0;
        bool complete = false;
        HANDLE free = nullptr;
        HANDLE filled = nullptr;
    };

    static DWORD ReaderThread(LPVOID parameter) {
        auto* self = static_cast<BlockPipeline*>(parameter);
        DWORD remaining = self->length_;
        for (unsigned k = 0; remaining > 0; ++k) {
            Slot& slot = self->slots_[k % 2];
            WaitForSingleObject(slot.free, INFINITE);
            if (self->stop_.load()) {
                break;
            }
            slot.size = remaining < kVerifyBlockBytes ? remaining : kVerifyBlockBytes;
            DWORD read = 0;
            slot.complete = ReadFile(self->file_, slot.data.get(), slot.size, &read, nullptr) &&
                            read == slot.size;
            if (slot.complete && self->sumBesideRead_) {
                slot.sum = ByteSum(slot.data.get(), slot.size);
            }
            SetEvent(slot.filled);
            if (!slot.complete) {
                break;
            }
            remaining -= slot.size;
        }
        return 0;
    }

    HANDLE file_;
    DWORD length_;
    bool sumBesideRead_;
    Slot slots_[2];
    std::atomic<bool> stop_{false};
    HANDLE thread_ = nullptr;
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
    if (length > kVerifyBlockBytes) {
        BlockPipeline pipeline(file, length, sink != nullptr);
        if (pipeline.Start()) {
            return pipeline.Consume(sink, sum);
        }
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kVerifyBlockBytes]);
    if (!buffer) {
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
