#include "kobjects/process_object.h"

#include "kobjects/identity.h"
#include "kobjects/objects.h"

#include "ce/kernel.h"

namespace ce_internal {

using ce_kobj::Atomic;

// The base takes the address of the slot's words while ref is still whole; bases are initialised
// before members, so the move into ref_ comes after.
ProcessObject::ProcessObject(NamedRef ref, int pid)
    : WaitableObject(WaitKind::Ended, &ref.Slot().sync, true, false), ref_(std::move(ref)),
      pid_(pid) {}

HANDLE OpenProcessHandle(int pid) {
    auto table = CurrentTable();
    if (!table) {
        return nullptr;
    }
    int me = CurrentPid();
    NamedRef ref;
    {
        ce_kobj::Table::Lock lock(*table);
        bool adopt = false;
        int index = pid > 0 ? table->FindProcess(pid, me, &adopt) : -1;
        if (index < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto u = static_cast<std::uint32_t>(index);
        ce_kobj::Slot& slot = table->At(u);
        if (adopt) {
            slot.adoptable = 0; // the reference the instrument holds for us becomes ours
        } else if (!table->AddReference(u, me)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        ref = NamedRef(table, u, slot.generation);
    }
    return AddHandle(std::make_shared<ProcessObject>(std::move(ref), pid));
}

int ProcessIdOfHandle(HANDLE process) {
    auto object = LookupHandleAs<ProcessObject>(process);
    return object ? object->Pid() : 0;
}

} // namespace ce_internal

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto object = ce_internal::LookupHandleAs<ce_internal::ProcessObject>(process);
    if (!object) {
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The stored value counts only once signalled is set; until then the answer is STILL_ACTIVE.
    ce_kobj::SyncWords& words = object->Words();
    *exitCode = ce_kobj::Atomic(words.signalled).load() != 0 ? ce_kobj::Atomic(words.value).load()
                                                             : STILL_ACTIVE;
    return TRUE;
}
