// The process's handle table. A HANDLE given out to programs is a small tagged number that
// names a reference-counted object inside the layer; closing it drops that reference.
#pragma once

#include "ce/types.h"

#include <cstdint>
#include <memory>

namespace ce_internal {

class HandleObject {
  public:
    virtual ~HandleObject() = default;
    // Kind names are used in error messages and to check that a call got the right kind.
    virtual const char* Kind() const = 0;
};

// Registers an object and returns its handle; never returns null or INVALID_HANDLE_VALUE.
HANDLE AddHandle(std::shared_ptr<HandleObject> object);
// Looks a handle up; null when the handle is not open.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
// Looks a handle up and casts it; null (with the last error ERROR_INVALID_HANDLE) when the
// handle is not open or names another kind of object.
template <class T> std::shared_ptr<T> LookupHandleAs(HANDLE handle);
// Removes a handle; false when it was not open.
bool RemoveHandle(HANDLE handle);
// How many lookups and closes named a handle that this table gave out and that had been closed
// since. On the instrument handle values are reused, so such a call may reach another object;
// here values are never reused, and the count is how tests see those calls.
std::uint64_t ClosedHandleUses();

void SetLastErrorValue(DWORD error);

template <class T> std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object) {
        SetLastErrorValue(ERROR_INVALID_HANDLE);
    }
    return object;
}

} // namespace ce_internal
