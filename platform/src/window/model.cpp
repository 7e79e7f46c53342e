#include "window/model.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "core/clock.h"
#include "core/message_sink.h"
#include "core/text_convert.h"
#include "window/model_state.h"
#include "window/view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace ce_internal {
namespace {

// The most messages a queue holds, as on the instrument.
constexpr std::size_t kQueueLimit = 10000;

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
};
thread_local QueueHolder currentQueue;

class WindowSink final : public MessageSink {
  public:
    explicit WindowSink(std::shared_ptr<ThreadQueue> queue) : queue_(std::move(queue)) {}
    void SetHandle(HWND hwnd) { hwnd_.store(hwnd); }

    bool Post(UINT message, WPARAM wParam, LPARAM lParam) override {
        Model& m = M();
        {
            std::lock_guard guard(m.lock);
            if (queue_->posted.size() >= kQueueLimit) {
                SetLastError(ERROR_NOT_ENOUGH_QUOTA);
                return false;
            }
            queue_->posted.push_back({hwnd_.load(), message, wParam, lParam});
            queue_->cv.notify_all();
        }
        ActiveFrontEnd().Wake(*queue_);
        return true;
    }

  private:
    std::shared_ptr<ThreadQueue> queue_;
    std::atomic<HWND> hwnd_{nullptr};
};

// Blocks until there may be work: a posted message, a due timer or task, or a wake.
void WaitForWork(ThreadQueue& q) {
    Model& m = M();
    Clock& clock = CurrentClock();
    std::unique_lock lock(m.lock);
    std::uint64_t now = clock.NowMs();
    if (HasWorkLocked(q, now)) {
        return;
    }
    auto due = NextDueLocked(q);
    q.idle = true;
    m.idleChanged.notify_all();
    if (due && !clock.IsManual()) {
        q.cv.wait_for(lock, std::chrono::milliseconds(*due - now));
    } else {
        q.cv.wait(lock);
    }
    q.idle = false;
}

void Deliver(const PostedMessage& message) {
    auto window = FindWindowState(message.hwnd);
    if (window) {
        SendTo(window, message.message, message.wParam, message.lParam);
    }
}

HWND Register(const std::shared_ptr<Window>& window) {
    auto sink = std::make_unique<WindowSink>(window->queue);
    WindowSink* raw = sink.get();
    HWND hwnd = RegisterMessageSink(raw);
    raw->SetHandle(hwnd);
    window->hwnd = hwnd;
    window->sink = std::move(sink);
    Model& m = M();
    std::lock_guard guard(m.lock);
    m.windows[hwnd] = window;
    return hwnd;
}

bool KindOfClass(LPCWSTR className, WindowKind& kind) {
    if (className == nullptr) {
        return false;
    }
    struct Entry {
        const char16_t* name;
        WindowKind kind;
    } classes[] = {{u"EDIT", WindowKind::Edit},
                   {u"STATIC", WindowKind::Static},
                   {u"BUTTON", WindowKind::Button},
                   {u"msctls_progress32", WindowKind::Progress}};
    for (const auto& c : classes) {
        if (lstrcmpiW(className, c.name) == 0) {
            kind = c.kind;
            return true;
        }
    }
    return false;
}

HWND FirstTabStop(const Window& dialog) {
    for (HWND child : dialog.children) {
        auto w = FindWindowState(child);
        if (w && (w->style & WS_TABSTOP) != 0 && w->visible && w->enabled) {
            return child;
        }
    }
    return nullptr;
}

} // namespace

Model& M() {
    static Model* m = new Model; // lives until the process ends
    return *m;
}

ThreadQueue* ExistingCurrentQueue() {
    return currentQueue.queue.get();
}

bool Pumping(const ThreadQueue& q) {
    return q.loopDepth > 0 && !q.parked;
}

std::optional<std::uint64_t> NextDueLocked(const ThreadQueue& q) {
    std::optional<std::uint64_t> due;
    for (const auto& t : q.timers) {
        if (!due || t.due < *due) {
            due = t.due;
        }
    }
    for (const auto& t : q.tasks) {
        if (!due || t.due < *due) {
            due = t.due;
        }
    }
    return due;
}

bool HasWorkLocked(const ThreadQueue& q, std::uint64_t now) {
    if (!q.posted.empty()) {
        return true;
    }
    auto due = NextDueLocked(q);
    return due && *due <= now;
}

std::vector<std::shared_ptr<ThreadQueue>> LiveQueuesLocked(Model& m) {
    std::vector<std::shared_ptr<ThreadQueue>> live;
    auto out = m.queues.begin();
    for (auto& weak : m.queues) {
        if (auto q = weak.lock()) {
            live.push_back(q);
            *out++ = weak;
        }
    }
    m.queues.erase(out, m.queues.end());
    return live;
}

RECT Window::ClientRectOnScreen() const {
    return {rect.left + frame, rect.top + frame + caption, rect.right - frame, rect.bottom - frame};
}

std::shared_ptr<Window> FindWindowState(HWND hwnd) {
    if (hwnd == nullptr) {
        return nullptr;
    }
    Model& m = M();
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

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!currentQueue.queue) {
        auto q = std::make_shared<ThreadQueue>();
        q->threadId = GetCurrentThreadId();
        Model& m = M();
        std::lock_guard guard(m.lock);
        m.queues.push_back(q);
        currentQueue.queue = std::move(q);
    }
    return currentQueue.queue;
}

LRESULT SendTo(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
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

void PressButton(HWND button) {
    auto window = OwnWindow(button);
    if (!window || !IsWindowVisible(button) || !IsWindowEnabled(button)) {
        return;
    }
    JournalEntry({{"kind", "press"}, {"text", ToUtf8(window->text)}, {"control", window->id}});
    SendTo(window, BM_CLICK, 0, 0);
}

// ---- Queues and loops ----

void PostTask(const std::shared_ptr<ThreadQueue>& queue, std::uint64_t delayMs,
              std::function<void()> run) {
    Model& m = M();
    {
        std::lock_guard guard(m.lock);
        queue->tasks.push_back({CurrentClock().NowMs() + delayMs, ++m.order, std::move(run)});
        queue->cv.notify_all();
    }
    ActiveFrontEnd().Wake(*queue);
}

bool DispatchOne(ThreadQueue& q) {
    Model& m = M();
    std::unique_lock lock(m.lock);
    if (!q.posted.empty()) {
        PostedMessage message = q.posted.front();
        q.posted.pop_front();
        lock.unlock();
        Deliver(message);
        return true;
    }
    std::uint64_t now = CurrentClock().NowMs();
    // Timers and tasks in the order they fall due; WM_TIMER only when nothing is posted.
    ThreadQueue::Timer* timer = nullptr;
    for (auto& t : q.timers) {
        if (t.due <= now && (timer == nullptr || t.due < timer->due ||
                             (t.due == timer->due && t.order < timer->order))) {
            timer = &t;
        }
    }
    auto task = q.tasks.end();
    for (auto it = q.tasks.begin(); it != q.tasks.end(); ++it) {
        if (it->due <= now && (task == q.tasks.end() || it->due < task->due ||
                               (it->due == task->due && it->order < task->order))) {
            task = it;
        }
    }
    bool taskFirst =
        task != q.tasks.end() && (timer == nullptr || task->due < timer->due ||
                                  (task->due == timer->due && task->order < timer->order));
    if (taskFirst) {
        std::function<void()> run = std::move(task->run);
        q.tasks.erase(task);
        lock.unlock();
        run();
        return true;
    }
    if (timer != nullptr) {
        PostedMessage message{timer->hwnd, WM_TIMER, timer->id, 0};
        timer->due = now + timer->interval;
        timer->order = ++m.order;
        lock.unlock();
        Deliver(message);
        return true;
    }
    return false;
}

std::optional<std::uint64_t> NextDue(ThreadQueue& queue) {
    std::lock_guard guard(M().lock);
    return NextDueLocked(queue);
}

bool HasWork(ThreadQueue& queue) {
    std::lock_guard guard(M().lock);
    return HasWorkLocked(queue, CurrentClock().NowMs());
}

void SetIdle(ThreadQueue& queue, bool idle) {
    Model& m = M();
    std::lock_guard guard(m.lock);
    queue.idle = idle;
    if (idle) {
        m.idleChanged.notify_all();
    }
}

bool IsPumping(ThreadQueue& queue) {
    std::lock_guard guard(M().lock);
    return Pumping(queue);
}

void Wake(ThreadQueue& queue) {
    {
        std::lock_guard guard(M().lock);
        queue.cv.notify_all();
    }
    ActiveFrontEnd().Wake(queue);
}

INT_PTR RunModalLoop(HWND hwnd) {
    auto dialog = OwnWindow(hwnd);
    if (!dialog) {
        return -1;
    }
    Model& m = M();
    std::shared_ptr<ThreadQueue> q = dialog->queue;
    dialog->modal = true;
    {
        std::lock_guard guard(m.lock);
        ++q->loopDepth;
    }
    auto done = [&dialog] { return dialog->ended; };
    WindowFrontEnd& frontEnd = ActiveFrontEnd();
    if (frontEnd.DrivesLoop()) {
        frontEnd.RunLoop(*q, done);
    } else {
        while (!done()) {
            if (!DispatchOne(*q)) {
                WaitForWork(*q);
            }
        }
    }
    {
        std::lock_guard guard(m.lock);
        --q->loopDepth;
        m.idleChanged.notify_all();
    }
    dialog->modal = false;
    JournalEntry({{"kind", "dialog_end"},
                  {"caption", ToUtf8(dialog->text)},
                  {"result", static_cast<std::int64_t>(dialog->result)}});
    return dialog->result;
}

// ---- Dialogs from templates ----

HWND CreateDialogFromTemplate(const DialogTemplate& t, HWND parent, WindowProcedure proc,
                              const std::function<void(HWND)>& attach) {
    std::vector<WindowKind> kinds;
    for (WORD i = 0; i < t.itemCount; ++i) {
        WindowKind kind;
        if (!KindOfClass(t.items[i].className, kind)) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        kinds.push_back(kind);
    }
    RECT parentClient{};
    if (parent != nullptr) {
        auto p = OwnWindow(parent);
        if (!p) {
            return nullptr;
        }
        parentClient = p->ClientRectOnScreen();
    }
    const std::shared_ptr<ThreadQueue>& q = CurrentQueue();
    WindowFrontEnd& frontEnd = ActiveFrontEnd();
    bool setFont = (t.style & DS_SETFONT) != 0 && t.fontName != nullptr;
    std::u16string face = setFont ? std::u16string(t.fontName) : std::u16string(u"System");
    int points = setFont ? t.pointSize : 8;
    FontUnits units = frontEnd.MeasureFont(face, points, ScreenDpi());

    auto dialog = std::make_shared<Window>();
    dialog->kind = WindowKind::Dialog;
    dialog->queue = q;
    dialog->parent = parent;
    dialog->style = t.style & ~WS_VISIBLE;
    dialog->exStyle = t.exStyle;
    dialog->text = t.caption != nullptr ? t.caption : u"";
    dialog->fontFace = face;
    dialog->fontPoints = points;
    dialog->fontPixels = units.pixels;
    dialog->baseX = units.baseX;
    dialog->baseY = units.baseY;
    if ((t.style & (DS_MODALFRAME | WS_DLGFRAME)) != 0) {
        dialog->frame = GetSystemMetrics(SM_CXDLGFRAME);
    } else if ((t.style & WS_BORDER) != 0) {
        dialog->frame = GetSystemMetrics(SM_CXBORDER);
    }
    dialog->caption = (t.style & WS_CAPTION) == WS_CAPTION ? GetSystemMetrics(SM_CYCAPTION) : 0;
    int x = parentClient.left + MulDivRound(t.x, units.baseX, 4);
    int y = parentClient.top + MulDivRound(t.y, units.baseY, 8);
    int width = MulDivRound(t.cx, units.baseX, 4) + 2 * dialog->frame;
    int height = MulDivRound(t.cy, units.baseY, 8) + 2 * dialog->frame + dialog->caption;
    dialog->rect = {x, y, x + width, y + height};
    HWND hwnd = Register(dialog);
    attach(hwnd);
    dialog->proc = std::move(proc);

    for (WORD i = 0; i < t.itemCount; ++i) {
        const DialogItemTemplate& item = t.items[i];
        auto control = std::make_shared<Window>();
        control->kind = kinds[i];
        control->queue = q;
        control->parent = hwnd;
        control->id = item.id;
        control->style = item.style | WS_CHILD;
        control->exStyle = item.exStyle;
        control->text = item.text != nullptr ? item.text : u"";
        control->visible = (item.style & WS_VISIBLE) != 0;
        control->enabled = (item.style & WS_DISABLED) == 0;
        control->fontFace = face;
        control->fontPoints = points;
        control->fontPixels = units.pixels;
        control->baseX = units.baseX;
        control->baseY = units.baseY;
        int cx = MulDivRound(item.x, units.baseX, 4);
        int cy = MulDivRound(item.y, units.baseY, 8);
        control->rect = {cx, cy, cx + MulDivRound(item.cx, units.baseX, 4),
                         cy + MulDivRound(item.cy, units.baseY, 8)};
        if (control->kind == WindowKind::Edit) {
            control->edit.caret = control->edit.anchor = 0;
        }
        Window* self = control.get();
        control->proc = [self](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            return ControlProc(*self, message, wParam, lParam);
        };
        dialog->children.push_back(Register(control));
    }
    JournalEntry({{"kind", "caption"}, {"text", ToUtf8(dialog->text)}});
    frontEnd.Created(*dialog);

    HWND first = FirstTabStop(*dialog);
    LRESULT focusDefault = SendTo(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), 0);
    if (!IsWindow(hwnd)) {
        return nullptr;
    }
    if (focusDefault != 0 && (first = FirstTabStop(*dialog)) != nullptr) {
        SetFocus(first);
    }
    if ((t.style & WS_VISIBLE) != 0 && !dialog->ended) {
        ShowWindow(hwnd, SW_SHOW);
    }
    SetLastError(0);
    return hwnd;
}

// ---- Idle message loops ----

// A hook for tests (ce_testing/window_model.h).
bool WaitForIdleLoop(std::uint32_t threadId, std::chrono::milliseconds timeout) {
    Model& m = M();
    std::unique_lock lock(m.lock);
    return m.idleChanged.wait_for(lock, timeout, [&] {
        for (const auto& q : LiveQueuesLocked(m)) {
            if (q->threadId == threadId) {
                return Pumping(*q) && q->idle && !HasWorkLocked(*q, CurrentClock().NowMs());
            }
        }
        return false;
    });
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
        Model& m = M();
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
    window->ended = true;
    window->result = result;
    Wake(*window->queue);
    return TRUE;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    if (proc != nullptr || id == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto window = OwnWindow(hwnd);
    if (!window) {
        return 0;
    }
    elapse = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, 0x7FFFFFFFu);
    Model& m = M();
    {
        std::lock_guard guard(m.lock);
        std::uint64_t due = CurrentClock().NowMs() + elapse;
        ThreadQueue& q = *window->queue;
        auto it = std::find_if(q.timers.begin(), q.timers.end(),
                               [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
        if (it != q.timers.end()) {
            it->interval = elapse;
            it->due = due;
            it->order = ++m.order;
        } else {
            q.timers.push_back({hwnd, id, elapse, due, ++m.order});
        }
    }
    SetLastError(0);
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    Model& m = M();
    std::lock_guard guard(m.lock);
    ThreadQueue& q = *window->queue;
    auto removed =
        std::erase_if(q.timers, [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
    if (removed == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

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
