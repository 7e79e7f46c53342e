// Mutexes: owned by a thread, recursive, abandoned when their owner ends holding them. The
// owner word holds the process and the thread, so that the instrument can abandon the
// mutexes of a process that died.
#include "kobjects/identity.h"
#include "kobjects/objects.h"

#include "ce/kernel.h"
#include "ce/sync.h"

#include <algorithm>
#include <vector>

namespace ce_internal {

using ce_kobj::Atomic;
using ce_kobj::kAbandonedOwner;

MutexObject::MutexObject() : WaitableObject(WaitKind::Mutex, &local_, false, false) {}

MutexObject::MutexObject(NamedRef ref)
    : WaitableObject(WaitKind::Mutex, &ref.Slot().sync, true, false), ref_(std::move(ref)) {}

namespace {

std::uint64_t Me() {
    return ce_kobj::OwnerId(CurrentPid(), CurrentTid());
}

// The mutexes the thread holds, kept alive while it holds them; abandoned if the thread ends
// without releasing them.
struct OwnedMutexes {
    std::vector<std::shared_ptr<WaitableObject>> held;
    ~OwnedMutexes() { AbandonOwnedMutexes(); }
};

thread_local OwnedMutexes owned;

void TakeFree(const std::shared_ptr<WaitableObject>& mutex) {
    Atomic(mutex->Words().recursion).store(1);
    owned.held.push_back(mutex);
}

} // namespace

bool TryAcquireMutex(const std::shared_ptr<WaitableObject>& mutex, bool& abandoned) {
    SyncWords& words = mutex->Words();
    std::uint64_t me = Me();
    std::uint64_t owner = Atomic(words.owner).load();
    abandoned = false;
    if (owner == me) {
        Atomic(words.recursion).fetch_add(1);
        return true;
    }
    if (owner != 0 && owner != kAbandonedOwner) {
        return false;
    }
    if (!Atomic(words.owner).compare_exchange_strong(owner, me)) {
        return false;
    }
    abandoned = owner == kAbandonedOwner;
    TakeFree(mutex);
    return true;
}

void AbandonOwnedMutexes() {
    std::uint64_t me = Me();
    std::vector<std::shared_ptr<WaitableObject>> held;
    held.swap(owned.held);
    for (auto& mutex : held) {
        ce_kobj::AbandonMutex(mutex->Words(), me, mutex->Shared());
    }
}

} // namespace ce_internal

using namespace ce_internal;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name) {
    (void)security;
    std::u16string_view objectName;
    if (!ParseObjectName(name, objectName)) {
        return nullptr;
    }
    std::shared_ptr<MutexObject> object;
    OpenOutcome outcome = OpenOutcome::Created;
    if (objectName.empty()) {
        object = std::make_shared<MutexObject>();
    } else {
        NamedRef ref;
        outcome = OpenNamedObject(
            ce_kobj::Kind::Mutex, objectName,
            [](ce_kobj::Table&, ce_kobj::Slot&) -> DWORD { return 0; }, ref, nullptr);
        if (outcome == OpenOutcome::Failed) {
            return nullptr;
        }
        object = std::make_shared<MutexObject>(std::move(ref));
    }
    // Only the creator can ask for the mutex at once; an existing one is merely opened.
    if (initialOwner && outcome == OpenOutcome::Created) {
        bool abandoned = false;
        TryAcquireMutex(object, abandoned);
    }
    HANDLE handle = AddHandle(object);
    SetLastError(outcome == OpenOutcome::Existed ? ERROR_ALREADY_EXISTS : 0);
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto object = LookupHandleAs<MutexObject>(mutex);
    if (!object) {
        return FALSE;
    }
    SyncWords& words = object->Words();
    if (Atomic(words.owner).load() != ce_kobj::OwnerId(CurrentPid(), CurrentTid())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (Atomic(words.recursion).fetch_sub(1) > 1) {
        return TRUE;
    }
    auto& held = owned.held;
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const auto& m) { return &m->Words() == &words; });
    std::shared_ptr<WaitableObject> keep;
    if (it != held.end()) {
        keep = std::move(*it);
        held.erase(it);
    }
    Atomic(words.owner).store(0);
    ce_kobj::Signal(words, object->Shared());
    return TRUE;
}
