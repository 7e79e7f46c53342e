// File helpers with which payloads are extracted from the package file and unpacked. All
// return nonzero on success.
#pragma once

#include "ce/types.h"
#include "package/payload_record.h"

// Writes the payload's bytes into payloadFile (creating workFolder first).
BOOL ExtractPayload(const PayloadRecord& payload, LPCWSTR workFolder, LPCWSTR payloadFile);
// Runs the folder unpacker on "\\Temp\\SetupKVR\\Temp.pdz" and waits up to waitLimit ms for
// exit code 0.
BOOL RunUnpacker(DWORD waitLimit);
// Replaces the file at targetPath by "\\ROMDisk2\\Temp\\SetupKVR\\Temp.bin".
BOOL MovePayloadFile(LPCWSTR targetPath);
// Creates a folder and every missing folder above it.
BOOL CreateFolderPath(LPCWSTR path);
// Deletes a folder with everything in it.
BOOL RemoveFolderTree(LPCWSTR path);
