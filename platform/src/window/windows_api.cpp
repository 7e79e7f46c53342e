// Window state functions, screen metrics and the program's resources.
#include "ce/kernel.h"
#include "core/runtime.h"
#include "window/model.h"
#include "window/resources.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

using namespace ce_internal;

namespace {

// The one device context: the instrument's screen.
int screenDc = 0;

HDC ScreenDc() {
    // The variable's address serves as the handle and its value is never used. There is nothing to
    // allocate or free, and a handle is checked by comparing addresses.
    return reinterpret_cast<HDC>(&screenDc);
}

bool IsScreenDc(HDC dc) {
    return dc == ScreenDc();
}

struct Resources {
    std::mutex lock;
    std::unordered_map<WORD, const DialogTemplate*> dialogs;
    std::unordered_map<WORD, const IconResource*> icons;
};

Resources& RegisteredResources() {
    static Resources* r = new Resources;
    return *r;
}

// An icon's handle is the address of its resource.
HICON IconHandle(const IconResource* icon) {
    return reinterpret_cast<HICON>(const_cast<IconResource*>(icon));
}

} // namespace

namespace ce_internal {

const DialogTemplate* FindDialogResource(UINT id) {
    Resources& r = RegisteredResources();
    std::lock_guard guard(r.lock);
    auto it = r.dialogs.find(static_cast<WORD>(id));
    return id <= 0xFFFF && it != r.dialogs.end() ? it->second : nullptr;
}

const IconResource* IconOf(HICON icon) {
    Resources& r = RegisteredResources();
    std::lock_guard guard(r.lock);
    for (const auto& [id, resource] : r.icons) {
        if (IconHandle(resource) == icon) {
            return resource;
        }
    }
    return nullptr;
}

} // namespace ce_internal

HWND GetDlgItem(HWND dialog, int id) {
    auto window = OwnWindow(dialog);
    if (!window) {
        return nullptr;
    }
    // Looks at direct children only and returns the first match, so with duplicate ids the earlier
    // child wins. Children without a state are skipped.
    for (HWND child : window->children) {
        auto control = FindWindowState(child);
        if (control && control->id == id) {
            return child;
        }
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND control) {
    auto window = OwnWindow(control);
    return window ? window->id : 0;
}

HWND GetParent(HWND hwnd) {
    auto window = OwnWindow(hwnd);
    return window ? window->parent : nullptr;
}

BOOL ShowWindow(HWND hwnd, int command) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    bool show;
    switch (command) {
    case SW_HIDE:
        show = false;
        break;
    case SW_SHOWNORMAL:
    case SW_SHOWNOACTIVATE:
    case SW_SHOW:
    case SW_SHOWNA:
        show = true;
        break;
    default:
        // Other commands, such as minimising, are refused before any state changes. FALSE is also
        // the normal result for a window that was hidden, so only the last error tells the two
        // apart.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The result is the earlier visibility, not success, so it is saved before the change. The
    // front end is notified only when the state really changes.
    bool was = window->visible;
    if (was != show) {
        window->visible = show;
        Notify(*window, kChangeVisible);
    }
    return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    // A window counts as visible only if it and all its ancestors are. The walk ends with TRUE at
    // a window without a parent; an ancestor whose state is not found gives FALSE.
    for (auto window = OwnWindow(hwnd); window; window = FindWindowState(window->parent)) {
        if (!window->visible) {
            return FALSE;
        }
        if (window->parent == nullptr) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    // Callers get the state before the call: TRUE means the window was disabled, even when this
    // call leaves it so.
    bool wasDisabled = !window->enabled;
    if (window->enabled != (enable != FALSE)) {
        window->enabled = enable != FALSE;
        // The WS_DISABLED bit repeats the enabled flag; both change together so that readers of
        // either agree.
        window->style =
            window->enabled ? (window->style & ~WS_DISABLED) : (window->style | WS_DISABLED);
        Notify(*window, kChangeEnabled);
    }
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
    auto window = OwnWindow(hwnd);
    return window && window->enabled ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    (void)repaint; // front ends repaint on every change
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    // Stored as edges, with negative sizes taken as zero: x 10, y 20, width -5, height 30 gives
    // {10, 20, 10, 50}. For a child, these are coordinates within its parent.
    window->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
    Notify(*window, kChangeGeometry);
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    if (rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RECT r = window->rect;
    for (auto parent = FindWindowState(window->parent); parent;
         parent = FindWindowState(parent->parent)) {
        // A top-level parent's rect includes its frame and caption, while children are placed in
        // its client area, so the client origin is added instead. A control at {5, 10, 55, 30} in
        // a client area starting at (100, 126) ends up at {105, 136, 155, 156}.
        RECT origin = parent->IsTopLevel() ? parent->ClientRectOnScreen() : parent->rect;
        r = {r.left + origin.left, r.top + origin.top, r.right + origin.left,
             r.bottom + origin.top};
        if (parent->IsTopLevel()) {
            // The top-level client origin is already a screen position; adding anything further up
            // would shift the result.
            break;
        }
    }
    *rect = r;
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    if (rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG width = window->rect.right - window->rect.left;
    LONG height = window->rect.bottom - window->rect.top;
    if (window->IsTopLevel()) {
        // The frame is on both sides, the caption only at the top: a 200 x 150 window with frame 2
        // and caption 26 has a client area of 196 x 120. Child windows keep their full size.
        width -= 2 * window->frame;
        height -= 2 * window->frame + window->caption;
    }
    *rect = {0, 0, std::max<LONG>(0, width), std::max<LONG>(0, height)};
    return TRUE;
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    auto window = OwnWindow(hwnd);
    if (!window) {
        return FALSE;
    }
    // The text travels as a message, so the window's own handling of WM_SETTEXT applies. Null is
    // replaced so that the handler gets a readable pointer.
    return SendTo(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : u""))
               ? TRUE
               : FALSE;
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
    auto window = OwnWindow(hwnd);
    if (!window || buffer == nullptr || size <= 0) {
        // The error is set only for bad buffer arguments; when the window was not found, the last
        // error is left as OwnWindow leaves it.
        if (window) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return 0;
    }
    return static_cast<int>(
        SendTo(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND hwnd) {
    auto window = OwnWindow(hwnd);
    return window ? static_cast<int>(SendTo(window, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

// ---- Screen ----

int GetSystemMetrics(int index) {
    const auto& config = InstrumentConfig();
    int dpi = ScreenDpi();
    switch (index) {
    case SM_CXSCREEN:
        return static_cast<int>(config.screenWidth);
    case SM_CYSCREEN:
        return static_cast<int>(config.screenHeight);
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        // Sizes are given for 96 dpi and scaled: 13 becomes 26 at 192 dpi. The thin borders below
        // stay at one pixel, and the screen size comes unscaled from the configuration.
        return MulDivRound(13, dpi, 96);
    case SM_CYCAPTION:
        return MulDivRound(26, dpi, 96);
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return MulDivRound(2, dpi, 96);
    default:
        return 0;
    }
}

HDC GetDC(HWND hwnd) {
    // Null asks for the screen. A window gets the same screen context, not one with its own
    // origin, which is why ReleaseDC has nothing to release.
    if (hwnd != nullptr && !OwnWindow(hwnd)) {
        return nullptr;
    }
    return ScreenDc();
}

int ReleaseDC(HWND hwnd, HDC dc) {
    (void)hwnd;
    return IsScreenDc(dc) ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index) {
    if (!IsScreenDc(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto& config = InstrumentConfig();
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return ScreenDpi();
    case HORZRES:
        return static_cast<int>(config.screenWidth);
    case VERTRES:
        return static_cast<int>(config.screenHeight);
    default:
        return 0;
    }
}

// ---- Resources ----

BOOL AddDialogResource(const DialogTemplate* dialogTemplate) {
    if (dialogTemplate == nullptr ||
        (dialogTemplate->itemCount != 0 && dialogTemplate->items == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Resources& r = RegisteredResources();
    std::lock_guard guard(r.lock);
    r.dialogs[dialogTemplate->id] = dialogTemplate;
    return TRUE;
}

BOOL AddIconResource(const IconResource* icon) {
    if (icon == nullptr || icon->pixels == nullptr || icon->width == 0 || icon->height == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Resources& r = RegisteredResources();
    std::lock_guard guard(r.lock);
    r.icons[icon->id] = icon;
    return TRUE;
}

HICON LoadIconW(HINSTANCE module, LPCWSTR name) {
    (void)module;
    auto value = reinterpret_cast<std::uintptr_t>(name);
    Resources& r = RegisteredResources();
    std::lock_guard guard(r.lock);
    auto it = value <= 0xFFFF ? r.icons.find(static_cast<WORD>(value)) : r.icons.end();
    if (it == r.icons.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return IconHandle(it->second);
}
