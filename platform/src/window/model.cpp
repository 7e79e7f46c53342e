// The window model's windows: the table of windows by handle, each window's receiver of posted
// messages, and the public functions that work on a window itself (sending, destroying, the
// end of a dialog, the focus).
#include "window/model.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "core/message_sink.h"
#include "core/text_convert.h"
#include "instrument/link/instrument_clock.h"
#include "window/model_state.h"
#include "window/view.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace ce_internal {
namespace {

// The most messages a queue holds, as on the instrument.
constexpr std::size_t kQueueLimit = 10000;

class WindowSink final : public MessageSink {
  public:
    explicit WindowSink(std::shared_ptr<ThreadQueue> queue) : queue_(std::move(queue)) {}
    void SetHandle(HWND hwnd) { hwnd_.store(hwnd); }

    bool Post(UINT message, WPARAM wParam, LPARAM lParam) override {
        Model& m = SharedModel();
        {
            std::lock_guard guard(m.lock);
            if (queue_->posted.size() >= kQueueLimit) {
                SetLastError(ERROR_NOT_ENOUGH_QUOTA);
                return false;
            }
            queue_->posted.push_back({hwnd_.load(), message, wParam, lParam});
            ce_clock::InstrumentClock::NoteActivity();
            queue_->cv.notify_all();
        }
        ActiveFrontEnd().Wake(*queue_);
        return true;
    }

  private:
    std::shared_ptr<ThreadQueue> queue_;
    std::atomic<HWND> hwnd_{nullptr};
};

} // namespace

Model& SharedModel() {
    static Model* m = new Model; // lives until the process ends
    return *m;
}

HWND RegisterWindow(const std::shared_ptr<Window>& window) {
    auto sink = std::make_unique<WindowSink>(window->queue);
    WindowSink* raw = sink.get();
    HWND hwnd = RegisterMessageSink(raw);
    raw->SetHandle(hwnd);
    window->hwnd = hwnd;
    window->sink = std::move(sink);
    Model& m = SharedModel();
    std::lock_guard guard(m.lock);
    m.windows[hwnd] = window;
    return hwnd;
}

// A 300 by 200 window at (10, 20) with frame 3 and caption 26 has its client area from (13, 49) to
// (307, 217).
RECT Window::ClientRectOnScreen() const {
    return {rect.left + frame, rect.top + frame + caption, rect.right - frame, rect.bottom - frame};
}

std::shared_ptr<Window> FindWindowState(HWND hwnd) {
    if (hwnd == nullptr) {
        return nullptr;
    }
    Model& m = SharedModel();
    std::lock_guard guard(m.lock);
    auto it = m.windows.find(hwnd);
    return it == m.windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> OwnWindow(HWND hwnd) {
    auto window = FindWindowState(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (window->queue->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    return window;
}

LRESULT SendTo(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A copy, because a handler may destroy its own window, and DestroyWindow clears proc while
    // this call is still running.
    WindowProcedure proc = window->proc;
    return proc ? proc(window->hwnd, message, wParam, lParam) : 0;
}

void Notify(Window& window, unsigned changes) {
    ActiveFrontEnd().Changed(window, changes);
}

void LogText(Window& edit, const std::u16string& text, bool replacedAll) {
    instrument::Json entry = {{"kind", "log"}, {"text", ToUtf8(text)}};
    if (replacedAll) {
        entry["replaced"] = true;
    }
    JournalEntry(std::move(entry));
    ActiveFrontEnd().LogText(edit, text, replacedAll);
}

// A press may get here some time after the click, so one for a button that has since been
// destroyed, hidden or disabled is ignored.
void PressButton(HWND button) {
    auto window = OwnWindow(button);
    if (!window || !IsWindowVisible(button) || !IsWindowEnabled(button)) {
        return;
    }
    JournalEntry({{"kind", "press"}, {"text", ToUtf8(window->text)}, {"control", window->id}});
    SendTo(window, BM_CLICK, 0, 0);
}

} // namespace ce_internal

using namespace ce_internal;

// ---- Public functions that work on the model directly ----

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return 0;
    }
    return SendTo(window, message, wParam, lParam);
}

BOOL IsWindow(HWND hwnd) {
    return FindWindowState(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND hwnd) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    if (window->destroying) {
        return TRUE;
    }
    window->destroying = true;
    if (window->modal) {
        window->ended = true;
    }
    if (window->visible) {
        window->visible = false;
        Notify(*window, kChangeVisible);
    }
    SendTo(window, WM_DESTROY, 0, 0);
    std::vector<HWND> children = window->children;
    for (HWND child : children) {
        DestroyWindow(child);
    }
    SendTo(window, WM_NCDESTROY, 0, 0);
    ThreadQueue& q = *window->queue;
    if (q.focus == hwnd) {
        q.focus = nullptr;
    }
    ActiveFrontEnd().Destroying(*window);
    UnregisterMessageSink(hwnd);
    {
        Model& m = SharedModel();
        std::lock_guard guard(m.lock);
        std::erase_if(q.timers, [hwnd](const auto& t) { return t.hwnd == hwnd; });
        std::erase_if(q.posted, [hwnd](const auto& p) { return p.hwnd == hwnd; });
        m.windows.erase(hwnd);
    }
    if (auto parent = FindWindowState(window->parent)) {
        std::erase(parent->children, hwnd);
    }
    window->proc = nullptr;
    SetLastError(0);
    return TRUE;
}

BOOL EndDialog(HWND hwnd, INT_PTR result) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    if (window->kind != WindowKind::Dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Marks only: the window stays until DestroyWindow is called, and the loop looks at ended
    // after the running handler returns. A second call replaces the result.
    window->ended = true;
    window->result = result;
    Wake(*window->queue);
    return TRUE;
}

// Null clears the focus. The last error is reset, since null is also the answer when nothing had
// the focus before.
HWND SetFocus(HWND hwnd) {
    std::shared_ptr<Window> window;
    if (hwnd != nullptr && !(window = OwnWindow(hwnd))) {
        return nullptr;
    }
    ThreadQueue& q = *CurrentQueue();
    HWND old = q.focus;
    SetLastError(0);
    if (old == hwnd) {
        return old;
    }
    // Stored before the messages go out, so both handlers see the new owner through GetFocus.
    q.focus = hwnd;
    if (auto previous = FindWindowState(old)) {
        SendTo(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
        Notify(*previous, kChangeFocus);
    }
    if (window) {
        SendTo(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
        Notify(*window, kChangeFocus);
    }
    return old;
}

HWND GetFocus() {
    return CurrentQueue()->focus;
}
