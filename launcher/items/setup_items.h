// Setup programs and CPU tools: child programs that the package carries, started and waited
// for, and the configuration check that picks the variant of the main setup program.
#pragma once

#include "items/child_setup_item.h"
#include "items/item_model.h"
#include "items/packed_item.h"
#include "items/program_item.h"
#include "wire/names.h"

#include <cstddef>

// Named events shared with the child programs (all manual-reset).
using names::kChildSuccessEvent;
using names::kResetBeforeNextEvent;
using names::kUseChildResetEvent;

// The configuration check's command line for the launcher's folder: the folder in double
// quotes, then " /bn" when that still fits. False when the quoted folder does not fit.
bool FormConfigCheckArguments(LPWSTR out, std::size_t capacity, LPCWSTR folder);

// Acts on the configuration check's exit code: 10 or more becomes the configuration code,
// 2 to 5 post their error text, and everything below 10 fails.
BOOL JudgeConfigCheckExit(UpdateItem& item, DWORD code);

// Types 2, 3, 15 and 29: an application installer; the four differ in their announcement.
class ApplicationItem : public ChildSetupItem {
  public:
    ApplicationItem(const PayloadRecord& record, LPCWSTR announcement);
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;

    LPCWSTR applicationText; // a text of static storage
};

// Type 35.
class SetupProgramItem : public ChildSetupItem {
  public:
    explicit SetupProgramItem(const PayloadRecord& record);
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Type 36.
class SetupMainItem : public ChildSetupItem {
  public:
    explicit SetupMainItem(const PayloadRecord& record);
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Type 50: its child may ask for a reset before the next program.
class SetupMainResetItem : public ChildSetupItem {
  public:
    explicit SetupMainResetItem(const PayloadRecord& record);
    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Type 51: its child takes the final restart over; the application folder stays for it.
class SetupMainChildResetItem : public ChildSetupItem {
  public:
    explicit SetupMainChildResetItem(const PayloadRecord& record);
    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Types 42 to 48: runs only when its type code is the configuration code.
class SetupMainVariantItem : public ChildSetupItem {
  public:
    explicit SetupMainVariantItem(const PayloadRecord& record);
    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Type 41: the configuration check, whose exit code names the configuration.
class ConfigCheckItem : public ProgramItem {
  public:
    explicit ConfigCheckItem(const PayloadRecord& record);
    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;

    WCHAR arguments[MAX_PATH] = {};
};

// Type 12: the OS setup program, started from the scratch folder.
class OsSetupItem : public ProgramItem {
  public:
    explicit OsSetupItem(const PayloadRecord& record);
    BOOL Run() override;
    void Announce() override;
    LPCWSTR ProgramPath() override;
    LPCWSTR ProgramArguments() override;
};

// Type 11: unpacks the CPU tools.
class CpuToolsItem : public PackedItem {
  public:
    explicit CpuToolsItem(const PayloadRecord& record);
    BOOL Run() override;
};

// Type 7: runs the CPU setup program, which signals its success.
class CpuSetupItem : public PackedItem {
  public:
    explicit CpuSetupItem(const PayloadRecord& record);
    BOOL Run() override;
};
