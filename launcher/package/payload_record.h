// Where one payload lies in the package file: what the list construction reads from a table
// entry and hands the item made from it, and what the payload helpers extract.
#pragma once

#include "ce/types.h"

// What the list construction hands an item made from a table entry.
struct PayloadRecord {
    HANDLE packageFile;  // the open package file, not owned
    DWORD payloadOffset; // absolute offset of the payload in the file
    DWORD payloadLength;
    DWORD payloadCheck;
    const BYTE* reference; // table block + refOffset; carried, not used
    DWORD referenceLength; // refLength; carried, not used
};
