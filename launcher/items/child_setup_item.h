// Installations handed over to a child program.
#pragma once

#include "items/program_item.h"

// Hands an installation over to a child program in the application folder.
class ChildSetupItem : public ProgramItem {
  public:
    ChildSetupItem(const PayloadRecord& record, LONG expected, bool keepFolder);

    BOOL Run() override;
    virtual LPCWSTR ProgramFolder();

    bool keepProgramFolder;
};
