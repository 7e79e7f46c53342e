// The control classes (multi-line edit, progress bar, static text, push button) and the
// default window and dialog procedures.
#include "ce/kernel.h"
#include "core/text_convert.h"
#include "window/model.h"

#include <algorithm>
#include <climits>

namespace ce_internal {
namespace {

// Keeps the low 32 bits as a signed number, so -1 is recognised whether the caller passed it as
// 0xFFFFFFFF or sign-extended to pointer size.
int IntOf(std::uintptr_t value) {
    return static_cast<int>(static_cast<std::intptr_t>(value));
}

// Reports to the parent in the usual form: the control's id in the low word, the code in the high
// word, the control's handle in lParam. Without a parent nothing is sent.
void NotifyParent(Window& control, WORD code) {
    if (auto parent = FindWindowState(control.parent)) {
        SendTo(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control.id), code),
               reinterpret_cast<LPARAM>(control.hwnd));
    }
}

// ---- Multi-line edit ----
// Lines end with "\r\n"; with horizontal scrolling (WS_HSCROLL or ES_AUTOHSCROLL) nothing wraps,
// so the lines are exactly those of the text.

std::vector<std::size_t> LineStarts(const std::u16string& text) {
    // The first line starts at 0 even in an empty text, so there is at least one line. "ab\r\ncd"
    // gives {0, 4}; "ab\r\n" also gives {0, 4}, its last line being empty.
    std::vector<std::size_t> starts{0};
    // Written as i + 1 < size because size - 1 would wrap around for an empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == u'\r' && text[i + 1] == u'\n') {
            starts.push_back(i + 2);
            ++i;
        }
    }
    return starts;
}

int LineOf(const std::vector<std::size_t>& starts, std::size_t index) {
    auto it = std::upper_bound(starts.begin(), starts.end(), index);
    return static_cast<int>(it - starts.begin()) - 1;
}

std::size_t LineEnd(const std::u16string& text, const std::vector<std::size_t>& starts, int line) {
    std::size_t end = static_cast<std::size_t>(line) + 1 < starts.size()
                          ? starts[static_cast<std::size_t>(line) + 1] - 2
                          : text.size();
    return end;
}

// Counts whole lines only: 50 pixels at a line height of 16 make 3. The result is at least 1 and
// the divisor too, so a tiny window or an unset font height does no harm to the scrolling
// arithmetic.
int VisibleLines(const Window& w) {
    int height = w.rect.bottom - w.rect.top;
    if ((w.style & WS_BORDER) != 0) {
        height -= 2 * GetSystemMetrics(SM_CYBORDER);
    }
    if ((w.style & WS_HSCROLL) != 0) {
        height -= GetSystemMetrics(SM_CYHSCROLL);
    }
    return std::max(1, height / std::max(1, w.baseY));
}

int VisibleColumns(const Window& w) {
    int width = w.rect.right - w.rect.left;
    if ((w.style & WS_VSCROLL) != 0) {
        width -= GetSystemMetrics(SM_CXVSCROLL);
    }
    return std::max(1, width / std::max(1, w.baseX));
}

void ScrollCaret(Window& w) {
    EditState& e = w.edit;
    auto starts = LineStarts(w.text);
    int line = LineOf(starts, e.caret);
    int visible = VisibleLines(w);
    if (line < e.firstLine) {
        e.firstLine = line;
    } else if (line >= e.firstLine + visible) {
        e.firstLine = line - visible + 1;
    }
    int column = static_cast<int>(e.caret - starts[static_cast<std::size_t>(line)]);
    int columns = VisibleColumns(w);
    if (column < e.firstColumn) {
        e.firstColumn = column;
    } else if (column >= e.firstColumn + columns) {
        e.firstColumn = column - columns + 1;
    }
}

// The selection lies between anchor and caret, which may stand in either order, so users of it
// take the minimum and maximum. Both must stay within the text, because EM_REPLACESEL passes them
// on as positions in the string. Unhandled messages, such as reading the text, go to
// DefWindowProcW, which works on the same w.text.
LRESULT EditProc(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    EditState& e = w.edit;
    std::u16string& text = w.text;
    const bool multiLine = (w.style & ES_MULTILINE) != 0;
    switch (message) {
    case EM_GETSEL: {
        auto start = static_cast<DWORD>(std::min(e.anchor, e.caret));
        auto end = static_cast<DWORD>(std::max(e.anchor, e.caret));
        if (wParam != 0) {
            *reinterpret_cast<DWORD*>(wParam) = start;
        }
        if (lParam != 0) {
            *reinterpret_cast<DWORD*>(lParam) = end;
        }
        // The packed result has 16 bits for each end. Larger positions give -1, and the caller
        // must then use the two pointers, which receive the full values.
        return start > 0xFFFF || end > 0xFFFF
                   ? -1
                   : static_cast<LRESULT>(
                         MAKELONG(static_cast<WORD>(start), static_cast<WORD>(end)));
    }
    case EM_SETSEL: {
        int start = IntOf(wParam);
        int end = static_cast<int>(lParam);
        std::size_t length = text.size();
        if (start == -1) {
            e.anchor = e.caret; // no selection; the caret stays
        } else {
            // Anchor and caret are set as given, without sorting, so the caret may come first. A
            // negative end means the end of the text: 0 and -1 select everything.
            e.anchor =
                start < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(start), length);
            e.caret =
                end < 0 ? length : std::min<std::size_t>(static_cast<std::size_t>(end), length);
        }
        Notify(w, kChangeContent);
        return 0;
    }
    case EM_REPLACESEL: {
        std::u16string inserted = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : u"";
        std::size_t from = std::min(e.anchor, e.caret);
        std::size_t to = std::max(e.anchor, e.caret);
        // The limit applies to the text after the selection is removed. With limit 10, 8
        // characters and 3 of them selected, 5 are kept and 5 may come in. If more than the limit
        // is kept already, the room is 0 instead of wrapping around.
        std::size_t kept = text.size() - (to - from);
        std::size_t room = e.limit > kept ? e.limit - kept : 0;
        bool truncated = inserted.size() > room;
        if (truncated) {
            inserted.resize(room); // as much as the text limit lets in
        }
        text.replace(from, to - from, inserted);
        // The selection collapses behind the new text, so the next replacement continues there;
        // this is how text gets appended piece by piece.
        e.anchor = e.caret = from + inserted.size();
        ScrollCaret(w);
        // Only the piece actually inserted is logged, after the cut; WM_SETTEXT logs the whole
        // text with the flag set.
        if (multiLine && !inserted.empty()) {
            LogText(w, inserted, false);
        }
        Notify(w, kChangeContent);
        // Sent last, so the parent's handler finds text, caret and view already updated.
        if (truncated) {
            NotifyParent(w, EN_MAXTEXT);
        }
        return 0;
    }
    case EM_LINEINDEX: {
        auto starts = LineStarts(text);
        int line = IntOf(wParam);
        // -1 asks for the line of the caret. Any other line outside the text is answered with -1.
        if (line == -1) {
            line = LineOf(starts, e.caret);
        }
        if (line < 0 || static_cast<std::size_t>(line) >= starts.size()) {
            return -1;
        }
        return static_cast<LRESULT>(starts[static_cast<std::size_t>(line)]);
    }
    case EM_LINEFROMCHAR: {
        int index = IntOf(wParam);
        // A negative index stands for the caret, one behind the end for the last line.
        std::size_t at = index < 0 ? e.caret : std::min<std::size_t>(index, text.size());
        return LineOf(LineStarts(text), at);
    }
    case EM_LINELENGTH: {
        int index = IntOf(wParam);
        std::size_t at = index < 0 ? e.caret : std::min<std::size_t>(index, text.size());
        auto starts = LineStarts(text);
        int line = LineOf(starts, at);
        return static_cast<LRESULT>(LineEnd(text, starts, line) -
                                    starts[static_cast<std::size_t>(line)]);
    }
    case EM_GETLINECOUNT:
        return static_cast<LRESULT>(LineStarts(text).size());
    case EM_LINESCROLL: {
        if (!multiLine) {
            return FALSE;
        }
        // Half the int range leaves headroom for adding the current first line.
        int lines = static_cast<int>(std::clamp<LPARAM>(lParam, INT_MIN / 2, INT_MAX / 2));
        int chars = std::clamp(IntOf(wParam), INT_MIN / 2, INT_MAX / 2);
        int count = static_cast<int>(LineStarts(text).size());
        // The last page stays full: with 20 lines and 5 visible the first line is at most 15, and
        // with fewer lines than fit it is 0.
        int last = std::max(0, count - VisibleLines(w));
        e.firstLine = std::clamp(e.firstLine + lines, 0, last);
        e.firstColumn = std::max(0, e.firstColumn + chars);
        Notify(w, kChangeContent);
        return TRUE;
    }
    case EM_SCROLLCARET:
        ScrollCaret(w);
        Notify(w, kChangeContent);
        return TRUE;
    case EM_GETFIRSTVISIBLELINE:
        return e.firstLine;
    case EM_SETLIMITTEXT:
        // 0 asks for the largest limit, which depends on the style. Text already longer than a new
        // limit is not shortened.
        e.limit = wParam != 0 ? static_cast<unsigned>(std::min<WPARAM>(wParam, 0x7FFFFFFEu))
                              : (multiLine ? 0xFFFFFFFFu : 0x7FFFFFFEu);
        return 0;
    case EM_GETLIMITTEXT:
        return static_cast<LRESULT>(e.limit);
    case EM_SETREADONLY:
        w.style = wParam != 0 ? (w.style | ES_READONLY) : (w.style & ~ES_READONLY);
        Notify(w, kChangeContent);
        return TRUE;
    case WM_SETTEXT:
        text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : u"";
        // Caret and anchor must go back to the start, as the old positions could lie behind the
        // end of a shorter text. The limit belongs to the control and survives.
        e = EditState{0, 0, e.limit, 0, 0};
        if (multiLine) {
            LogText(w, text, true);
        }
        Notify(w, kChangeContent | kChangeText);
        return TRUE;
    case WM_SETFOCUS:
        NotifyParent(w, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        NotifyParent(w, EN_KILLFOCUS);
        return 0;
    default:
        return DefWindowProcW(w.hwnd, message, wParam, lParam);
    }
}

// ---- Progress bar ----

LRESULT ProgressProc(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    ProgressState& p = w.progress;
    // Packs low and high into 16 bits each, so 0 to 100 gives 0x00640000; larger limits lose their
    // upper bits here, and PBM_GETRANGE has the full ones.
    auto previousRange = [&p] {
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(p.low), static_cast<WORD>(p.high)));
    };
    // The range may be given the wrong way round, but std::clamp needs its lower bound first.
    auto clampPos = [&p](int value) {
        return std::clamp(value, std::min(p.low, p.high), std::max(p.low, p.high));
    };
    switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        // Taken before the limits change, since the answer is the old range.
        LRESULT previous = previousRange();
        if (message == PBM_SETRANGE) {
            p.low = LOWORD(static_cast<std::uintptr_t>(lParam));
            p.high = HIWORD(static_cast<std::uintptr_t>(lParam));
        } else {
            p.low = IntOf(wParam);
            p.high = static_cast<int>(lParam);
        }
        // A narrower range pulls the position in: 80 becomes 50 when 0 to 100 turns into 0 to 50.
        p.pos = clampPos(p.pos);
        Notify(w, kChangeProgress);
        return previous;
    }
    case PBM_GETRANGE:
        if (lParam != 0) {
            *reinterpret_cast<PBRANGE*>(lParam) = {p.low, p.high};
        }
        return wParam != 0 ? p.low : p.high;
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT: {
        int previous = p.pos;
        int next = message == PBM_SETPOS     ? IntOf(wParam)
                   : message == PBM_DELTAPOS ? p.pos + IntOf(wParam)
                                             : p.pos + p.step;
        // Only a step beyond the end wraps: in 0 to 100 with step 30, position 70 goes to 100, and
        // from there the next step goes to 0. Setting and adding stop at the limits instead.
        if (message == PBM_STEPIT && next > p.high) {
            next = p.low; // stepping past the end starts over
        }
        p.pos = clampPos(next);
        // Compared after clamping, so pushing against a limit or setting the same position adds no
        // journal entry and no redraw notice.
        if (p.pos != previous) {
            // The bar's position is part of what the operator sees.
            JournalEntry({{"kind", "progress"}, {"pos", p.pos}});
            Notify(w, kChangeProgress);
        }
        return previous;
    }
    case PBM_SETSTEP: {
        int previous = p.step;
        p.step = IntOf(wParam);
        return previous;
    }
    case PBM_GETPOS:
        return p.pos;
    default:
        return DefWindowProcW(w.hwnd, message, wParam, lParam);
    }
}

LRESULT ButtonProc(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == BM_CLICK) {
        // A disabled button swallows the click without telling the parent.
        if (w.enabled) {
            NotifyParent(w, BN_CLICKED);
        }
        return 0;
    }
    return DefWindowProcW(w.hwnd, message, wParam, lParam);
}

} // namespace

// Picks the procedure by the window's kind; kinds without messages of their own, such as static
// text, get the default handling.
LRESULT ControlProc(Window& window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (window.kind) {
    case WindowKind::Edit:
        return EditProc(window, message, wParam, lParam);
    case WindowKind::Progress:
        return ProgressProc(window, message, wParam, lParam);
    case WindowKind::Button:
        return ButtonProc(window, message, wParam, lParam);
    default:
        return DefWindowProcW(window.hwnd, message, wParam, lParam);
    }
}

} // namespace ce_internal

using namespace ce_internal;

// Default handling for windows and for what the control procedures pass on. A handle that
// OwnWindow does not resolve gives 0 for every message.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return 0;
    }
    Window& w = *window;
    switch (message) {
    case WM_SETTEXT:
        w.text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : u"";
        // Only captions of top-level windows are journaled, not the texts of child controls.
        if (w.IsTopLevel()) {
            JournalEntry({{"kind", "caption"}, {"text", ToUtf8(w.text)}});
        }
        Notify(w, kChangeText);
        return TRUE;
    case WM_GETTEXT: {
        if (wParam == 0 || lParam == 0) {
            return 0;
        }
        // wParam is the buffer's size including the terminator: with 4, "hello" is copied as "hel"
        // and 3 is returned. The test for 0 above keeps wParam - 1 from wrapping around.
        std::size_t count = std::min<std::size_t>(w.text.size(), wParam - 1);
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        std::copy_n(w.text.data(), count, buffer);
        buffer[count] = 0;
        return static_cast<LRESULT>(count);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w.text.size());
    case WM_SETICON: {
        HICON icon = reinterpret_cast<HICON>(lParam);
        // Every value but ICON_BIG means the small icon. The replaced icon is returned and not
        // destroyed here.
        HICON& slot = wParam == ICON_BIG ? w.bigIcon : w.smallIcon;
        HICON previous = slot;
        slot = icon;
        Notify(w, kChangeIcon);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    default:
        return 0;
    }
}

// Closing a dialog is turned into a press of its cancel button, so the dialog's own WM_COMMAND
// handling decides what happens; nothing is destroyed here. The command is sent even without such
// a button, with a null handle in lParam.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        HWND cancel = nullptr;
        if (auto w = OwnWindow(dialog)) {
            for (HWND child : w->children) {
                if (GetDlgCtrlID(child) == IDCANCEL) {
                    cancel = child;
                }
            }
        }
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    return DefWindowProcW(dialog, message, wParam, lParam);
}
