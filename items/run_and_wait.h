// The operations every item kind uses: waiting for a started program and unpacking a packed
// payload into the scratch folder "\\Temp\\SetupKVR".
#pragma once

#include "ce/types.h"

class UpdateItem;

// Waits (item.waitLimit) for a program just started with CreateProcessW and checks its exit
// code: -1 accepts any code. The code is stored in *store (when given) only on success. Both
// handles of `process` are closed, and set to null, on every path.
BOOL RunAndWait(UpdateItem& item, PROCESS_INFORMATION& process, LONG expected, DWORD* store);

// What becomes of the scratch folder after a successful unpacking.
enum class ScratchFolder {
    Remove, // removed again: the payload unpacks to its own places
    Keep,   // left in place for a kind that uses files the packed folder put there
    Shared, // neither cleared before nor removed after: a part unpacked beside the files of
            // the image item that is being written
};

// Clears the scratch folder, extracts the payload to "\\Temp\\SetupKVR\\Temp.pdz", runs the
// folder unpacker on it, deletes it and removes the scratch folder. Posts nothing.
BOOL UnpackPayload(UpdateItem& item);
BOOL UnpackPayload(UpdateItem& item, ScratchFolder scratch);
