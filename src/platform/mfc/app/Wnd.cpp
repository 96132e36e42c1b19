/*
 * Ties window handles to CWnd objects and turns window messages into calls on those objects.
 * CreateEx arms a hook that attaches the object and installs AfxWndProc before the window's first
 * message; SubclassWindow does the same for an existing window. From then on a message goes from
 * AfxWndProc through AfxCallWndProc, WindowProc and OnWndMsg to a message map entry, or else to
 * the previous window procedure. Control notifications are first offered back to the control that
 * sent them. The handle maps and the message being handled are kept per thread, so an object is
 * found only on the thread that attached it.
 */
#include "platform/mfc/app/Wnd.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/Exception.h"
#include "platform/mfc/app/Menu.h"   // menus: owner-drawn items
#include "platform/mfc/app/WinThread.h"
#include "platform/process/DebugOutput.h"
#include "platform/process/Process.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Window.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace mfc {
namespace {

// The framework's state of one thread: its handle maps, the window being made and the message
// being handled.
struct ThreadState {
    // Objects tied to a handle by Attach. The map does not own them: Detach or the object's
    // destructor removes the entry.
    std::unordered_map<HWND, CWnd*> permanent;
    // Wrappers made by FromHandle for handles without a permanent object. The map owns these and
    // deletes them.
    std::unordered_map<HWND, CWnd*> temporary;
    // The object waiting for its window. The hook clears it on attaching, so a value left after
    // CreateWindowExW means that no window was ever tied to the object.
    CWnd* wndInit = nullptr;
    HHOOK hook = nullptr;
    bool unhookAfterAttach = false;
    // AfxCallWndProc saves and restores this around each message, so after a nested message it
    // again describes the outer one. Default and the reflecting handlers read it.
    MSG lastSent{};
    ~ThreadState() {
        for (auto& [hwnd, wnd] : temporary) {
            // With a null handle the CWnd destructor returns at once and does not reach back into
            // this state while it is being torn down.
            wnd->m_hWnd = nullptr;
            delete wnd;
        }
    }
};

ThreadState& State() {
    // Built on a thread's first use and destroyed when that thread ends.
    thread_local ThreadState state;
    return state;
}

void TraceException(UINT message, const char* what) {
    char line[256];
    std::snprintf(line, sizeof line, "Warning: uncaught exception in WindowProc (message 0x%04X): %s\n", message,
                  what);
    OutputDebugStringA(line);
}

// The seven WM_CTLCOLOR messages have consecutive numbers, so a range test covers them.
bool IsCtlColor(UINT message) { return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC; }

}  // namespace

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

// The base map: the control messages whose default is to send them on to the control.
const AFX_MSGMAP* CWnd::GetThisMessageMap() {
    using ThisClass = CWnd;
    // The lookup for WM_CTLCOLOR stands for all seven colour messages, as OnWndMsg folds them into
    // one. The call still carries the original number, which ReflectTo and Default need. The
    // all-zero entry ends the table, and the map below links on to the one of CCmdTarget.
    static const AFX_MSGMAP_ENTRY entries[] = {
        ON_WM_NCDESTROY()
        {WM_CTLCOLOR, 0, 0, 0, nullptr, KES_AFX_THUNK(
            LRESULT r = 0;
            HWND child = reinterpret_cast<HWND>(call_.lParam);
            if (self_->ReflectTo(child, call_.message, call_.wParam, call_.lParam, &r)) return r;
            return self_->Default();)},
        ON_WM_DRAWITEM()
        ON_WM_MEASUREITEM()
        ON_WM_COMPAREITEM()
        ON_WM_DELETEITEM()
        {0, 0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

CWnd::CWnd() = default;

CWnd::CWnd(HWND hWnd) : m_hWnd(hWnd) {}

CWnd::~CWnd() {
    if (m_hWnd == nullptr) return;
    ThreadState& s = State();
    auto it = s.permanent.find(m_hWnd);
    // Only the object registered for the handle on this thread destroys the window; a temporary
    // wrapper never does.
    if (it != s.permanent.end() && it->second == this) {
        // The window outlives no object of its own: destroy it, as the framework does.
        HWND hWnd = m_hWnd;
        // The object is unregistered before the window goes, so messages sent during destruction
        // can't reach an object whose derived parts are already gone. PostNcDestroy therefore does
        // not run on this path.
        s.permanent.erase(it);
        m_hWnd = nullptr;
        // The original procedure must be back in place to get WM_DESTROY and WM_NCDESTROY and free
        // its own data. AfxWndProc would find no object and hand them to DefWindowProcW instead.
        // If another procedure has been installed on top, the chain is left as it is.
        if (m_pfnSuper != nullptr &&
            GetWindowLongPtrW(hWnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&AfxWndProc))
            SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        win::DestroyWindow(hWnd);
    }
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    if (hWnd == nullptr) return nullptr;
    ThreadState& s = State();
    auto it = s.permanent.find(hWnd);
    return it != s.permanent.end() ? it->second : nullptr;
}

// Gives the permanent object if there is one, else a temporary wrapper, which repeated calls
// share. A wrapper lasts only until DeleteTempMap, which normally runs at idle time, so its
// pointer must not be stored beyond the current message.
CWnd* CWnd::FromHandle(HWND hWnd) {
    if (hWnd == nullptr) return nullptr;
    if (CWnd* wnd = FromHandlePermanent(hWnd)) return wnd;
    ThreadState& s = State();
    auto it = s.temporary.find(hWnd);
    if (it != s.temporary.end()) return it->second;
    auto* wnd = new CWnd(hWnd);
    wnd->m_bTemporary = true;
    s.temporary.emplace(hWnd, wnd);
    return wnd;
}

void CWnd::DeleteTempMap() {
    // The map is moved out first, so the loop walks a container that nothing else can reach while
    // objects are being deleted. The clear that follows gives the moved-from map a known empty
    // state.
    auto temporary = std::move(State().temporary);
    State().temporary.clear();
    for (auto& [hwnd, wnd] : temporary) {
        wnd->m_hWnd = nullptr;
        delete wnd;
    }
}

// Keeps handle and object one to one: it refuses a null handle, an object that already has a
// window and a handle that already has a permanent object. It does not touch the window procedure,
// so attaching alone brings no messages.
BOOL CWnd::Attach(HWND hWndNew) {
    if (hWndNew == nullptr || m_hWnd != nullptr) return FALSE;
    ThreadState& s = State();
    if (s.permanent.count(hWndNew) != 0) return FALSE;
    // A temporary object of the handle gives way to the permanent one.
    auto it = s.temporary.find(hWndNew);
    if (it != s.temporary.end()) {
        // Pointers that FromHandle gave out earlier for this handle are dead after the delete.
        it->second->m_hWnd = nullptr;
        delete it->second;
        s.temporary.erase(it);
    }
    s.permanent.emplace(hWndNew, this);
    m_hWnd = hWndNew;
    return TRUE;
}

// Lets go of the window without destroying it or restoring its procedure; UnsubclassWindow does
// the restoring. For a temporary wrapper only the handle is cleared, as the permanent map has no
// entry for it.
HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    if (hWnd != nullptr) {
        ThreadState& s = State();
        auto it = s.permanent.find(hWnd);
        if (it != s.permanent.end() && it->second == this) s.permanent.erase(it);
    }
    m_hWnd = nullptr;
    return hWnd;
}

// Windows calls a WH_CBT hook with HCBT_CREATEWND once the handle exists but before the window
// gets its first message. Attaching here is what lets the object see WM_NCCREATE and WM_CREATE.
LRESULT AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam) {
    ThreadState& s = State();
    if (code == HCBT_CREATEWND && s.wndInit != nullptr) {
        auto hWnd = reinterpret_cast<HWND>(wParam);
        CWnd* wnd = s.wndInit;
        // Cleared before anything else runs, so that further windows made during this creation,
        // such as children, are not attached to the same object.
        s.wndInit = nullptr;
        wnd->Attach(hWnd);
        wnd->PreSubclassWindow();
        auto old = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
        // If the window already used AfxWndProc, saving it as the previous procedure would make
        // DefWindowProc call back into AfxWndProc without end.
        if (old != &AfxWndProc) wnd->m_pfnSuper = old;
        if (s.unhookAfterAttach) {
            // The next hook is called while s.hook is still valid; the one-shot hook is removed
            // only afterwards.
            LRESULT next = CallNextHookEx(s.hook, code, wParam, lParam);
            UnhookWindowsHookEx(s.hook);
            s.hook = nullptr;
            s.unhookAfterAttach = false;
            return next;
        }
    }
    return CallNextHookEx(s.hook, code, wParam, lParam);
}

namespace {
LRESULT CbtHook(int code, WPARAM wParam, LPARAM lParam) { return AfxCbtFilterHook(code, wParam, lParam); }
}  // namespace

void AfxHookWindowCreate(CWnd* pWnd, bool once) {
    ThreadState& s = State();
    // An installed hook is reused, and once has an effect only when the hook is set here. The
    // pending object is replaced either way.
    if (s.hook == nullptr) {
        s.hook = SetWindowsHookExW(WH_CBT, &CbtHook, nullptr, GetCurrentThreadId());
        s.unhookAfterAttach = once;
    }
    s.wndInit = pWnd;
}

// Returns FALSE when the pending object was never attached, which tells CreateEx that no
// WM_NCDESTROY will come to end it. A one-shot hook may already have removed itself, so a null
// hook is normal here.
BOOL AfxUnhookWindowCreate() {
    ThreadState& s = State();
    if (s.hook != nullptr) {
        UnhookWindowsHookEx(s.hook);
        s.hook = nullptr;
        s.unhookAfterAttach = false;
    }
    if (s.wndInit != nullptr) {
        s.wndInit = nullptr;
        return FALSE;
    }
    return TRUE;
}

LRESULT AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
    // A window keeps this procedure after a plain Detach, so a handle without an object is an
    // ordinary case.
    if (wnd == nullptr) return DefWindowProcW(hWnd, nMsg, wParam, lParam);
    return AfxCallWndProc(wnd, hWnd, nMsg, wParam, lParam);
}

// Wraps the handling of one message: it records the message for Default, stops exceptions before
// they cross into the system's calling code, and makes sure the object is released on
// WM_NCDESTROY.
LRESULT AfxCallWndProc(CWnd* pWnd, HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    ThreadState& s = State();
    MSG saved = s.lastSent;
    // The time and cursor position stay zero, so GetCurrentMessage gives useful values only for
    // the window, the message and its two parameters.
    s.lastSent = MSG{hWnd, nMsg, wParam, lParam, 0, {}};
    LRESULT result = 0;
    // A handler's exception ends at the message: it answers 0 (WM_CREATE -1, which refuses the
    // window) and the window lives on.
    try {
        result = pWnd->WindowProc(nMsg, wParam, lParam);
    } catch (CException* e) {
        WCHAR text[256] = {};
        e->GetErrorMessage(text, 256);
        TraceException(nMsg, Utf16ToUtf8(text).c_str());
        e->Delete();
        result = nMsg == WM_CREATE ? -1 : 0;
    } catch (const std::exception& e) {
        TraceException(nMsg, e.what());
        result = nMsg == WM_CREATE ? -1 : 0;
    } catch (...) {
        TraceException(nMsg, "unknown exception");
        result = nMsg == WM_CREATE ? -1 : 0;
    }
    // A derived WM_NCDESTROY handler that skipped the base still lets the object go.
    if (nMsg == WM_NCDESTROY && CWnd::FromHandlePermanent(hWnd) == pWnd) pWnd->FinishNcDestroy();
    // A PostNcDestroy override may have deleted the object by now, so pWnd must not be used from
    // here on. The test above only compares the pointer.
    State().lastSent = saved;
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

// A subclassed control goes on to its original procedure, which gives it its normal behaviour. A
// window without a saved one gets the system default.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper != nullptr) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// Replays the message as it arrived, so arguments changed by a handler have no effect. It only
// makes sense while a message is being handled, since it reads lastSent.
LRESULT CWnd::Default() {
    const MSG& m = State().lastSent;
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

const MSG* CWnd::GetCurrentMessage() { return &State().lastSent; }

// Returns TRUE when a handler took the message, with its answer in pResult. On FALSE, WindowProc
// passes the message on to DefWindowProc. WM_COMMAND and WM_NOTIFY are routed by control id and
// code, everything else by message number.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    LRESULT result = 0;
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *pResult = 1;
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header == nullptr || header->hwndFrom == nullptr || !OnNotify(wParam, lParam, &result)) return FALSE;
        *pResult = result;
        return TRUE;
    }
    UINT lookup = message;
    UINT ctlType = 0;
    // The offset from the first colour message is the control type: WM_CTLCOLORSTATIC, 0x0138,
    // less WM_CTLCOLORMSGBOX, 0x0132, gives 6, which is CTLCOLOR_STATIC.
    if (IsCtlColor(message)) {
        lookup = WM_CTLCOLOR;
        ctlType = message - WM_CTLCOLORMSGBOX;
    }
    const AFX_MSGMAP_ENTRY* entry = AfxFindMessageEntry(GetMessageMap(), lookup, 0, 0);
    if (entry == nullptr) return FALSE;
    AFX_MSGCALL call{message, wParam, lParam, ctlType, nullptr};
    *pResult = entry->pfn(this, call);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    UINT nID = LOWORD(wParam);
    auto hWndCtrl = reinterpret_cast<HWND>(lParam);
    int nCode = HIWORD(wParam);
    // The high word is 0 for a menu and 1 for an accelerator. Setting one code for both lets a
    // single handler serve a command however it was chosen.
    if (hWndCtrl == nullptr) {
        nCode = CN_COMMAND;   // a menu or an accelerator
    } else if (ReflectTo(hWndCtrl, WM_COMMAND, wParam, lParam, nullptr)) {
        return TRUE;   // the control took its own notification
    }
    return OnCmdMsg(nID, nCode, nullptr, nullptr);
}

// Offers the notification to the sending control first, then to this object's own command routing.
// The caller must have checked the header and its hwndFrom, as OnWndMsg does.
BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    HWND hWndCtrl = header->hwndFrom;
    UINT nID = static_cast<UINT>(win::GetDlgCtrlID(hWndCtrl));
    if (ReflectTo(hWndCtrl, WM_NOTIFY, wParam, lParam, pResult)) return TRUE;
    AFX_NOTIFY notify{pResult, header};
    // Putting WM_NOTIFY in the high word keeps these codes apart from WM_COMMAND codes, which fit
    // in the low word. NM_CLICK is -2, so its low word 0xFFFE and WM_NOTIFY, 0x004E, make
    // 0x004EFFFE.
    return OnCmdMsg(nID, static_cast<int>(MAKELONG(LOWORD(header->code), WM_NOTIFY)), &notify, nullptr);
}

BOOL CWnd::ReflectTo(HWND hWndChild, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    CWnd* child = FromHandlePermanent(hWndChild);
    // Only a control with a permanent object on this thread can take its own message. The test
    // against this stops a window from being offered a message it is already handling.
    if (child == nullptr || child == this) return FALSE;
    // Handlers may write an answer without a null check, so a caller that wants none still
    // supplies a place for it.
    LRESULT ignored = 0;
    return child->OnChildNotify(message, wParam, lParam, pResult != nullptr ? pResult : &ignored);
}

BOOL CWnd::ReflectLastMsg(HWND hWndChild, LRESULT* pResult) {
    CWnd* child = FromHandlePermanent(hWndChild);
    return child != nullptr ? child->SendChildNotifyLastMsg(pResult) : FALSE;
}

// Runs on the control while its parent is handling a message: lastSent is then the parent's
// message, and that is what gets reflected.
BOOL CWnd::SendChildNotifyLastMsg(LRESULT* pResult) {
    const MSG& m = State().lastSent;
    LRESULT ignored = 0;
    return OnChildNotify(m.message, m.wParam, m.lParam, pResult != nullptr ? pResult : &ignored);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    return ReflectChildNotify(message, wParam, lParam, pResult);
}

// Looks up a parent's message in the control's own map under numbers shifted by WM_REFLECT_BASE.
// The shift lets a control tell a message reflected from its parent from one sent to itself. FALSE
// leaves the message to the parent.
BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (message == WM_COMMAND) {
        // The control's notification code goes in the low word and the shifted message in the high
        // word. The id is 0 because the control is answering for itself.
        int code = static_cast<int>(MAKELONG(HIWORD(wParam), WM_REFLECT_BASE + WM_COMMAND));
        return OnCmdMsg(0, code, nullptr, nullptr);
    }
    if (message == WM_NOTIFY) {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        AFX_NOTIFY notify{pResult, header};
        int code = static_cast<int>(MAKELONG(LOWORD(header->code), WM_REFLECT_BASE + WM_NOTIFY));
        return OnCmdMsg(0, code, &notify, nullptr);
    }
    if (IsCtlColor(message)) {
        // The reflected handler gets one structure in lParam in place of the usual two parameters:
        // the control's window, the device context and the control type. The structure lives only
        // for this call.
        AFX_CTLCOLOR color{m_hWnd, reinterpret_cast<HDC>(wParam), message - WM_CTLCOLORMSGBOX};
        LRESULT brush = 0;
        // No brush from the control leaves the colouring to the parent.
        if (!OnWndMsg(WM_REFLECT_BASE + WM_CTLCOLOR, 0, reinterpret_cast<LPARAM>(&color), &brush) || brush == 0)
            return FALSE;
        *pResult = brush;
        return TRUE;
    }
    switch (message) {
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_COMPAREITEM:
    case WM_DELETEITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_PARENTNOTIFY:
        return OnWndMsg(WM_REFLECT_BASE + message, wParam, lParam, pResult);
    default:
        return FALSE;
    }
}

BOOL CWnd::PreTranslateMessage(MSG* /*pMsg*/) { return FALSE; }

// Offers a message to the target window and then to each parent in turn, up to and including
// hWndStop; with a null stop it goes on to the top. Windows without a permanent object are passed
// over.
BOOL CWnd::WalkPreTranslateTree(HWND hWndStop, MSG* pMsg) {
    for (HWND hWnd = pMsg->hwnd; hWnd != nullptr; hWnd = win::GetParent(hWnd)) {
        CWnd* wnd = FromHandlePermanent(hWnd);
        // The tip comes before PreTranslateMessage of the same window, so it hears the message
        // even when that call takes it.
        if (wnd != nullptr && wnd->m_hWndToolTip != nullptr) wnd->FilterToolTipMessage(pMsg);
        if (wnd != nullptr && wnd->PreTranslateMessage(pMsg)) return TRUE;
        if (hWnd == hWndStop) break;
    }
    return FALSE;
}

BOOL AfxPreTranslateMessage(MSG* pMsg) {
    if (CWinThread* thread = AfxGetThread()) return thread->PreTranslateMessage(pMsg);
    return pMsg->hwnd != nullptr && CWnd::WalkPreTranslateTree(nullptr, pMsg);
}

void CWnd::PreSubclassWindow() {}

BOOL CWnd::PreCreateWindow(CREATESTRUCTW& cs) {
    // The name stays valid because AfxRegisterWndClass keeps it for the life of the process.
    // CS_DBLCLKS is needed for the window to get double-click messages at all.
    if (cs.lpszClass == nullptr) cs.lpszClass = AfxRegisterWndClass(CS_DBLCLKS, LoadCursorW(nullptr, IDC_ARROW));
    return TRUE;
}

void CWnd::PostNcDestroy() {}

void CWnd::OnNcDestroy() {
    // The previous procedure must see WM_NCDESTROY first, as FinishNcDestroy clears both
    // m_pfnSuper and the handle.
    Default();
    FinishNcDestroy();
}

// Reached from OnNcDestroy, or from AfxCallWndProc when a derived handler left the object
// attached.
void CWnd::FinishNcDestroy() {
    // The framework's procedure leaves the window with its object.
    if (m_pfnSuper != nullptr &&
        GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&AfxWndProc))
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    Detach();
    // Must stay last: an override may delete the object. By now m_hWnd is null, so the destructor
    // does not try to destroy the window again.
    PostNcDestroy();
}

BOOL CWnd::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                  UINT nID, void* pContext) {
    return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect, pParentWnd, nID, pContext);
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                    CWnd* pParentWnd, UINT nID, LPVOID lpParam) {
    // Turns the rectangle's edges into a size: left 10, top 20, right 110, bottom 70 become
    // position 10, 20 with width 100 and height 50. The child id travels in the menu parameter, as
    // CreateWindowExW expects.
    return CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, SafeHwnd(pParentWnd),
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), lpParam);
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
    // The initialisers follow the structure's own order, in which height comes before width and y
    // before x. The window is made from cs, not from the arguments, so whatever PreCreateWindow
    // changes takes effect.
    CREATESTRUCTW cs{lpParam,        AfxGetInstanceHandle(), nIDorHMenu, hWndParent,    nHeight, nWidth, y, x,
                     static_cast<LONG>(dwStyle), lpszWindowName, lpszClassName, dwExStyle};
    if (!PreCreateWindow(cs)) {
        // The object may be gone after this call, so only the return may follow.
        PostNcDestroy();
        return FALSE;
    }
    // Must come directly before the creation, since the hook attaches the next window this thread
    // makes. If WM_CREATE then refuses the window, WM_NCDESTROY has already ended the object; the
    // pending pointer is clear by then, so PostNcDestroy is not called twice.
    AfxHookWindowCreate(this);
    HWND hWnd = CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x, cs.y,
                                cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    if (!AfxUnhookWindowCreate()) PostNcDestroy();   // never made: nothing else will end the object
    return hWnd != nullptr ? TRUE : FALSE;
}

// For a permanent object m_hWnd is kept during the call, because its handlers still need it;
// FinishNcDestroy clears it. A PostNcDestroy override may delete the object before this returns.
BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr) return FALSE;
    HWND hWnd = m_hWnd;
    if (m_bTemporary) {
        // A temporary object goes on holding nothing; the map drops it at idle time.
        m_hWnd = nullptr;
    }
    return win::DestroyWindow(hWnd);
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
    // Attaching comes before the procedure is swapped, so that the first message through
    // AfxWndProc already finds its object. If the swap fails, the Detach below undoes this.
    if (!Attach(hWnd)) return FALSE;
    PreSubclassWindow();
    auto old = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    if (old == nullptr) {
        Detach();
        return FALSE;
    }
    if (old != &AfxWndProc) m_pfnSuper = old;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    HWND control = win::GetDlgItem(SafeHwnd(pParent), static_cast<int>(nID));
    return control != nullptr ? SubclassWindow(control) : FALSE;
}

// The window lives on with its earlier procedure, and the handle is returned to the caller.
// DestroyWindow on this object does nothing afterwards.
HWND CWnd::UnsubclassWindow() {
    if (m_hWnd == nullptr) return nullptr;
    if (m_pfnSuper != nullptr) SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

// Base handlers.

HBRUSH CWnd::OnCtlColor(CDC* /*pDC*/, CWnd* pWnd, UINT /*nCtlColor*/) {
    // The parameters of this handler no longer say which colour message came in, so the original
    // is taken from lastSent.
    const MSG& m = State().lastSent;
    LRESULT result = 0;
    if (pWnd != nullptr && ReflectTo(pWnd->m_hWnd, m.message, m.wParam, m.lParam, &result))
        return reinterpret_cast<HBRUSH>(result);
    return reinterpret_cast<HBRUSH>(Default());
}

void CWnd::OnDrawItem(int /*nIDCtl*/, LPDRAWITEMSTRUCT lpDrawItemStruct) {
    // Menus: an owner-drawn item goes to its menu's object.
    if (lpDrawItemStruct->CtlType == ODT_MENU && CMenu::DispatchDrawItem(lpDrawItemStruct)) return;
    // For a menu, hwndItem holds a menu handle and not a window, so reflection is tried only for
    // controls.
    if (lpDrawItemStruct->CtlType != ODT_MENU &&
        ReflectTo(lpDrawItemStruct->hwndItem, WM_DRAWITEM, State().lastSent.wParam,
                  reinterpret_cast<LPARAM>(lpDrawItemStruct), nullptr))
        return;
    Default();
}

void CWnd::OnMeasureItem(int nIDCtl, LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
    LRESULT result = 0;
    // Menus: an owner-drawn item goes to its menu's object.
    if (lpMeasureItemStruct->CtlType == ODT_MENU && CMenu::DispatchMeasureItem(lpMeasureItemStruct)) return;
    if (lpMeasureItemStruct->CtlType != ODT_MENU &&
        ReflectTo(win::GetDlgItem(m_hWnd, nIDCtl), WM_MEASUREITEM, State().lastSent.wParam,
                  reinterpret_cast<LPARAM>(lpMeasureItemStruct), &result))
        return;
    Default();
}

int CWnd::OnCompareItem(int /*nIDCtl*/, LPCOMPAREITEMSTRUCT lpCompareItemStruct) {
    LRESULT result = 0;
    // The control's own answer gives the sort order of the two items and has to be passed back, so
    // the result is kept here.
    if (ReflectTo(lpCompareItemStruct->hwndItem, WM_COMPAREITEM, State().lastSent.wParam,
                  reinterpret_cast<LPARAM>(lpCompareItemStruct), &result))
        return static_cast<int>(result);
    return static_cast<int>(Default());
}

void CWnd::OnDeleteItem(int /*nIDCtl*/, LPDELETEITEMSTRUCT lpDeleteItemStruct) {
    if (ReflectTo(lpDeleteItemStruct->hwndItem, WM_DELETEITEM, State().lastSent.wParam,
                  reinterpret_cast<LPARAM>(lpDeleteItemStruct), nullptr))
        return;
    Default();
}

// These base handlers ignore their arguments and replay the recorded message through Default. A
// derived handler that passes changed values to its base therefore changes nothing.
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
void CWnd::OnChar(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
UINT CWnd::OnGetDlgCode() { return static_cast<UINT>(Default()); }
void CWnd::OnCaptureChanged(CWnd*) { Default(); }
BOOL CWnd::OnHelpInfo(HELPINFO*) { return static_cast<BOOL>(Default()); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
void CWnd::OnShowWindow(BOOL, UINT) { Default(); }
BOOL CWnd::OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }

// Data exchange.

void CWnd::DoDataExchange(CDataExchange*) {}

// Runs DoDataExchange in one direction: TRUE reads the controls into the members, FALSE fills the
// controls. A CUserException means a field failed its check and gives FALSE; other exceptions pass
// through to the caller.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (CUserException* e) {
        e->Delete();
        return FALSE;   // the field was prompted for and has the focus
    }
    return TRUE;
}

// Thin wrappers.

CWnd* CWnd::GetParent() const { return FromHandle(win::GetParent(m_hWnd)); }
// Like its neighbours this answers through FromHandle: null if there is no such window, and
// possibly a temporary wrapper that lasts only until the next DeleteTempMap.
CWnd* CWnd::GetOwner() const { return FromHandle(win::GetWindow(m_hWnd, GW_OWNER)); }
CWnd* CWnd::GetTopLevelParent() const { return FromHandle(GetAncestor(m_hWnd, GA_ROOT)); }
CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(win::GetDlgItem(m_hWnd, nID)); }
int CWnd::GetDlgCtrlID() const { return win::GetDlgCtrlID(m_hWnd); }
CWnd* CWnd::GetWindow(UINT nCmd) const { return FromHandle(win::GetWindow(m_hWnd, nCmd)); }
CWnd* CWnd::ChildWindowFromPoint(POINT point) const { return FromHandle(win::ChildWindowFromPoint(m_hWnd, point)); }
CWnd* CWnd::WindowFromPoint(POINT point) { return FromHandle(win::WindowFromPoint(point)); }
CWnd* CWnd::GetFocus() { return FromHandle(win::GetFocus()); }
// The answer is the window that had the focus before, not this one.
CWnd* CWnd::SetFocus() { return FromHandle(win::SetFocus(m_hWnd)); }
CWnd* CWnd::GetActiveWindow() { return FromHandle(win::GetActiveWindow()); }
CWnd* CWnd::SetActiveWindow() { return FromHandle(win::SetActiveWindow(m_hWnd)); }
BOOL CWnd::SetForegroundWindow() { return win::SetForegroundWindow(m_hWnd); }
BOOL CWnd::IsChild(const CWnd* pWnd) const { return win::IsChild(m_hWnd, SafeHwnd(pWnd)); }
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return SendMessageW(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return PostMessageW(m_hWnd, message, wParam, lParam);
}
LRESULT CWnd::SendDlgItemMessage(int nID, UINT message, WPARAM wParam, LPARAM lParam) const {
    return SendDlgItemMessageW(m_hWnd, nID, message, wParam, lParam);
}
void CWnd::SetWindowText(LPCWSTR lpszString) { SetWindowTextW(m_hWnd, lpszString); }
// nMaxCount includes the terminating null while GetWindowTextLength leaves it out, so a buffer for
// the whole text needs the length plus one.
int CWnd::GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const {
    return GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
}
int CWnd::GetWindowTextLength() const { return GetWindowTextLengthW(m_hWnd); }
void CWnd::SetDlgItemText(int nID, LPCWSTR lpszString) { SetDlgItemTextW(m_hWnd, nID, lpszString); }
int CWnd::GetDlgItemText(int nID, LPWSTR lpStr, int nMaxCount) const {
    return static_cast<int>(GetDlgItemTextW(m_hWnd, nID, lpStr, nMaxCount));
}
void CWnd::SetDlgItemInt(int nID, UINT nValue, BOOL bSigned) { win::SetDlgItemInt(m_hWnd, nID, nValue, bSigned); }
// Zero is the answer both for the text 0 and for text that is no number; lpTrans tells the two
// apart.
UINT CWnd::GetDlgItemInt(int nID, BOOL* lpTrans, BOOL bSigned) const {
    return win::GetDlgItemInt(m_hWnd, nID, lpTrans, bSigned);
}
void CWnd::CheckDlgButton(int nIDButton, UINT nCheck) { win::CheckDlgButton(m_hWnd, nIDButton, nCheck); }
UINT CWnd::IsDlgButtonChecked(int nIDButton) const { return win::IsDlgButtonChecked(m_hWnd, nIDButton); }
void CWnd::CheckRadioButton(int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
    win::CheckRadioButton(m_hWnd, nIDFirstButton, nIDLastButton, nIDCheckButton);
}
BOOL CWnd::ShowWindow(int nCmdShow) { return win::ShowWindow(m_hWnd, nCmdShow); }
BOOL CWnd::EnableWindow(BOOL bEnable) { return win::EnableWindow(m_hWnd, bEnable); }
BOOL CWnd::IsWindowEnabled() const { return win::IsWindowEnabled(m_hWnd); }
BOOL CWnd::IsWindowVisible() const { return win::IsWindowVisible(m_hWnd); }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }

namespace {
// Bits are removed before others are added, so a bit named in both ends up set: 0x5 with 0x4
// removed and 0x2 added gives 0x3. When nothing changes it returns FALSE without writing the style
// or calling SetWindowPos.
BOOL ModifyLong(HWND hWnd, int index, DWORD remove, DWORD add, UINT flags) {
    DWORD style = static_cast<DWORD>(GetWindowLongW(hWnd, index));
    DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    SetWindowLongW(hWnd, index, static_cast<LONG>(changed));
    // The zero position and size are ignored because of the fixed flags. The caller's flags are
    // what matter, such as SWP_FRAMECHANGED to redraw the frame after a border change.
    if (flags != 0) SetWindowPos(hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}
}  // namespace

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags) {
    return ModifyLong(m_hWnd, GWL_STYLE, dwRemove, dwAdd, nFlags);
}
BOOL CWnd::ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT nFlags) {
    return ModifyLong(m_hWnd, GWL_EXSTYLE, dwRemove, dwAdd, nFlags);
}
void CWnd::GetWindowRect(LPRECT lpRect) const { win::GetWindowRect(m_hWnd, lpRect); }
void CWnd::GetClientRect(LPRECT lpRect) const { win::GetClientRect(m_hWnd, lpRect); }
void CWnd::ClientToScreen(LPPOINT lpPoint) const { win::ClientToScreen(m_hWnd, lpPoint); }
// A RECT is laid out as two POINTs, so both corners are mapped in one call. The null window stands
// for the screen.
void CWnd::ClientToScreen(LPRECT lpRect) const { win::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<POINT*>(lpRect), 2); }
void CWnd::ScreenToClient(LPPOINT lpPoint) const { win::ScreenToClient(m_hWnd, lpPoint); }
void CWnd::ScreenToClient(LPRECT lpRect) const { win::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(lpRect), 2); }
void CWnd::MapWindowPoints(CWnd* pwndTo, LPPOINT lpPoint, UINT nCount) const {
    win::MapWindowPoints(m_hWnd, SafeHwnd(pwndTo), lpPoint, nCount);
}
void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint) {
    win::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
}
BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    return win::SetWindowPos(m_hWnd, SafeHwnd(pWndInsertAfter), x, y, cx, cy, nFlags);
}
void CWnd::CenterWindow(CWnd* pAlternateOwner) {
    HWND over = pAlternateOwner != nullptr ? pAlternateOwner->m_hWnd : win::GetWindow(m_hWnd, GW_OWNER);
    // A hidden or minimised owner gives no useful place, so the window is centred in the work area
    // of its own monitor instead.
    if (over != nullptr && (!win::IsWindowVisible(over) || win::IsIconic(over))) over = nullptr;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    win::GetMonitorInfoW(win::MonitorFromWindow(over != nullptr ? over : m_hWnd, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT area = monitor.rcWork;
    RECT around = area;
    if (over != nullptr) win::GetWindowRect(over, &around);
    RECT self{};
    win::GetWindowRect(m_hWnd, &self);
    const int width = self.right - self.left, height = self.bottom - self.top;
    // With an owner from 100 to 500 across and a window 200 wide, x is (100 + 500 - 200) / 2 =
    // 200, which leaves 100 on each side.
    int x = (around.left + around.right - width) / 2, y = (around.top + around.bottom - height) / 2;
    // Right and bottom are corrected before left and top, so a window larger than the work area
    // keeps its top left corner visible. With an area from 0 to 1000 and a width of 1200, x goes
    // from -100 to -200 and then to 0.
    if (x + width > area.right) x = area.right - width;
    if (y + height > area.bottom) y = area.bottom - height;
    if (x < area.left) x = area.left;
    if (y < area.top) y = area.top;
    win::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
    return win::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}
BOOL CWnd::KillTimer(UINT_PTR nIDEvent) { return win::KillTimer(m_hWnd, nIDEvent); }
void CWnd::Invalidate(BOOL bErase) { InvalidateRect(m_hWnd, nullptr, bErase); }
void CWnd::UpdateWindow() { win::UpdateWindow(m_hWnd); }
// The control does not take over the font; the caller must keep it alive while the window uses it,
// and delete it afterwards.
void CWnd::SetFont(HFONT font, BOOL bRedraw) {
    SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), bRedraw);
}
HFONT CWnd::GetFontHandle() const { return reinterpret_cast<HFONT>(SendMessageW(m_hWnd, WM_GETFONT, 0, 0)); }
BOOL CWnd::SetWindowContextHelpId(DWORD dwContextHelpId) { return win::SetWindowContextHelpId(m_hWnd, dwContextHelpId); }
DWORD CWnd::GetWindowContextHelpId() const { return win::GetWindowContextHelpId(m_hWnd); }
CWnd* CWnd::SetCapture() { return FromHandle(win::SetCapture(m_hWnd)); }

// Tool tips.

BOOL CWnd::EnableToolTips(BOOL bEnable) {
    if (!bEnable) {
        if (m_hWndToolTip != nullptr) win::DestroyWindow(m_hWndToolTip);
        m_hWndToolTip = nullptr;
        // The new tip of a later call starts without tools, so no earlier hit may be remembered.
        m_nLastHit = -1;
        return TRUE;
    }
    if (m_hWndToolTip != nullptr) return TRUE;
    m_hWndToolTip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, m_hWnd,
                                    nullptr, AfxGetInstanceHandle(), nullptr);
    if (m_hWndToolTip == nullptr) return FALSE;
    SendMessageW(m_hWndToolTip, TTM_ACTIVATE, TRUE, 0);
    return TRUE;
}

// Takes a point in this window's client area and answers with the id of the visible child there,
// or -1 for none. A child whose own id is -1 thus counts as no hit.
INT_PTR CWnd::OnToolHitTest(POINT point, TTTOOLINFOW* pTI) const {
    HWND child = ChildWindowFromPointEx(m_hWnd, point, CWP_SKIPINVISIBLE);
    if (child == nullptr || child == m_hWnd) return -1;
    if (pTI != nullptr) {
        pTI->cbSize = sizeof(TTTOOLINFOW);
        pTI->uFlags = TTF_IDISHWND;
        pTI->hwnd = m_hWnd;
        pTI->uId = reinterpret_cast<UINT_PTR>(child);
        // The text is not stored: the tip asks m_hWnd for it by notification when it is about to
        // show.
        pTI->lpszText = LPSTR_TEXTCALLBACKW;
    }
    return win::GetDlgCtrlID(child);
}

void CWnd::FilterToolTipMessage(MSG* pMsg) {
    bool mouse = pMsg->message >= WM_MOUSEFIRST && pMsg->message <= WM_MOUSELAST;
    // The tip is destroyed along with its owner window, and the stored handle can outlast it.
    if (!mouse || !IsWindow(m_hWndToolTip)) return;
    // The cast to short keeps the sign: a mouse captured left of the window can report 0xFFFF,
    // which means -1 and not 65535.
    POINT point{static_cast<short>(LOWORD(static_cast<DWORD_PTR>(pMsg->lParam))),
                static_cast<short>(HIWORD(static_cast<DWORD_PTR>(pMsg->lParam)))};
    if (pMsg->message != WM_MOUSEWHEEL && pMsg->message != WM_MOUSEHWHEEL)
        win::MapWindowPoints(pMsg->hwnd, m_hWnd, &point, 1);
    TTTOOLINFOW tool{};
    INT_PTR hit = OnToolHitTest(point, &tool);
    // Both the id and the tool are compared, as two children may share an id. The tip holds at
    // most one tool, the one under the mouse, and m_lastTool is kept because removing it needs the
    // same window and id it was added with.
    if (hit != m_nLastHit || tool.uId != m_lastTool.uId) {
        if (m_nLastHit != -1) SendMessageW(m_hWndToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&m_lastTool));
        m_nLastHit = hit;
        m_lastTool = tool;
        if (hit != -1) SendMessageW(m_hWndToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&m_lastTool));
    }
    if (hit == -1) return;
    // A tool named by its window hears the message as that window's own.
    MSG relayed = *pMsg;
    if ((tool.uFlags & TTF_IDISHWND) != 0) {
        auto toolWindow = reinterpret_cast<HWND>(tool.uId);
        POINT inTool = point;
        // The position has to match the new window: with a child at 40, 20 in this window, the
        // point 50, 30 is relayed as 10, 10.
        win::MapWindowPoints(m_hWnd, toolWindow, &inTool, 1);
        relayed.hwnd = toolWindow;
        relayed.lParam = static_cast<LPARAM>(MAKELONG(static_cast<WORD>(inTool.x), static_cast<WORD>(inTool.y)));
    }
    SendMessageW(m_hWndToolTip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
}

// Window classes.

LPCWSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor, HBRUSH hbrBackground, HICON hIcon) {
    // Window classes belong to the process and not to a thread, so the set of names is shared
    // under a lock.
    static std::mutex lock;
    static std::set<std::u16string> names;   // nodes stay put: the answers point into them
    char narrow[96];
    // The name spells out each attribute, so equal requests share one class and different ones
    // never collide. Where %p prints 0x and 16 digits, the longest name has 88 characters and fits
    // the buffer.
    std::snprintf(narrow, sizeof narrow, "Afx:%p:%x:%p:%p:%p", static_cast<void*>(AfxGetInstanceHandle()),
                  nClassStyle, static_cast<void*>(hCursor), static_cast<void*>(hbrBackground),
                  static_cast<void*>(hIcon));
    std::u16string name(narrow, narrow + std::char_traits<char>::length(narrow));
    std::lock_guard<std::mutex> guard(lock);
    // A repeated name yields the node already in the set, so callers get the same pointer each
    // time. Names are never removed.
    auto [it, added] = names.insert(name);
    LPCWSTR className = it->c_str();
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(AfxGetInstanceHandle(), className, &existing)) return className;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = nClassStyle;
    // The class itself only has default behaviour; AfxWndProc is installed on each window by the
    // creation hook, which saves this procedure in m_pfnSuper.
    wc.lpfnWndProc = &DefWindowProcW;
    wc.hInstance = AfxGetInstanceHandle();
    wc.hIcon = hIcon;
    wc.hCursor = hCursor;
    wc.hbrBackground = hbrBackground;
    wc.lpszClassName = className;
    (void)added;
    RegisterClassExW(&wc);
    return className;
}

}  // namespace mfc
