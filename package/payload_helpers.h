// File helpers with which update items extract and unpack their payloads. All return
// nonzero on success.
#pragma once

#include "ce/types.h"

class UpdateItem;

// Writes the item's payload into its payloadFile (creating workFolder first).
BOOL ExtractPayload(UpdateItem& item);
// Runs the folder unpacker on "\\Temp\\SetupKVR\\Temp.pdz" and waits for exit code 0.
BOOL RunUnpacker(UpdateItem& item);
// Replaces the file at targetPath by "\\ROMDisk2\\Temp\\SetupKVR\\Temp.bin".
BOOL MovePayloadFile(UpdateItem& item, LPCWSTR targetPath);
// Creates a folder and every missing folder above it.
BOOL CreateFolderPath(LPCWSTR path);
// Deletes a folder with everything in it.
BOOL RemoveFolderTree(LPCWSTR path);
