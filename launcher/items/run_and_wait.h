// The operations every item kind uses: waiting for a started program, extracting its payload,
// and unpacking a packed payload into the scratch folder "\\Temp\\SetupKVR". They take the
// item's own fields (wait limit, payload place, work folder and file) and call the helpers of
// the package layer and the system utilities.
#pragma once

#include "ce/types.h"

class UpdateItem;

// Waits (item.waitLimit) for a program just started with CreateProcessW and checks its exit
// code: -1 accepts any code. The code is stored in *store (when given) only on success. Both
// handles of `process` are closed, and set to null, on every path.
BOOL RunAndWait(UpdateItem& item, PROCESS_INFORMATION& process, LONG expected, DWORD* store);

// Writes the item's payload into its payloadFile (creating workFolder first).
BOOL ExtractPayload(UpdateItem& item);
// Runs the folder unpacker on "\\Temp\\SetupKVR\\Temp.pdz" and waits (item.waitLimit) for exit
// code 0.
BOOL RunUnpacker(UpdateItem& item);
// Replaces the file at targetPath by "\\ROMDisk2\\Temp\\SetupKVR\\Temp.bin".
BOOL MovePayloadFile(UpdateItem& item, LPCWSTR targetPath);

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
