#include "items/child_setup_item.h"

#include "package/payload_helpers.h"

ChildSetupItem::ChildSetupItem(const PayloadRecord& record, LONG expected, bool keepFolder)
    : ProgramItem(record, expected), keepProgramFolder(keepFolder) {}

// The application folder is removed after the program, also after a failed one; a folder
// that cannot be removed fails the item even when the program succeeded.
BOOL ChildSetupItem::Run() {
    BOOL result = RunProgramFlow(*this, ScratchFolder::Remove);
    if (!keepProgramFolder && !RemoveFolderTree(ProgramFolder())) {
        return FALSE;
    }
    return result;
}

LPCWSTR ChildSetupItem::ProgramFolder() {
    return item_paths::kAppFolder;
}
