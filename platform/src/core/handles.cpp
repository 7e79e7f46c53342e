#include "core/handles.h"

#include "ce/kernel.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ce_internal {
namespace {

constexpr std::uintptr_t kFirstValue = 0x100;
constexpr std::uintptr_t kValueStep = 4;

struct Table {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
    std::uintptr_t next = kFirstValue;
    std::uint64_t closedUses = 0;

    // Counts a value that is not open when this table gave it out once.
    void NoteMissing(std::uintptr_t value) {
        if (value >= kFirstValue && value < next && (value - kFirstValue) % kValueStep == 0) {
            ++closedUses;
        }
    }
};

Table& table() {
    static Table* t = new Table; // never destroyed: handles may be closed during exit
    return *t;
}

thread_local DWORD lastError = 0;

} // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    std::uintptr_t value = t.next;
    t.next += kValueStep;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
        t.NoteMissing(reinterpret_cast<std::uintptr_t>(handle));
        return nullptr;
    }
    return it->second;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> dropped; // released outside the lock
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
        t.NoteMissing(reinterpret_cast<std::uintptr_t>(handle));
        return false;
    }
    dropped = std::move(it->second);
    t.objects.erase(it);
    return true;
}

std::uint64_t ClosedHandleUses() {
    Table& t = table();
    std::lock_guard guard(t.lock);
    return t.closedUses;
}

void SetLastErrorValue(DWORD error) {
    lastError = error;
}

} // namespace ce_internal

DWORD GetLastError() {
    return ce_internal::lastError;
}
void SetLastError(DWORD error) {
    ce_internal::lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !ce_internal::RemoveHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
