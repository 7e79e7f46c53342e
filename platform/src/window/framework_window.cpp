// The framework's window classes: CWnd and the handle map, CDialog with its modal run, the
// control classes, data exchange, and worker threads.
#include "ce/framework.h"
#include "ce/kernel.h"
#include "window/model.h"
#include "window/resources.h"

#include <mutex>
#include <unordered_map>
#include <vector>

using namespace ce_internal;

namespace {

// C++ objects of windows: permanent ones (dialogs, bound controls) stay until their window
// goes; temporary ones are made for GetDlgItem and dropped with their window.
struct HandleMap {
    // Not recursive, and ~CWnd takes it, so no CWnd may be destroyed by a thread that holds it.
    std::mutex lock;
    std::unordered_map<HWND, CWnd*> permanent;
    std::unordered_map<HWND, std::unique_ptr<CWnd>> temporary;
};

HandleMap& Handles() {
    // Never deleted, so a CWnd with static lifetime can still reach the maps from its destructor
    // at exit.
    static HandleMap* map = new HandleMap;
    return *map;
}

void Attach(CWnd& object, HWND hwnd) {
    HandleMap& h = Handles();
    // Declared before the guard so that it is destroyed after the unlock: deleting the old
    // temporary runs ~CWnd, which locks the same mutex.
    std::unique_ptr<CWnd> replaced;
    std::lock_guard guard(h.lock);
    object.m_hWnd = hwnd;
    h.permanent[hwnd] = &object;
    if (auto it = h.temporary.find(hwnd); it != h.temporary.end()) {
        replaced = std::move(it->second);
        h.temporary.erase(it);
    }
}

// The lock is released before the caller uses the pointer, because message handlers can reach
// Attach and FromHandle, which lock again. The map does not keep the object alive.
CWnd* PermanentOf(HWND hwnd) {
    HandleMap& h = Handles();
    std::lock_guard guard(h.lock);
    auto it = h.permanent.find(hwnd);
    return it == h.permanent.end() ? nullptr : it->second;
}

// After a dialog has gone: its object and those of its controls let go of their handles.
void DetachGone(HWND dialog) {
    HandleMap& h = Handles();
    // Holds the temporaries until the guard has gone, for the same reason as in Attach.
    std::vector<std::unique_ptr<CWnd>> dropped;
    std::lock_guard guard(h.lock);
    for (auto it = h.permanent.begin(); it != h.permanent.end();) {
        // The dialog is matched by handle too, so it is let go whatever IsWindow says of it during
        // WM_NCDESTROY. The sweep covers the whole map, so entries of other windows that have gone
        // are cleared as well.
        if (it->first == dialog || !IsWindow(it->first)) {
            it->second->m_hWnd = nullptr;
            it = h.permanent.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = h.temporary.begin(); it != h.temporary.end();) {
        if (it->first == dialog || !IsWindow(it->first)) {
            dropped.push_back(std::move(it->second));
            it = h.temporary.erase(it);
        } else {
            ++it;
        }
    }
}

LRESULT FrameworkProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* object = PermanentOf(hwnd);
    LRESULT result = object != nullptr ? object->WindowProc(message, wParam, lParam)
                                       : DefDlgProcW(hwnd, message, wParam, lParam);
    // Detaching comes after the handler, which may still need m_hWnd. It works from the handle
    // alone, so the object is not touched again here.
    if (message == WM_NCDESTROY) {
        DetachGone(hwnd);
    }
    return result;
}

// Carries a possibly negative int in the unsigned WPARAM with its sign extended: -1 becomes all
// one bits and reads back as -1 in a signed type.
WPARAM Signed(int value) {
    return static_cast<WPARAM>(static_cast<std::intptr_t>(value));
}

} // namespace

// ---- CWinApp ----

HICON CWinApp::LoadIcon(UINT id) const {
    // A resource ordinal has 16 bits. Without the check the cast would turn 0x10001 into 1 and
    // load a different icon.
    return id <= 0xFFFF ? LoadIconW(nullptr, MAKEINTRESOURCEW(static_cast<WORD>(id))) : nullptr;
}

// ---- CWnd ----

CWnd::CWnd() = default;

// Only the tie between object and window is cut; the window itself is not destroyed.
CWnd::~CWnd() {
    if (m_hWnd == nullptr) {
        return;
    }
    HandleMap& h = Handles();
    std::lock_guard guard(h.lock);
    // The entry may belong to another object: a temporary replaced in Attach still carries the
    // handle now bound to the control, and must not remove that control's entry.
    if (auto it = h.permanent.find(m_hWnd); it != h.permanent.end() && it->second == this) {
        h.permanent.erase(it); // its window now gets the default handling only
    }
}

// Callers must not delete the result. A temporary belongs to the map and is valid until its
// window's entry is swept or Attach binds a permanent object to the same handle; until then,
// repeated calls return the same object.
CWnd* CWnd::FromHandle(HWND window) {
    if (window == nullptr || !IsWindow(window)) {
        return nullptr;
    }
    HandleMap& h = Handles();
    std::lock_guard guard(h.lock);
    if (auto it = h.permanent.find(window); it != h.permanent.end()) {
        return it->second;
    }
    // The lookup inserts an empty slot for a new handle, which is filled at once under the same
    // lock.
    auto& slot = h.temporary[window];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = window;
    }
    return slot.get();
}

CWnd* CWnd::GetDlgItem(int id) const {
    return FromHandle(::GetDlgItem(m_hWnd, id));
}
int CWnd::GetDlgCtrlID() const {
    return ::GetDlgCtrlID(m_hWnd);
}
BOOL CWnd::ShowWindow(int command) {
    return ::ShowWindow(m_hWnd, command);
}
BOOL CWnd::IsWindowVisible() const {
    return ::IsWindowVisible(m_hWnd);
}
BOOL CWnd::EnableWindow(BOOL enable) {
    return ::EnableWindow(m_hWnd, enable);
}
CWnd* CWnd::SetFocus() {
    return FromHandle(::SetFocus(m_hWnd));
}
void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}
// Right and bottom lie just outside the rectangle, so {10, 20, 110, 70} gives a width of 100 and a
// height of 50.
void CWnd::MoveWindow(LPCRECT rect, BOOL repaint) {
    ::MoveWindow(m_hWnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                 repaint);
}
void CWnd::GetWindowRect(LPRECT rect) const {
    ::GetWindowRect(m_hWnd, rect);
}
void CWnd::GetClientRect(LPRECT rect) const {
    ::GetClientRect(m_hWnd, rect);
}
void CWnd::SetWindowText(LPCWSTR text) {
    ::SetWindowTextW(m_hWnd, text);
}
int CWnd::GetWindowText(LPWSTR buffer, int size) const {
    return ::GetWindowTextW(m_hWnd, buffer, size);
}
void CWnd::GetWindowText(CString& text) const {
    int length = ::GetWindowTextLengthW(m_hWnd);
    // One more than the length, for the terminating null that the call writes: "abc" needs 4 units
    // and returns 3.
    std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
    int got = ::GetWindowTextW(m_hWnd, buffer.data(), length + 1);
    // Cuts off the terminator, and also the unused tail if the text became shorter between the two
    // calls.
    buffer.resize(static_cast<std::size_t>(got));
    text = buffer;
}
int CWnd::GetWindowTextLength() const {
    return ::GetWindowTextLengthW(m_hWnd);
}
HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    return reinterpret_cast<HICON>(::SendMessageW(
        m_hWnd, WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}
// Centres on the screen, not on the parent, and keeps the size. On an 800 by 480 screen a 200 by
// 100 window goes to (300, 190); a window wider than the screen gets a negative x.
void CWnd::CenterWindow() {
    RECT r{};
    if (!::GetWindowRect(m_hWnd, &r)) {
        return;
    }
    int width = r.right - r.left;
    int height = r.bottom - r.top;
    ::MoveWindow(m_hWnd, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, TRUE);
}
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
    return ::SetTimer(m_hWnd, id, elapse, proc);
}
BOOL CWnd::KillTimer(UINT_PTR id) {
    return ::KillTimer(m_hWnd, id);
}
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::DestroyWindow() {
    return ::DestroyWindow(m_hWnd);
}

// The direction flag travels in the CDataExchange: TRUE reads the controls into the members, FALSE
// writes the members to the controls. FALSE is returned just when the object has no window.
BOOL CWnd::UpdateData(BOOL saveAndValidate) {
    if (m_hWnd == nullptr) {
        return FALSE;
    }
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange* dx) {
    (void)dx;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(message, wParam, lParam);
}

// Picks the default procedure by the kind of window, since a dialog needs the dialog handling. A
// handle with no window state gets the plain one.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = FindWindowState(m_hWnd);
    if (window && window->kind == WindowKind::Dialog) {
        return ::DefDlgProcW(m_hWnd, message, wParam, lParam);
    }
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// ---- CDialog ----

CDialog::CDialog() = default;

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

void CDialog::SetTemplate(UINT templateId, CWnd* parent) {
    m_nIDTemplate = templateId;
    m_pParentWnd = parent;
}

// Runs the dialog to its end and returns the loop's result, or -1 if the template is not found,
// the object already has a window, or creation fails.
INT_PTR CDialog::DoModal() {
    const DialogTemplate* dialogTemplate = FindDialogResource(m_nIDTemplate);
    if (dialogTemplate == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    if (m_hWnd != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER); // already running
        return -1;
    }
    // The parent's handle is read now, not when the parent was set, so the parent may get its
    // window in between.
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    // Attach runs from a callback during creation, so that FrameworkProc can find this object
    // before the call returns.
    HWND hwnd = CreateDialogFromTemplate(*dialogTemplate, parent, FrameworkProc,
                                         [this](HWND h) { Attach(*this, h); });
    if (hwnd == nullptr) {
        // Creation can fail after the callback has bound the object. Letting go of the dead handle
        // sets m_hWnd back to null, or the next DoModal would be refused as already running.
        if (m_hWnd != nullptr && !IsWindow(m_hWnd)) {
            DetachGone(m_hWnd);
        }
        return -1;
    }
    INT_PTR result = RunModalLoop(hwnd);
    // If the loop ended with the window still there, destroying it brings WM_NCDESTROY, which
    // detaches the dialog and its controls so that the object can run again.
    if (IsWindow(hwnd)) {
        ::DestroyWindow(hwnd);
    }
    return result;
}

// This first exchange also binds the members named in DDX_Control calls, so an override that uses
// them must call this version first.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

// The values are saved before the dialog ends, while the controls still exist to be read. OnCancel
// skips this and leaves the members as they were.
void CDialog::OnOK() {
    if (!UpdateData(TRUE)) {
        return;
    }
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::EndDialog(int result) {
    ::EndDialog(m_hWnd, result);
}

// What is not handled here goes on to the default dialog handling through CWnd::WindowProc.
LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        // The low word of wParam is the control's id and the high word its notification code, so
        // other notifications from the same id are not taken for a press.
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK) {
            OnOK();
            return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return 0;
        }
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

// ---- Controls ----

void CEdit::SetSel(int start, int end, BOOL noScroll) {
    ::SendMessageW(m_hWnd, EM_SETSEL, Signed(start), end);
    if (!noScroll) {
        ::SendMessageW(m_hWnd, EM_SCROLLCARET, 0, 0);
    }
}
// The positions come back through pointers, because the message's return value has only 16 bits
// for each of them.
void CEdit::GetSel(int& start, int& end) const {
    DWORD s = 0;
    DWORD e = 0;
    ::SendMessageW(m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    start = static_cast<int>(s);
    end = static_cast<int>(e);
}
void CEdit::ReplaceSel(LPCWSTR text, BOOL canUndo) {
    ::SendMessageW(m_hWnd, EM_REPLACESEL, static_cast<WPARAM>(canUndo),
                   reinterpret_cast<LPARAM>(text));
}
// Line -1 means the line with the caret.
int CEdit::LineIndex(int line) const {
    return static_cast<int>(::SendMessageW(m_hWnd, EM_LINEINDEX, Signed(line), 0));
}
int CEdit::LineFromChar(int index) const {
    return static_cast<int>(::SendMessageW(m_hWnd, EM_LINEFROMCHAR, Signed(index), 0));
}
int CEdit::LineLength(int index) const {
    return static_cast<int>(::SendMessageW(m_hWnd, EM_LINELENGTH, Signed(index), 0));
}
int CEdit::GetLineCount() const {
    return static_cast<int>(::SendMessageW(m_hWnd, EM_GETLINECOUNT, 0, 0));
}
int CEdit::GetFirstVisibleLine() const {
    return static_cast<int>(::SendMessageW(m_hWnd, EM_GETFIRSTVISIBLELINE, 0, 0));
}
// The message wants the horizontal amount first, the reverse of this method's parameters.
void CEdit::LineScroll(int lines, int chars) {
    ::SendMessageW(m_hWnd, EM_LINESCROLL, Signed(chars), lines);
}
UINT CEdit::GetLimitText() const {
    return static_cast<UINT>(::SendMessageW(m_hWnd, EM_GETLIMITTEXT, 0, 0));
}
void CEdit::SetLimitText(UINT limit) {
    ::SendMessageW(m_hWnd, EM_SETLIMITTEXT, limit, 0);
}
BOOL CEdit::SetReadOnly(BOOL readOnly) {
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, EM_SETREADONLY, static_cast<WPARAM>(readOnly), 0));
}

// Both limits travel in one LPARAM, 16 bits each, lower limit in the low word: 0 to 100 is
// 0x00640000. Wider limits need SetRange32.
void CProgressCtrl::SetRange(short lower, short upper) {
    ::SendMessageW(m_hWnd, PBM_SETRANGE, 0,
                   MAKELPARAM(static_cast<WORD>(lower), static_cast<WORD>(upper)));
}
void CProgressCtrl::SetRange32(int lower, int upper) {
    ::SendMessageW(m_hWnd, PBM_SETRANGE32, Signed(lower), upper);
}
void CProgressCtrl::GetRange(int& lower, int& upper) const {
    PBRANGE range{0, 0};
    ::SendMessageW(m_hWnd, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    lower = range.iLow;
    upper = range.iHigh;
}
// Returns the position before the change, as OffsetPos and StepIt do.
int CProgressCtrl::SetPos(int position) {
    return static_cast<int>(::SendMessageW(m_hWnd, PBM_SETPOS, Signed(position), 0));
}
int CProgressCtrl::GetPos() const {
    return static_cast<int>(::SendMessageW(m_hWnd, PBM_GETPOS, 0, 0));
}
int CProgressCtrl::OffsetPos(int offset) {
    return static_cast<int>(::SendMessageW(m_hWnd, PBM_DELTAPOS, Signed(offset), 0));
}
int CProgressCtrl::SetStep(int step) {
    return static_cast<int>(::SendMessageW(m_hWnd, PBM_SETSTEP, Signed(step), 0));
}
int CProgressCtrl::StepIt() {
    return static_cast<int>(::SendMessageW(m_hWnd, PBM_STEPIT, 0, 0));
}

// ---- Data exchange ----

CDataExchange::CDataExchange(CWnd* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

HWND CDataExchange::PrepareCtrl(int id) const {
    return m_pDlgWnd != nullptr ? ::GetDlgItem(m_pDlgWnd->m_hWnd, id) : nullptr;
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // The exchange runs again on each UpdateData, so a control that is already bound is left
    // alone. DetachGone clears the handle when the window goes, and the next run binds it afresh.
    if (control.m_hWnd != nullptr) {
        return;
    }
    if (HWND hwnd = dx->PrepareCtrl(id)) {
        Attach(control, hwnd);
    }
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
    HWND hwnd = dx->PrepareCtrl(id);
    if (hwnd == nullptr) {
        return;
    }
    if (dx->m_bSaveAndValidate) {
        CWnd::FromHandle(hwnd)->GetWindowText(value);
    } else {
        ::SetWindowTextW(hwnd, value.c_str());
    }
}

// ---- Worker threads ----

CWinThread::CWinThread(AFX_THREADPROC proc, LPVOID parameter)
    : m_pfnThreadProc(proc), m_pThreadParams(parameter) {}

CWinThread::~CWinThread() {
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
    }
}

// Runs on the new thread, with the CWinThread that CreateThread passed as its parameter.
DWORD CWinThread::Start(LPVOID self) {
    auto* thread = static_cast<CWinThread*>(self);
    UINT result = thread->m_pfnThreadProc(thread->m_pThreadParams);
    // Read after the procedure returns, so a change made during the run still counts. The result
    // is already in a local, since the object may be gone by the return.
    if (thread->m_bAutoDelete) {
        delete thread;
    }
    return result;
}

BOOL CWinThread::CreateThread(DWORD flags, UINT stackSize, LPSECURITY_ATTRIBUTES security) {
    // An object starts one thread at most: the handle stays set after the thread ends, so a second
    // call fails.
    if (m_hThread != nullptr || m_pfnThreadProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held back until the handle is stored, so that a thread that ends at once and deletes
    // this object never races with this function.
    DWORD id = 0;
    HANDLE handle = ::CreateThread(security, stackSize, &CWinThread::Start, this,
                                   flags | CREATE_SUSPENDED, &id);
    if (handle == nullptr) {
        return FALSE;
    }
    m_hThread = handle;
    m_nThreadID = id;
    // After the resume the thread may finish and delete this object, so no member may be touched
    // below. A caller that asked for a suspended start resumes it itself.
    if ((flags & CREATE_SUSPENDED) == 0) {
        ::ResumeThread(handle);
    }
    return TRUE;
}

DWORD CWinThread::ResumeThread() {
    return ::ResumeThread(m_hThread);
}

BOOL CWinThread::SetThreadPriority(int priority) {
    priority_ = priority; // host threads all run at the normal priority
    return TRUE;
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID parameter, int priority, UINT stackSize,
                           DWORD flags, LPSECURITY_ATTRIBUTES security) {
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new CWinThread(proc, parameter);
    if (!thread->CreateThread(flags | CREATE_SUSPENDED, stackSize, security)) {
        // Start never ran, so the automatic deletion cannot happen and the object is freed here.
        delete thread;
        return nullptr;
    }
    // Set while the thread is still held, because after the resume an object that deletes itself
    // may already be gone. For the same reason, a caller that needs the object later should ask
    // for a suspended start and clear m_bAutoDelete before resuming.
    thread->SetThreadPriority(priority);
    if ((flags & CREATE_SUSPENDED) == 0) {
        thread->ResumeThread();
    }
    return thread;
}
