#include "items/setup_items.h"

namespace {

constexpr WCHAR kStartingSetup[] = u"Starting Setup Program...";

} // namespace

// ---- ApplicationItem ----

ApplicationItem::ApplicationItem(const PayloadRecord& record, LPCWSTR announcement)
    : ChildSetupItem(record, 0, false), applicationText(announcement) {}

void ApplicationItem::Announce() {
    PostItemText(*this, applicationText);
}

LPCWSTR ApplicationItem::ProgramPath() {
    return item_paths::kAppSetupProgram;
}

LPCWSTR ApplicationItem::ProgramArguments() {
    return nullptr;
}

// ---- SetupProgramItem ----

SetupProgramItem::SetupProgramItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, false) {}

void SetupProgramItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupProgramItem::ProgramPath() {
    return item_paths::kAppSetupProgram;
}

LPCWSTR SetupProgramItem::ProgramArguments() {
    return nullptr;
}

// ---- SetupMainItem ----

SetupMainItem::SetupMainItem(const PayloadRecord& record) : ChildSetupItem(record, -1, false) {}

void SetupMainItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainItem::ProgramArguments() {
    return u"/lc /child";
}

// ---- SetupMainResetItem ----

SetupMainResetItem::SetupMainResetItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, false) {}

BOOL SetupMainResetItem::Run() {
    return StepNotBuiltYet(*this); // the run with its reset event is not built yet
}

void SetupMainResetItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainResetItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainResetItem::ProgramArguments() {
    return u"/child /ntfrst /nomkver";
}

// ---- SetupMainChildResetItem ----

SetupMainChildResetItem::SetupMainChildResetItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, true) {}

BOOL SetupMainChildResetItem::Run() {
    return StepNotBuiltYet(*this); // the run with the child-reset event is not built yet
}

void SetupMainChildResetItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainChildResetItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainChildResetItem::ProgramArguments() {
    return u"/child_lc";
}

// ---- SetupMainVariantItem ----

SetupMainVariantItem::SetupMainVariantItem(const PayloadRecord& record)
    : ChildSetupItem(record, -1, false) {}

BOOL SetupMainVariantItem::Run() {
    return StepNotBuiltYet(*this); // the choice of the variant is not built yet
}

void SetupMainVariantItem::Announce() {
    PostItemText(*this, kStartingSetup);
}

LPCWSTR SetupMainVariantItem::ProgramPath() {
    return item_paths::kAppSetupMainProgram;
}

LPCWSTR SetupMainVariantItem::ProgramArguments() {
    return u"/lc /child";
}

// ---- ConfigCheckItem ----

ConfigCheckItem::ConfigCheckItem(const PayloadRecord& record) : ProgramItem(record, -1) {}

BOOL ConfigCheckItem::Run() {
    return StepNotBuiltYet(*this); // the configuration check is not built yet
}

void ConfigCheckItem::Announce() {
    PostItemText(*this, u"Checking Configuration File...");
}

LPCWSTR ConfigCheckItem::ProgramPath() {
    return item_paths::kConfigCheckProgram;
}

LPCWSTR ConfigCheckItem::ProgramArguments() {
    return arguments;
}

// ---- OsSetupItem ----

OsSetupItem::OsSetupItem(const PayloadRecord& record) : ProgramItem(record, -1) {}

BOOL OsSetupItem::Run() {
    // The program runs from the scratch folder, so that stays after unpacking.
    return RunProgramFlow(*this, ScratchFolder::Keep);
}

void OsSetupItem::Announce() {
    PostItemText(*this, u"Setting OS...");
}

LPCWSTR OsSetupItem::ProgramPath() {
    return item_paths::kOsSetupProgram;
}

LPCWSTR OsSetupItem::ProgramArguments() {
    return nullptr;
}

// ---- CpuToolsItem ----

CpuToolsItem::CpuToolsItem(const PayloadRecord& record) : PackedItem(record) {}

BOOL CpuToolsItem::Run() {
    return StepNotBuiltYet(*this); // unpacking the CPU tools is not built yet
}

// ---- CpuSetupItem ----

CpuSetupItem::CpuSetupItem(const PayloadRecord& record) : PackedItem(record) {}

BOOL CpuSetupItem::Run() {
    return StepNotBuiltYet(*this); // the CPU setup is not built yet
}
