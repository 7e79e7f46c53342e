#include "core/message_sink.h"

#include "ce/kernel.h"
#include "ce/window.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ce_internal {
namespace {

struct Sinks {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, MessageSink*> byHandle;
    std::uintptr_t next = 0x10000;
};

Sinks& sinks() {
    static Sinks* s = new Sinks;
    return *s;
}

} // namespace

HWND RegisterMessageSink(MessageSink* sink) {
    Sinks& s = sinks();
    std::lock_guard guard(s.lock);
    std::uintptr_t value = s.next;
    s.next += 0x10;
    s.byHandle[value] = sink;
    return reinterpret_cast<HWND>(value);
}

void UnregisterMessageSink(HWND window) {
    Sinks& s = sinks();
    std::lock_guard guard(s.lock);
    s.byHandle.erase(reinterpret_cast<std::uintptr_t>(window));
}

} // namespace ce_internal

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ce_internal::Sinks& s = ce_internal::sinks();
    // Posting under the lock keeps a receiver alive until its unregistration.
    std::lock_guard guard(s.lock);
    auto it = s.byHandle.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == s.byHandle.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return it->second->Post(message, wParam, lParam) ? TRUE : FALSE;
}
