// The terminal front end (a dialog's caption as a heading, the log's texts as they are
// appended, one status line with the progress bars and labels, a push button as a "press
// Enter" prompt) and the headless one (the operator presses the push buttons).
#include "runtime.h"
#include "text_convert.h"
#include "window/terminal_input.h"
#include "window/view.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace ce_internal {
namespace {

std::string Printable(const std::u16string& text) {
    std::string out;
    for (char c : ToUtf8(text)) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

class TerminalFrontEnd final : public WindowFrontEnd {
  public:
    const char* Name() const override { return "terminal"; }

    void Changed(Window& w, unsigned changes) override {
        std::lock_guard guard(lock_);
        if (w.kind == WindowKind::Dialog) {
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
        std::string t = Printable(text);
        std::string out;
        if (ansi_ && !status_.empty()) {
            out += "\r\033[K" + partial_; // the open line without the status behind it
        }
        if (replacedAll && !partial_.empty()) {
            out += "\n";
            partial_.clear();
        }
        out += t;
        auto lineEnd = t.rfind('\n');
        partial_ = lineEnd == std::string::npos ? partial_ + t : t.substr(lineEnd + 1);
        if (ansi_ && !status_.empty()) {
            out += "  " + status_;
        }
        Write(out);
    }

    void Destroying(Window& w) override {
        std::lock_guard guard(lock_);
        if (w.hwnd == prompted_) {
            prompted_ = nullptr;
            OnTerminalEnter(nullptr);
        }
        if (w.kind == WindowKind::Dialog && w.parent == nullptr) {
            std::string out;
            if (ansi_ && !status_.empty()) {
                out += "\r\033[K" + partial_;
            }
            if (!partial_.empty() || (ansi_ && !status_.empty())) {
                out += "\n";
            }
            partial_.clear();
            status_.clear();
            Write(out);
        }
    }

    void WaitingForRestart(Window* dialog) override {
        (void)dialog;
        std::lock_guard guard(lock_);
        PrintBlock("(waiting for the instrument to restart)");
    }

  private:
    void Write(const std::string& out) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

    // A line of its own between the log's lines and the status line.
    void PrintBlock(const std::string& line) {
        std::string out;
        if (ansi_) {
            out += "\r\033[K";
        } else if (!partial_.empty()) {
            out += "\n";
            partial_.clear();
        }
        out += line + "\n";
        if (ansi_) {
            out += partial_;
            if (!status_.empty()) {
                out += "  " + status_;
            }
        }
        Write(out);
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
        if (ansi_) {
            Write("\r\033[K" + partial_ + (status_.empty() ? "" : "  " + status_));
        }
    }

    void UpdatePrompt(Window& button) {
        bool wanted = IsWindowVisible(button.hwnd) && button.enabled &&
                      (button.style & 0xF) <= 1; // push buttons
        if (wanted && prompted_ != button.hwnd) {
            prompted_ = button.hwnd;
            PrintBlock("[ " + Printable(button.text) + " ]  press Enter");
            HWND hwnd = button.hwnd;
            std::shared_ptr<ThreadQueue> queue = button.queue;
            OnTerminalEnter([queue, hwnd] { PostTask(queue, 0, [hwnd] { PressButton(hwnd); }); });
        } else if (!wanted && prompted_ == button.hwnd) {
            prompted_ = nullptr;
            OnTerminalEnter(nullptr);
        }
    }

    std::mutex lock_;
    const bool ansi_ = isatty(1) != 0;
    std::string partial_; // log text after its last line end
    std::string status_;  // shown behind partial_ when ansi_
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
