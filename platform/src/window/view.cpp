#include "window/view.h"

#include "core/front_end.h"
#include "window/window_module.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace ce_internal {
namespace {

struct Choice {
    std::mutex lock;
    WindowFrontEndFactory factory = nullptr;
    std::atomic<WindowFrontEnd*> active{nullptr};
    ActiveKind kind = ActiveKind::Headless;
    WindowFrontEnd* windowFrontEnd = nullptr; // made once
    WindowFrontEnd* terminal = nullptr;
    WindowFrontEnd* headless = nullptr;
};

Choice& FrontEndChoice() {
    static Choice* c = new Choice; // front ends live until the process ends
    return *c;
}

} // namespace

FontUnits WindowFrontEnd::MeasureFont(const std::u16string& face, int points, int dpi) {
    (void)face;
    // The narrow sans-serif the dialog templates were laid out for: the average letter is 0.44
    // em wide and the cell 1.04 em high (the window front end measures its stand-in, drawn at
    // those proportions).
    int em = std::max(1, MulDivRound(points, dpi, 72));
    // At 12 points and 96 dpi the em is 16, so the width is 7 (from 7.04) and the height 17 (from
    // 16.64). The lower bound of 1 keeps tiny fonts from giving zero units.
    return {em, std::max(1, MulDivRound(em, 44, 100)), std::max(1, MulDivRound(em, 104, 100))};
}

bool RegisterWindowFrontEnd(WindowFrontEndFactory factory) {
    Choice& c = FrontEndChoice();
    std::lock_guard guard(c.lock);
    c.factory = factory;
    return true;
}

WindowFrontEnd& ActiveFrontEnd() {
    Choice& c = FrontEndChoice();
    if (WindowFrontEnd* active = c.active.load()) {
        return *active;
    }
    std::lock_guard guard(c.lock);
    if (WindowFrontEnd* active = c.active.load()) {
        return *active;
    }
    FrontEnd chosen = ChosenFrontEnd();
    WindowFrontEnd* use = nullptr;
    if (chosen == FrontEnd::Window) {
        if (c.windowFrontEnd == nullptr && c.factory != nullptr) {
            c.windowFrontEnd = c.factory();
        }
        if (c.windowFrontEnd != nullptr) {
            use = c.windowFrontEnd;
            c.kind = ActiveKind::Window;
        } else {
            chosen = isatty(0) && isatty(1) ? FrontEnd::Terminal : FrontEnd::Headless;
            if (std::string problem = WindowModuleProblem(); !problem.empty()) {
                std::fprintf(stderr, "no window front end (%s): %s\n", problem.c_str(),
                             chosen == FrontEnd::Terminal ? "the dialog is shown in the terminal"
                                                          : "running headless");
            }
        }
    }
    if (use == nullptr && chosen == FrontEnd::Terminal) {
        if (c.terminal == nullptr) {
            c.terminal = NewTerminalFrontEnd();
        }
        use = c.terminal;
        c.kind = ActiveKind::Terminal;
    }
    if (use == nullptr) {
        if (c.headless == nullptr) {
            c.headless = NewHeadlessFrontEnd();
        }
        use = c.headless;
        c.kind = ActiveKind::Headless;
    }
    c.active.store(use);
    return *use;
}

ActiveKind ActiveFrontEndKind() {
    ActiveFrontEnd();
    Choice& c = FrontEndChoice();
    std::lock_guard guard(c.lock);
    return c.kind;
}

// A hook for tests (ce_testing/window_front_ends.h).
void SetFrontEndForTesting(WindowFrontEnd* frontEnd) {
    Choice& c = FrontEndChoice();
    std::lock_guard guard(c.lock);
    c.active.store(frontEnd);
    c.kind = ActiveKind::Headless;
}

bool AskThroughWindowFrontEnd(LPCWSTR text, LPCWSTR caption, UINT type, int& answer) {
    if (ActiveFrontEndKind() != ActiveKind::Window) {
        return false;
    }
    return ActiveFrontEnd().AskMessageBox(text, caption, type, answer);
}

} // namespace ce_internal
