// Dialogs from templates: a dialog and its controls made from a dialog template, in dialog
// units of the template's font, then initialised and shown as the template says.
#include "window/model.h"

#include "ce/kernel.h"
#include "core/message_sink.h"
#include "core/text_convert.h"
#include "window/model_state.h"
#include "window/view.h"

#include <vector>

namespace ce_internal {
namespace {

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
    HWND hwnd = RegisterWindow(dialog);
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
        dialog->children.push_back(RegisterWindow(control));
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

} // namespace ce_internal
