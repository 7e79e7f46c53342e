// The terminal front end (a dialog's caption as a heading, the log's finished lines, one live
// line with the log's unfinished line and the progress bars and labels, a push button as a
// "press Enter" prompt; window/terminal_screen.h shares the screen with the instrument's
// other programs) and the headless one (the operator presses the push buttons).
#include "core/runtime.h"
#include "core/text_convert.h"
#include "window/terminal_input.h"
#include "window/terminal_screen.h"
#include "window/view.h"

#include <algorithm>
#include <mutex>

namespace ce_internal {
namespace {

std::string Printable(const std::u16string& text) {
    return TerminalScreen::Printable(text);
}

class TerminalFrontEnd final : public WindowFrontEnd {
  public:
    const char* Name() const override { return "terminal"; }

    void Changed(Window& w, unsigned changes) override {
        std::lock_guard guard(lock_);
        if (w.kind == WindowKind::Dialog) {
            if ((changes & (kChangeVisible | kChangeGeometry)) != 0 && w.parent == nullptr) {
                FollowLiveness(w);
            }
            if ((changes & (kChangeText | kChangeVisible)) != 0 && IsWindowVisible(w.hwnd)) {
                PrintBlock("== " + Printable(w.text) + " ==");
            }
            if ((changes & kChangeVisible) != 0) {
                UpdateStatus(w);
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
        if (replacedAll && !partial_.empty()) {
            lines = partial_ + "\n";
            partial_.clear();
        }
        std::string open = partial_ + Printable(text);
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
        if (w.hwnd == prompted_) {
            prompted_ = nullptr;
            OnTerminalEnter(nullptr);
        }
        if (w.kind == WindowKind::Dialog && w.parent == nullptr) {
            status_.clear();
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
                    long filled = span > 0 ? (static_cast<long>(p.pos) - p.low) * 20 / span : 0;
                    filled = std::clamp(filled, 0L, 20L);
                    status += (status.empty() ? "" : " ") + std::string("[") +
                              std::string(static_cast<std::size_t>(filled), '#') +
                              std::string(static_cast<std::size_t>(20 - filled), '-') + "]";
                } else if (control->kind == WindowKind::Static && !control->text.empty()) {
                    status += (status.empty() ? "" : " ") + Printable(control->text);
                }
            }
        }
        if (status == status_) {
            return;
        }
        status_ = status;
        TerminalScreen::Get().Show("", partial_, status_);
    }

    void UpdatePrompt(Window& button) {
        bool wanted = IsWindowVisible(button.hwnd) && button.enabled &&
                      (button.style & 0xF) <= 1; // push buttons
        if (wanted && prompted_ != button.hwnd) {
            prompted_ = button.hwnd;
            HWND hwnd = button.hwnd;
            std::shared_ptr<ThreadQueue> queue = button.queue;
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
    HWND prompted_ = nullptr;
};

class HeadlessFrontEnd final : public WindowFrontEnd {
  public:
    const char* Name() const override { return "headless"; }

    void Changed(Window& w, unsigned changes) override {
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

  private:
    // The operator presses a push button a short while after it appears.
    static void Consider(Window& button) {
        const auto& config = InstrumentConfig();
        if (!config.pressOk || button.pressPending || !button.enabled || (button.style & 0xF) > 1 ||
            !IsWindowVisible(button.hwnd)) {
            return;
        }
        button.pressPending = true;
        HWND hwnd = button.hwnd;
        PostTask(button.queue, config.pressDelayMs, [hwnd] {
            if (auto w = FindWindowState(hwnd)) {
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
