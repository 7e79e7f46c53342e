#include "instrument/link/kernel_objects_reap.h"

#include "instrument/link/kobject_table.h"

namespace ce_reap {

using ce_kobj::Atomic;
using ce_kobj::Kind;
using ce_kobj::Table;

void ProcessStarted(const std::filesystem::path& stateDir, int pid, int ownerPid) {
    if (pid <= 0 || ownerPid <= 0) {
        return; // nobody to hand a process handle to
    }
    auto table = Table::Open(stateDir, true);
    if (!table) {
        return;
    }
    Table::Lock lock(*table);
    int index = table->Allocate(Kind::Process, {});
    if (index < 0) {
        return;
    }
    ce_kobj::Slot& s = table->At(static_cast<std::uint32_t>(index));
    s.pid = pid;
    s.serial = table->NextSerial();
    s.adoptOwner = ownerPid;
    Atomic(s.sync.value).store(ce_kobj::kStillActive);
    if (!table->AddReference(static_cast<std::uint32_t>(index), ownerPid)) {
        s.kind = Kind::Free; // holder table full: the owner's open fails instead
        return;
    }
    s.adoptable = 1;
}

void ProcessExited(const std::filesystem::path& stateDir, int pid, std::uint32_t exitCode) {
    auto table = Table::Open(stateDir, false);
    if (!table) {
        return;
    }
    Table::Lock lock(*table);
    bool adopt = false;
    int index = table->FindProcess(pid, 0, &adopt);
    if (index < 0) {
        return;
    }
    ce_kobj::SyncWords& words = table->At(static_cast<std::uint32_t>(index)).sync;
    if (Atomic(words.signalled).load() != 0) {
        return; // only an earlier process of that id is left
    }
    Atomic(words.value).store(exitCode);
    Atomic(words.signalled).store(1);
    ce_kobj::Signal(words, true);
}

void ReapProcess(const std::filesystem::path& stateDir, int pid) {
    if (pid <= 0) {
        return;
    }
    auto table = Table::Open(stateDir, false);
    if (!table) {
        return;
    }
    Table::Lock lock(*table);
    table->ReapProcess(pid);
}

void ResetKernelObjects(const std::filesystem::path& stateDir) {
    Table::Remove(stateDir);
}

} // namespace ce_reap
