// The base of every update step. Items are made by the item list construction from the
// package table, verify their payload, and run one after the other on the worker thread.
#pragma once

#include "ce/types.h"
#include "package/payload_record.h"

class StatusQueue;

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
