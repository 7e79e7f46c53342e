// Events: manual or auto reset, with a data word; named ones are shared by the instrument's
// processes through the object table.
#include "kobjects/objects.h"

#include "ce/kernel.h"
#include "ce/sync.h"

namespace ce_internal {

using ce_kobj::Atomic;

// The base class only stores the address of local_, which is not yet constructed at that point.
// The initial state is therefore written in the body, after local_ has been zeroed.
EventObject::EventObject(bool manualReset, bool initialState)
    : WaitableObject(WaitKind::Event, &local_, false, manualReset) {
    Atomic(local_.signalled).store(initialState ? 1 : 0);
}

// The base is initialized before ref_, so ref.Slot() is read while ref still holds the table.
// Moving it into ref_ afterwards keeps the slot referenced for as long as the event uses its
// words.
EventObject::EventObject(NamedRef ref, bool manualReset)
    : WaitableObject(WaitKind::Event, &ref.Slot().sync, true, manualReset), ref_(std::move(ref)) {}

namespace {

std::shared_ptr<EventObject> LookupEvent(HANDLE handle) {
    return LookupHandleAs<EventObject>(handle);
}

} // namespace

} // namespace ce_internal

using namespace ce_internal;

// Tells the caller through the last error whether the name was new: 0 for a created event,
// ERROR_ALREADY_EXISTS for one that was only opened. Success therefore has to write 0 as well.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    (void)security;
    std::u16string_view objectName;
    if (!ParseObjectName(name, objectName)) {
        return nullptr;
    }
    if (objectName.empty()) {
        HANDLE handle =
            AddHandle(std::make_shared<EventObject>(manualReset != 0, initialState != 0));
        SetLastError(0);
        return handle;
    }
    NamedRef ref;
    SlotInfo info;
    OpenOutcome outcome = OpenNamedObject(
        ce_kobj::Kind::Event, objectName,
        [&](ce_kobj::Table&, ce_kobj::Slot& slot) -> DWORD {
            // Runs only for a new slot and under the table lock, so an existing event keeps its
            // reset mode and state.
            slot.manualReset = manualReset != 0 ? 1 : 0;
            Atomic(slot.sync.signalled).store(initialState != 0 ? 1 : 0);
            return 0;
        },
        ref, &info);
    if (outcome == OpenOutcome::Failed) {
        return nullptr;
    }
    // The reset mode comes from the slot, not the argument: opening an existing auto-reset event
    // with manualReset TRUE still gives an auto-reset one.
    HANDLE handle = AddHandle(std::make_shared<EventObject>(std::move(ref), info.manualReset != 0));
    SetLastError(outcome == OpenOutcome::Existed ? ERROR_ALREADY_EXISTS : 0);
    return handle;
}

HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
    (void)access;
    std::u16string_view objectName;
    // With inheritHandle set the name is not parsed, so the error is set here; a name that is too
    // long has already set its own.
    if (inheritHandle || !ParseObjectName(name, objectName)) {
        if (inheritHandle) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return nullptr;
    }
    if (objectName.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NamedRef ref;
    SlotInfo info;
    if (OpenNamedObject(ce_kobj::Kind::Event, objectName, nullptr, ref, &info) ==
        OpenOutcome::Failed) {
        return nullptr;
    }
    HANDLE handle = AddHandle(std::make_shared<EventObject>(std::move(ref), info.manualReset != 0));
    SetLastError(0);
    return handle;
}

BOOL SetEvent(HANDLE event) {
    auto object = LookupEvent(event);
    if (!object) {
        return FALSE;
    }
    SyncWords& words = object->Words();
    // Waits sleep only while the event is clear, so only a change from clear needs a wake.
    if (Atomic(words.signalled).exchange(1) == 0) {
        ce_kobj::Signal(words, object->Shared());
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto object = LookupEvent(event);
    if (!object) {
        return FALSE;
    }
    // Clearing lets no waiter through, so there is no Signal here.
    Atomic(object->Words().signalled).store(0);
    return TRUE;
}

BOOL SetEventData(HANDLE event, DWORD data) {
    auto object = LookupEvent(event);
    if (!object) {
        return FALSE;
    }
    // Wakes nobody; data meant for a waiter has to be stored before SetEvent.
    Atomic(object->Words().value).store(data);
    return TRUE;
}

DWORD GetEventData(HANDLE event) {
    auto object = LookupEvent(event);
    if (!object) {
        // Zero can also be real data; only the last error marks a bad handle.
        return 0;
    }
    return Atomic(object->Words().value).load();
}
