// The terminal front end (a dialog's caption as a heading, the log's finished lines, one live
// line with the log's unfinished line and the progress bars and labels, a push button as a
// "press Enter" prompt; window/terminal_screen.h shares the screen with the instrument's
// other programs) and the headless one (the operator presses the push buttons; with [frontend]
// pictures, the dialogs are drawn offscreen).
#include "ce/sync.h"
#include "core/front_end.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "window/model_state.h"
#include "window/terminal_input.h"
#include "window/terminal_screen.h"
#include "window/view.h"
#include "window/window_module.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace ce_internal {
namespace {

std::string Printable(const std::u16string& text) {
    return TerminalScreen::Printable(text);
}

// The public callbacks take lock_ and the private helpers count on it being held. It is not
// recursive, so a helper must not lock it or call back into a public method.
class TerminalFrontEnd final : public WindowFrontEnd {
  public:
    const char* Name() const override { return "terminal"; }

    void Changed(Window& w, unsigned changes) override {
        std::lock_guard guard(lock_);
        if (w.kind == WindowKind::Dialog) {
            // Comes before the caption is printed, so that the screen has been taken by the time
            // the heading goes out.
            if ((changes & (kChangeVisible | kChangeGeometry)) != 0 && w.parent == nullptr) {
                FollowLiveness(w);
            }
            if ((changes & (kChangeText | kChangeVisible)) != 0 && IsWindowVisible(w.hwnd)) {
                PrintBlock("== " + Printable(w.text) + " ==");
            }
            if ((changes & kChangeVisible) != 0) {
                UpdateStatus(w);
                // Whether a button can be seen depends on its dialog too, so showing or hiding the
                // dialog means that each button's prompt has to be judged again.
                for (HWND child : w.children) {
                    if (auto control = FindWindowState(child);
                        control && control->kind == WindowKind::Button) {
                        UpdatePrompt(*control);
                    }
                }
            }
            return;
        }
        auto dialog = FindWindowState(w.parent);
        if (!dialog) {
            return;
        }
        if ((w.kind == WindowKind::Progress || w.kind == WindowKind::Static) &&
            (changes & (kChangeProgress | kChangeText | kChangeVisible)) != 0) {
            // One control's change rebuilds the whole status, as the line joins all the dialog's
            // bars and labels.
            UpdateStatus(*dialog);
        }
        if (w.kind == WindowKind::Button && (changes & (kChangeVisible | kChangeEnabled)) != 0) {
            UpdatePrompt(w);
        }
    }

    void LogText(Window& edit, const std::u16string& text, bool replacedAll) override {
        (void)edit;
        std::lock_guard guard(lock_);
        std::string lines;
        // The new text does not continue the old unfinished line, so that line is closed with a
        // line end and kept on the screen.
        if (replacedAll && !partial_.empty()) {
            lines = partial_ + "\n";
            partial_.clear();
        }
        std::string open = partial_ + Printable(text);
        // Everything up to the last line end is finished and the rest waits for more text. With
        // "ab" waiting, "c\nde\nf" prints "abc" and "de" and leaves "f".
        auto lineEnd = open.rfind('\n');
        if (lineEnd != std::string::npos) {
            lines += open.substr(0, lineEnd + 1);
            open.erase(0, lineEnd + 1);
        }
        partial_ = std::move(open);
        TerminalScreen::Get().Show(lines, partial_, status_);
    }

    void Destroying(Window& w) override {
        std::lock_guard guard(lock_);
        // Enter must no longer lead to a button that is going away.
        if (w.hwnd == prompted_) {
            prompted_ = nullptr;
            OnTerminalEnter(nullptr);
        }
        if (w.kind == WindowKind::Dialog && w.parent == nullptr) {
            status_.clear();
            // The holder of the live line gives the screen back together with the unfinished text;
            // without a holder, that text is printed as a finished line. Either way it is cleared
            // afterwards, so the next log starts empty.
            if (live_ == w.hwnd) {
                live_ = nullptr;
                TerminalScreen::Get().Release(partial_);
            } else if (!partial_.empty()) {
                TerminalScreen::Get().Show(partial_ + "\n", "", "");
            }
            partial_.clear();
        }
    }

    void WaitingForRestart(Window* dialog) override {
        (void)dialog;
        std::lock_guard guard(lock_);
        PrintBlock("(waiting for the instrument to restart)");
    }

  private:
    // A top-level dialog that shows, with a size, draws the live line; one without a size
    // (a child launcher's) or hidden leaves it to the others.
    void FollowLiveness(Window& dialog) {
        const bool live = IsWindowVisible(dialog.hwnd) && dialog.rect.right > dialog.rect.left &&
                          dialog.rect.bottom > dialog.rect.top;
        // The first dialog to qualify keeps the line, and another that shows meanwhile does not
        // take it. Release is called just for the dialog in live_, which pairs it with Take.
        if (live && live_ == nullptr) {
            live_ = dialog.hwnd;
            TerminalScreen::Get().Take();
        } else if (!live && live_ == dialog.hwnd) {
            live_ = nullptr;
            TerminalScreen::Get().Release(partial_);
            partial_.clear();
        }
    }

    // A line of its own between the log's lines and the live line.
    void PrintBlock(const std::string& line) {
        TerminalScreen::Get().Show(line + "\n", partial_, status_);
    }

    // Builds the line in the order of the dialog's children, with one space between parts. A
    // hidden dialog gives an empty line, which wipes the old one.
    void UpdateStatus(Window& dialog) {
        std::string status;
        if (IsWindowVisible(dialog.hwnd)) {
            for (HWND child : dialog.children) {
                auto control = FindWindowState(child);
                if (!control || !IsWindowVisible(child)) {
                    continue;
                }
                if (control->kind == WindowKind::Progress) {
                    const ProgressState& p = control->progress;
                    long span = static_cast<long>(p.high) - p.low;
                    // Scales the position to 20 cells: 50 in a range of 0 to 200 gives 50 * 20 /
                    // 200 = 5, so five # and fifteen -. An empty or reversed range counts as 0,
                    // which avoids dividing by zero.
                    long filled = span > 0 ? (static_cast<long>(p.pos) - p.low) * 20 / span : 0;
                    // A position outside the range would otherwise give a negative count, which
                    // turns into a huge string length.
                    filled = std::clamp(filled, 0L, 20L);
                    status += (status.empty() ? "" : " ") + std::string("[") +
                              std::string(static_cast<std::size_t>(filled), '#') +
                              std::string(static_cast<std::size_t>(20 - filled), '-') + "]";
                } else if (control->kind == WindowKind::Static && !control->text.empty()) {
                    status += (status.empty() ? "" : " ") + Printable(control->text);
                }
            }
        }
        // Small steps often draw the same bar, such as 50 and 55 of 200, and then the screen is
        // left alone.
        if (status == status_) {
            return;
        }
        status_ = status;
        TerminalScreen::Get().Show("", partial_, status_);
    }

    void UpdatePrompt(Window& button) {
        // The low four bits of the style hold the button's type; check boxes, radio buttons and
        // group boxes have higher values and get no prompt.
        bool wanted = IsWindowVisible(button.hwnd) && button.enabled &&
                      (button.style & 0xF) <= 1; // push buttons
        // Prints the prompt once, when the button becomes ready; further changes to the same
        // button do not repeat it. A different button that becomes ready takes Enter over.
        if (wanted && prompted_ != button.hwnd) {
            prompted_ = button.hwnd;
            HWND hwnd = button.hwnd;
            std::shared_ptr<ThreadQueue> queue = button.queue;
            // The handler outlives this call, so it holds copies of the handle and the queue, not
            // the Window. It only posts a task, so the press is carried out from the button's own
            // queue and not inside the Enter handler.
            OnTerminalEnter([queue, hwnd] { PostTask(queue, 0, [hwnd] { PressButton(hwnd); }); });
            PrintBlock("[ " + Printable(button.text) + " ]  press Enter");
        } else if (!wanted && prompted_ == button.hwnd) {
            prompted_ = nullptr;
            OnTerminalEnter(nullptr);
        }
    }

    std::mutex lock_;
    std::string partial_; // log text after its last line end
    std::string status_;  // the progress bars and labels
    HWND live_ = nullptr; // the dialog that draws the live line
    // The button that Enter presses; null whenever this class has no Enter handler set.
    HWND prompted_ = nullptr;
};

// With [frontend] pictures, headless: each top-level dialog with a size drawn offscreen as it
// stands, as STATEDIR/pictures/PID-N.png journalled as dialog_picture, when it closes, when its
// thread waits for the restart, and when its thread is about to make a device request (one
// that restarts the instrument ends the program before it could wait); each time only when it
// changed since its last picture. A child launcher's dialog has no size: nothing to see. Each
// message box the operator answered is drawn too.
class DialogPictures {
  public:
    static bool On() { return InstrumentConfig().dialogPictures; }

    void Changed(const Window& w) {
        std::lock_guard guard(lock_);
        changed_.insert(w.IsTopLevel() ? w.hwnd : w.parent);
    }

    void Take(Window& dialog, const char* when) {
        if (!dialog.IsTopLevel() || dialog.kind != WindowKind::Dialog ||
            dialog.rect.right <= dialog.rect.left || dialog.rect.bottom <= dialog.rect.top) {
            return;
        }
        {
            std::lock_guard guard(lock_);
            if (changed_.erase(dialog.hwnd) == 0) {
                return;
            }
        }
        const std::string name = NextName();
        if (!DrawDialogToFile(dialog.hwnd, (Folder() / name).string())) {
            SayWhyNot();
            return;
        }
        Journal("dialog", ToUtf8(dialog.text), name, dialog.rect.right - dialog.rect.left,
                dialog.rect.bottom - dialog.rect.top, when);
    }

    void TakeMessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
        const std::string name = NextName();
        int width = 0;
        int height = 0;
        if (!DrawMessageBoxToFile(text, caption, type, (Folder() / name).string(), width, height)) {
            SayWhyNot();
            return;
        }
        Journal("message box", ToUtf8(caption), name, width, height, "answered");
    }

    // The dialogs of the calling thread.
    void TakeOfThisThread(const char* when) {
        const DWORD thread = GetCurrentThreadId();
        std::vector<std::shared_ptr<Window>> mine;
        {
            Model& m = SharedModel();
            std::lock_guard guard(m.lock);
            for (const auto& [hwnd, w] : m.windows) {
                if (w->kind == WindowKind::Dialog && w->IsTopLevel() && w->queue &&
                    w->queue->threadId == thread) {
                    mine.push_back(w);
                }
            }
        }
        for (const auto& w : mine) {
            Take(*w, when);
        }
    }

  private:
    static std::filesystem::path Folder() {
        std::error_code error;
        const std::filesystem::path folder = StateDir() / "pictures";
        std::filesystem::create_directories(folder, error);
        return folder;
    }

    static void Journal(const char* of, const std::string& caption, const std::string& name,
                        int width, int height, const char* when) {
        JournalEntry({{"kind", "dialog_picture"},
                      {"of", of},
                      {"caption", caption},
                      {"file", "pictures/" + name},
                      {"width", width},
                      {"height", height},
                      {"when", when}});
    }

    std::string NextName() {
        return std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".png";
    }

    // Once a process, on the console.
    void SayWhyNot() {
        if (!said_.exchange(true)) {
            const std::string problem = WindowModuleProblem();
            std::fprintf(stderr, "no dialog picture: %s\n",
                         problem.empty() ? "it cannot be drawn here" : problem.c_str());
        }
    }

    std::mutex lock_;
    std::set<HWND> changed_;
    std::atomic<int> count_{0}; // dialogs of several threads may be drawn at once
    std::atomic<bool> said_{false};
};

DialogPictures* pictures = nullptr; // made once with the headless front end when it is on

void PicturesBeforeDeviceRequest() {
    pictures->TakeOfThisThread("before a device request");
}

class HeadlessFrontEnd final : public WindowFrontEnd {
  public:
    HeadlessFrontEnd() {
        if (DialogPictures::On()) {
            pictures = new DialogPictures; // lives until the process ends
            SetBeforeDeviceRequestHook(PicturesBeforeDeviceRequest);
        }
    }

    const char* Name() const override { return "headless"; }

    void Changed(Window& w, unsigned changes) override {
        if (pictures != nullptr) {
            pictures->Changed(w);
            if (w.kind == WindowKind::Dialog && (changes & kChangeVisible) != 0 && w.destroying) {
                pictures->Take(w, "closed");
            }
        }
        if ((changes & (kChangeVisible | kChangeEnabled)) == 0) {
            return;
        }
        if (w.kind == WindowKind::Button) {
            Consider(w);
        } else if (w.kind == WindowKind::Dialog && w.visible) {
            for (HWND child : w.children) {
                if (auto control = FindWindowState(child);
                    control && control->kind == WindowKind::Button) {
                    Consider(*control);
                }
            }
        }
    }

    void LogText(Window& edit, const std::u16string& text, bool replacedAll) override {
        (void)text;
        (void)replacedAll;
        if (pictures != nullptr) {
            pictures->Changed(edit);
        }
    }

    void AnsweredMessageBox(LPCWSTR text, LPCWSTR caption, UINT type) override {
        if (pictures != nullptr) {
            pictures->TakeMessageBox(text, caption, type);
        }
    }

    void WaitingForRestart(Window* dialog) override {
        if (pictures != nullptr && dialog != nullptr) {
            pictures->Take(*dialog, "waiting for the restart");
        }
    }

  private:
    // The operator presses a push button a short while after it appears.
    static void Consider(Window& button) {
        const auto& config = InstrumentConfig();
        // One press at a time: showing a dialog and a change of its button can both lead here, and
        // pressPending stops the second from queuing another press.
        if (!config.pressOk || button.pressPending || !button.enabled || (button.style & 0xF) > 1 ||
            !IsWindowVisible(button.hwnd)) {
            return;
        }
        button.pressPending = true;
        HWND hwnd = button.hwnd;
        // The task keeps just the handle, because the button may be destroyed during the delay;
        // the lookup then finds nothing and no press is made.
        PostTask(button.queue, config.pressDelayMs, [hwnd] {
            if (auto w = FindWindowState(hwnd)) {
                // Cleared before the press, so that if the press hides or disables the button and
                // it comes back, a new press can be queued.
                w->pressPending = false;
                PressButton(hwnd);
            }
        });
    }
};

} // namespace

WindowFrontEnd* NewTerminalFrontEnd() {
    return new TerminalFrontEnd;
}

WindowFrontEnd* NewHeadlessFrontEnd() {
    return new HeadlessFrontEnd;
}

} // namespace ce_internal
