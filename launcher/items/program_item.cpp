#include "items/program_item.h"

#include "ce/kernel.h"

ProgramItem::ProgramItem(const PayloadRecord& record, LONG expected)
    : PackedItem(record), expectedExitCode(expected) {}

BOOL ProgramItem::Run() {
    return RunProgramFlow(*this, ScratchFolder::Remove);
}

BOOL RunProgramFlow(ProgramItem& item, ScratchFolder scratch) {
    item.Announce();
    if (!UnpackPayload(item, scratch)) {
        return FALSE;
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(item.ProgramPath(), item.ProgramArguments(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, nullptr, &process)) {
        return FALSE;
    }
    return RunAndWait(item, process, item.expectedExitCode, &item.exitCode);
}
