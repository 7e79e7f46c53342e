#include "items/installed_check_item.h"

InstalledCheckItem::InstalledCheckItem(const PayloadRecord& record) : ProgramItem(record, 2) {}

// Exit code 2 means the part is already installed. Any other outcome, a failure to unpack or
// to start the check included, only means the part is updated: the check never stops the run.
BOOL InstalledCheckItem::Run() {
    if (RunProgramFlow(*this, ScratchFolder::Remove)) {
        MarkSkip();
    }
    return TRUE;
}

void InstalledCheckItem::Announce() {}

LPCWSTR InstalledCheckItem::ProgramPath() {
    return item_paths::kProductCheckProgram;
}

LPCWSTR InstalledCheckItem::ProgramArguments() {
    return nullptr;
}
