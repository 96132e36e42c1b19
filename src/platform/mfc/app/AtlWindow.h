// ATL's window wrapper and its subclassing window implementation.
//
// Each CWindowImpl object owns a thunk: a window procedure of its own, so that several objects
// can subclass one window and each finds itself. Messages run through the object's message map
// (BEGIN_MSG_MAP ... END_MSG_MAP); what it leaves goes to the procedure the window had before.
// At WM_NCDESTROY the object puts that procedure back, unless another subclass has replaced the
// thunk since, and forgets the window once the outermost message has been handled
// (OnFinalMessage). Everything runs on the window's thread.
#pragma once
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <cstddef>
#include <type_traits>

namespace ATL {

class CWindow {
public:
    CWindow(win::HWND window = nullptr) : m_hWnd(window) {}
    CWindow& operator=(win::HWND window) { m_hWnd = window; return *this; }
    operator win::HWND() const { return m_hWnd; }

    void Attach(win::HWND window) { m_hWnd = window; }
    win::HWND Detach() {
        win::HWND window = m_hWnd;
        m_hWnd = nullptr;
        return window;
    }
    win::BOOL IsWindow() const { return win::IsWindow(m_hWnd); }
    win::BOOL DestroyWindow();
    win::HWND GetParent() const { return win::GetParent(m_hWnd); }
    win::LRESULT SendMessage(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) const {
        return win::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    win::BOOL PostMessage(win::UINT message, win::WPARAM wParam = 0, win::LPARAM lParam = 0) const {
        return win::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    win::UINT_PTR SetTimer(win::UINT_PTR id, win::UINT elapse, win::TIMERPROC proc = nullptr) const {
        return win::SetTimer(m_hWnd, id, elapse, proc);
    }
    win::BOOL KillTimer(win::UINT_PTR id) const { return win::KillTimer(m_hWnd, id); }

    win::HWND m_hWnd;
};

class CMessageMap {
public:
    virtual win::BOOL ProcessWindowMessage(win::HWND hWnd, win::UINT uMsg, win::WPARAM wParam, win::LPARAM lParam,
                                           win::LRESULT& lResult, win::DWORD dwMsgMapID) = 0;

protected:
    ~CMessageMap() = default;
};

template <win::DWORD t_dwStyle = 0, win::DWORD t_dwExStyle = 0>
struct CWinTraits {
    static win::DWORD GetWndStyle(win::DWORD style) { return style == 0 ? t_dwStyle : style; }
    static win::DWORD GetWndExStyle(win::DWORD exStyle) { return exStyle == 0 ? t_dwExStyle : exStyle; }
};
using CControlWinTraits =
    CWinTraits<win::WS_CHILD | win::WS_VISIBLE | win::WS_CLIPCHILDREN | win::WS_CLIPSIBLINGS, 0>;

constexpr win::DWORD WINSTATE_DESTROYED = 0x00000001;

struct AtlThunkTable;

class CWindowImplBase : public CWindow, public CMessageMap {
public:
    CWindowImplBase() = default;
    CWindowImplBase(const CWindowImplBase&) = delete;
    CWindowImplBase& operator=(const CWindowImplBase&) = delete;
    virtual ~CWindowImplBase();

    // Replaces the window's procedure by this object's thunk; FALSE when this object already has
    // a window, the handle is no window (of this thread) or no thunk is free.
    win::BOOL SubclassWindow(win::HWND window);
    // Puts the previous procedure back and answers the window; null (and nothing changed) when
    // another subclass sits over this one, unless forced.
    win::HWND UnsubclassWindow(win::BOOL bForce = win::FALSE);

    // The previous procedure (DefWindowProcW while no window is subclassed).
    win::LRESULT DefWindowProc(win::UINT uMsg, win::WPARAM wParam, win::LPARAM lParam);
    win::LRESULT DefWindowProc();   // with the current message
    // The message being handled; null outside the object's procedure.
    const win::MSG* GetCurrentMessage() const { return m_pCurrentMsg; }

    // The procedure the window runs for this object (its thunk; null before the first subclass).
    virtual win::WNDPROC GetWindowProc();
    virtual void OnFinalMessage(win::HWND) {}

    win::WNDPROC m_pfnSuperWindowProc = win::DefWindowProcW;
    const win::MSG* m_pCurrentMsg = nullptr;
    win::DWORD m_dwState = 0;

private:
    friend struct AtlThunkTable;
    static win::LRESULT WindowProc(CWindowImplBase* self, win::HWND window, win::UINT message, win::WPARAM wParam,
                                   win::LPARAM lParam);

    win::WNDPROC Thunk() const;

    std::size_t m_thunk = static_cast<std::size_t>(-1);   // slot in the thunk table
};

template <class T, class TBase = CWindow, class TWinTraits = CControlWinTraits>
class CWindowImpl : public CWindowImplBase {
    static_assert(std::is_same_v<TBase, CWindow>, "a window implementation wraps a CWindow");
};

}  // namespace ATL

// The message map: ProcessWindowMessage made of one test per handler, in order. A handler is
// LRESULT Handler(UINT, WPARAM, LPARAM, BOOL& bHandled); clearing bHandled passes the message on.
#define BEGIN_MSG_MAP(theClass)                                                                                    \
public:                                                                                                            \
    win::BOOL ProcessWindowMessage(win::HWND hWnd, win::UINT uMsg, win::WPARAM wParam, win::LPARAM lParam,         \
                                   win::LRESULT& lResult, win::DWORD dwMsgMapID = 0) {                             \
        win::BOOL bHandled = win::TRUE;                                                                            \
        (void)hWnd;                                                                                                \
        (void)uMsg;                                                                                                \
        (void)wParam;                                                                                              \
        (void)lParam;                                                                                              \
        (void)lResult;                                                                                             \
        (void)bHandled;                                                                                            \
        switch (dwMsgMapID) {                                                                                      \
        case 0:

#define MESSAGE_HANDLER(msg, func)                                                                                 \
    if (uMsg == (msg)) {                                                                                           \
        bHandled = win::TRUE;                                                                                      \
        lResult = func(uMsg, wParam, lParam, bHandled);                                                            \
        if (bHandled) return win::TRUE;                                                                            \
    }

#define END_MSG_MAP()                                                                                              \
    break;                                                                                                         \
    default: break;                                                                                                \
        }                                                                                                          \
        return win::FALSE;                                                                                         \
    }
