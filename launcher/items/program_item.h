// Programs that a packed folder brings, started and waited for.
#pragma once

#include "items/packed_item.h"

// Unpacks its payload, starts a program and waits for its exit code.
class ProgramItem : public PackedItem {
  public:
    ProgramItem(const PayloadRecord& record, LONG expected);

    BOOL Run() override;
    // Posts the item's text, or nothing.
    virtual void Announce() = 0;
    virtual LPCWSTR ProgramPath() = 0;
    // The command line; null starts the program without one.
    virtual LPCWSTR ProgramArguments() = 0;

    LONG expectedExitCode; // -1 accepts any exit code
    DWORD exitCode = 0;    // stored only when the wait succeeded
};

// Announce, unpack, start ProgramPath with ProgramArguments, and wait for the expected exit
// code (stored in exitCode). `scratch` tells whether the unpacked scratch folder stays for a
// program that runs from it.
BOOL RunProgramFlow(ProgramItem& item, ScratchFolder scratch);
