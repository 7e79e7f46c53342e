// The window layer's model: windows and controls with their state, one message queue per
// thread that owns windows (posted messages, timers, front-end tasks), message loops and modal
// runs. Front ends (window/view.h) render it; the public functions of ce/window.h and the
// framework classes of ce/framework.h are built on it. Tests reach it through
// ce_testing/window_model.h.
//
// A window's state belongs to the thread that created it: only that thread changes or reads
// it, and the front end's calls come on that thread too. The queues and the table of windows
// are shared under one lock.
#pragma once

#include "ce/window.h"
#include "instrument/link/proto.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ce_internal {

class MessageSink;

using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Text limit of an edit control until EM_SETLIMITTEXT changes it.
inline constexpr unsigned kDefaultEditLimit = 30000;

enum class WindowKind { Dialog, Edit, Static, Button, Progress };

// What changed, for the front end.
enum Change : unsigned {
    kChangeText = 1u << 0,     // caption or control text
    kChangeVisible = 1u << 1,  // shown or hidden
    kChangeGeometry = 1u << 2, // moved or resized
    kChangeContent = 1u << 3,  // an edit's text, selection or scroll position
    kChangeProgress = 1u << 4, // a progress bar's range or position
    kChangeFocus = 1u << 5,    // got or lost the keyboard focus
    kChangeIcon = 1u << 6,
    kChangeEnabled = 1u << 7,
};

struct EditState {
    // Selection from anchor to caret (either order); character indices into the text.
    std::size_t anchor = 0;
    std::size_t caret = 0;
    unsigned limit = kDefaultEditLimit;
    int firstLine = 0;   // first visible line
    int firstColumn = 0; // horizontal scroll in characters
};

struct ProgressState {
    int low = 0;
    int high = 100;
    int pos = 0;
    int step = 10;
};

struct ThreadQueue;

struct Window {
    HWND hwnd = nullptr;
    HWND parent = nullptr;
    int id = 0;
    WindowKind kind = WindowKind::Dialog;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string text;
    // Pixels: top-level windows in screen coordinates, controls in the parent's client area.
    RECT rect{};
    bool visible = false;
    bool enabled = true;
    std::shared_ptr<ThreadQueue> queue;
    WindowProcedure proc;
    EditState edit;
    ProgressState progress;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    // The dialog font (controls use their dialog's) and its dialog base units in pixels.
    std::u16string fontFace;
    int fontPoints = 0;
    int fontPixels = 0; // character height of the font (em) in pixels
    int baseX = 0;
    int baseY = 0;
    // Non-client frame of a top-level window, pixels.
    int frame = 0;
    int caption = 0;
    std::vector<HWND> children; // in creation order, which is also the stacking order
    // Modal run.
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    bool destroying = false;
    bool pressPending = false; // the headless operator is about to press this button
    std::unique_ptr<MessageSink> sink;
    void* view = nullptr; // the front end's own object for this window

    bool IsTopLevel() const { return (style & WS_CHILD) == 0; }
    RECT ClientRectOnScreen() const; // top-level windows only
};

struct PostedMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct ThreadQueue {
    std::uint32_t threadId = 0;
    std::deque<PostedMessage> posted;
    struct Timer {
        HWND hwnd;
        UINT_PTR id;
        UINT interval;
        std::uint64_t due;
        std::uint64_t order;
    };
    std::vector<Timer> timers;
    struct Task {
        std::uint64_t due;
        std::uint64_t order;
        std::function<void()> run;
    };
    std::vector<Task> tasks;
    int loopDepth = 0;   // message loops running on the thread
    bool idle = false;   // the thread waits for work
    bool parked = false; // the thread has stopped handling messages for good
    HWND focus = nullptr;
    std::condition_variable cv;
};

// ---- Windows ----
std::shared_ptr<Window> FindWindowState(HWND hwnd);
// The window, when the calling thread owns it; else null with the last error set.
std::shared_ptr<Window> OwnWindow(HWND hwnd);
// The calling thread's queue, made on first use.
const std::shared_ptr<ThreadQueue>& CurrentQueue();

// Creates a dialog and its controls from a template, hidden, with `proc` as its procedure;
// `attach` runs with the handle before the first message. Then sends WM_INITDIALOG, gives the
// focus to the first tab-stop control when that returns true, and shows the dialog when the
// template says WS_VISIBLE. Null on failure (last error set).
HWND CreateDialogFromTemplate(const DialogTemplate& dialogTemplate, HWND parent,
                              WindowProcedure proc, const std::function<void(HWND)>& attach);

// Runs the calling thread's message loop until EndDialog on the dialog; returns its result.
INT_PTR RunModalLoop(HWND dialog);
// The procedure of a control class.
LRESULT ControlProc(Window& window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure.
LRESULT SendTo(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);
// Tells the front end what changed.
void Notify(Window& window, unsigned changes);
// Tells the front end that text was put into a multi-line edit, and journals it.
void LogText(Window& edit, const std::u16string& text, bool replacedAll);
// Presses a button as the operator does (journal entry, then BM_CLICK). Owner thread only.
void PressButton(HWND button);

// ---- Queues and loops ----
// Runs `run` on the queue's thread within its message loop, `delayMs` from now.
void PostTask(const std::shared_ptr<ThreadQueue>& queue, std::uint64_t delayMs,
              std::function<void()> run);
// Handles one posted message, due task or due timer of the calling thread's queue; false
// when nothing was due.
bool DispatchOne(ThreadQueue& queue);
// The clock time of the queue's next timer or task.
std::optional<std::uint64_t> NextDue(ThreadQueue& queue);
// Whether the queue has a posted message or something due now.
bool HasWork(ThreadQueue& queue);
void SetIdle(ThreadQueue& queue, bool idle);
// Whether the queue's thread runs a message loop and has not stopped for good.
bool IsPumping(ThreadQueue& queue);
// Wakes the queue's thread (its condition and its front end).
void Wake(ThreadQueue& queue);

// ---- Journal ----
// Journals an entry of the window layer; tests can watch them (ce_testing/window_model.h).
void JournalEntry(instrument::Json entry);

// ---- Metrics of the instrument's screen ----
int ScreenDpi();
int MulDivRound(int value, int numerator, int denominator);

} // namespace ce_internal
