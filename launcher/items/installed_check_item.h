// Checks whether a part needs no update.
#pragma once

#include "items/program_item.h"

// Runs the product-check program to find a part that needs no update.
class InstalledCheckItem : public ProgramItem {
  public:
    explicit InstalledCheckItem(const PayloadRecord& record);

    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
    // Sets the kind's run-wide skip flag.
    virtual void MarkSkip() = 0;
};
