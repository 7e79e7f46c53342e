// The base of every update step. Items are made by the item list construction from the
// package table, verify their payload, and run one after the other on the worker thread.
#pragma once

#include "ce/types.h"
#include "package/payload_record.h"

class StatusQueue;

// Receives every block of a payload as it is read for the check, so that a digest is computed
// over the same buffers.
class PayloadBlockSink {
  public:
    virtual void Add(const BYTE* data, DWORD size) = 0;

  protected:
    ~PayloadBlockSink() = default;
};

enum class PayloadRead {
    Complete,
    Short,  // a block could not be read completely; the sum covers the blocks before it
    Failed, // the file could not be positioned or no buffer could be had; nothing was read
};

// Reads `length` bytes of the file at `offset` in blocks of 256 KiB, adds them to `sum` and
// hands each to `sink` (when given).
PayloadRead ReadPayloadBlocks(HANDLE file, DWORD offset, DWORD length, PayloadBlockSink* sink,
                              DWORD& sum);

class UpdateItem {
  public:
    // An item without payload: the four payload fields are 0.
    UpdateItem();
    explicit UpdateItem(const PayloadRecord& record);
    virtual ~UpdateItem();
    UpdateItem(const UpdateItem&) = delete;
    UpdateItem& operator=(const UpdateItem&) = delete;

    virtual void AttachStatusQueue(StatusQueue* queue);
    // True when the payload's bytes give the stored check value (and a queue is attached).
    virtual BOOL VerifyPayload();
    // The same check with every block read also handed to `sink`; with a sink the payload must
    // moreover be read completely.
    BOOL VerifyPayload(PayloadBlockSink* sink);
    virtual DWORD PayloadOffset();
    // True: the step succeeded or was skipped; false ends the update run.
    virtual BOOL Run() = 0;

    StatusQueue* statusQueue = nullptr;
    WCHAR workFolder[MAX_PATH] = {};
    WCHAR payloadFile[MAX_PATH] = {};
    LONG waitLimit = -1;
    DWORD typeCode = 0;
    HANDLE packageFile = nullptr;
    DWORD payloadOffset = 0;
    DWORD payloadLength = 0;
    DWORD payloadCheck = 0;
};
