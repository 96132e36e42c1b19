/*
 * Gives each subclassing object a window procedure of its own from a fixed table of compiled
 * functions, since a plain procedure pointer has no room for an object. SubclassWindow claims a
 * slot and installs that slot's function; a message then enters Thunk, goes to WindowProc and the
 * object's message map, and if unhandled continues to the previous procedure. The object keeps its
 * slot from one window to the next until its destructor gives it up. Slots are claimed and
 * released under a lock, while messages read them through atomics alone.
 */
#include "platform/mfc/app/AtlWindow.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace ATL {

namespace {

// Upper limit on slots in use at once, counting those left behind for a chain that still calls
// them. When none is free, SubclassWindow returns FALSE.
constexpr std::size_t kThunks = 512;
constexpr std::size_t kNoThunk = static_cast<std::size_t>(-1);

// A slot belongs to one object from its first subclass to its destruction. An object destroyed
// while another subclass still calls its thunk leaves the previous procedure behind, so that
// the chain goes on working; that slot is never handed out again.
struct Slot {
    std::atomic<CWindowImplBase*> self{nullptr};
    std::atomic<win::WNDPROC> orphanSuper{nullptr};
    bool taken = false;   // under SlotLock
};

Slot g_slots[kThunks];
std::mutex g_slotLock;

}  // namespace

struct AtlThunkTable {
    template <std::size_t N>
    static win::LRESULT Thunk(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
        // N is part of the function itself, so the address the window calls already says which
        // slot to look in.
        Slot& slot = g_slots[N];
        if (CWindowImplBase* self = slot.self.load(std::memory_order_acquire))
            return CWindowImplBase::WindowProc(self, window, message, wParam, lParam);
        win::WNDPROC super = slot.orphanSuper.load(std::memory_order_acquire);
        return super ? win::CallWindowProcW(super, window, message, wParam, lParam)
                     : win::DefWindowProcW(window, message, wParam, lParam);
    }
    template <std::size_t... I>
    static constexpr std::array<win::WNDPROC, sizeof...(I)> Make(std::index_sequence<I...>) {
        return {&Thunk<I>...};
    }

    static std::size_t Take(CWindowImplBase* self) {
        std::lock_guard<std::mutex> guard(g_slotLock);
        for (std::size_t i = 0; i < kThunks; ++i) {
            if (g_slots[i].taken) continue;
            g_slots[i].taken = true;
            g_slots[i].self.store(self, std::memory_order_release);
            return i;
        }
        return kNoThunk;
    }
    static void Release(std::size_t i, win::WNDPROC stillCalledWith) {
        std::lock_guard<std::mutex> guard(g_slotLock);
        // Stored before self is cleared, so a message that finds no object also finds the
        // procedure to go on with.
        g_slots[i].orphanSuper.store(stillCalledWith, std::memory_order_release);
        g_slots[i].self.store(nullptr, std::memory_order_release);
        if (!stillCalledWith) g_slots[i].taken = false;
    }
};

namespace {
// Position and slot number agree: kThunkProcs[5] is Thunk<5>, which reads g_slots[5].
constexpr std::array<win::WNDPROC, kThunks> kThunkProcs = AtlThunkTable::Make(std::make_index_sequence<kThunks>{});
}  // namespace

win::BOOL CWindow::DestroyWindow() {
    if (!win::DestroyWindow(m_hWnd)) return win::FALSE;
    m_hWnd = nullptr;
    return win::TRUE;
}

CWindowImplBase::~CWindowImplBase() {
    if (m_thunk == kNoThunk) return;
    win::WNDPROC stillCalledWith = nullptr;
    // A null answer means a later subclass still calls this thunk, so the saved procedure has to
    // outlive the object in its slot.
    if (m_hWnd && win::IsWindow(m_hWnd) && !UnsubclassWindow()) stillCalledWith = m_pfnSuperWindowProc;
    AtlThunkTable::Release(m_thunk, stillCalledWith);
}

win::WNDPROC CWindowImplBase::Thunk() const { return m_thunk == kNoThunk ? nullptr : kThunkProcs[m_thunk]; }

win::WNDPROC CWindowImplBase::GetWindowProc() { return Thunk(); }

win::BOOL CWindowImplBase::SubclassWindow(win::HWND window) {
    if (m_hWnd || !win::IsWindow(window)) return win::FALSE;
    // A slot from an earlier window, or from an attempt that was refused, is used again, so an
    // object holds one at most.
    if (m_thunk == kNoThunk) m_thunk = AtlThunkTable::Take(this);
    if (m_thunk == kNoThunk) return win::FALSE;
    const win::LONG_PTR previous =
        win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(kThunkProcs[m_thunk]));
    if (!previous) return win::FALSE;   // refused (another thread's window)
    m_pfnSuperWindowProc = reinterpret_cast<win::WNDPROC>(previous);
    m_hWnd = window;
    return win::TRUE;
}

win::HWND CWindowImplBase::UnsubclassWindow(win::BOOL bForce) {
    if (!m_hWnd) return nullptr;
    const auto active = reinterpret_cast<win::WNDPROC>(win::GetWindowLongPtrW(m_hWnd, win::GWLP_WNDPROC));
    // With another procedure on top, writing the old one back would cut that subclass out of the
    // chain; bForce accepts this.
    if (active != Thunk() && !bForce) return nullptr;
    if (!win::SetWindowLongPtrW(m_hWnd, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(m_pfnSuperWindowProc)))
        return nullptr;
    m_pfnSuperWindowProc = win::DefWindowProcW;
    return Detach();
}

win::LRESULT CWindowImplBase::DefWindowProc(win::UINT uMsg, win::WPARAM wParam, win::LPARAM lParam) {
    return win::CallWindowProcW(m_pfnSuperWindowProc, m_hWnd, uMsg, wParam, lParam);
}

win::LRESULT CWindowImplBase::DefWindowProc() {
    // Outside a message there is nothing to pass on, so the answer is 0.
    if (!m_pCurrentMsg) return 0;
    return DefWindowProc(m_pCurrentMsg->message, m_pCurrentMsg->wParam, m_pCurrentMsg->lParam);
}

win::LRESULT CWindowImplBase::WindowProc(CWindowImplBase* self, win::HWND window, win::UINT message,
                                         win::WPARAM wParam, win::LPARAM lParam) {
    win::MSG current{window, message, wParam, lParam, 0, {0, 0}};
    // Handlers can cause further messages to the same window. Saving the outer record and
    // restoring it afterwards gives a nested message its own record and lets the outer handler
    // find its own again.
    const win::MSG* outer = self->m_pCurrentMsg;
    self->m_pCurrentMsg = &current;
    win::LRESULT result = 0;
    const win::BOOL handled = self->ProcessWindowMessage(window, message, wParam, lParam, result, 0);
    self->m_pCurrentMsg = outer;
    if (!handled) result = self->DefWindowProc(message, wParam, lParam);
    if (message == win::WM_NCDESTROY) {
        // Handled or not, the window ends here: give back the previous procedure unless a
        // later subclass sits over the thunk (it calls on through what it saved).
        const auto active = reinterpret_cast<win::WNDPROC>(win::GetWindowLongPtrW(window, win::GWLP_WNDPROC));
        if (active == self->Thunk())
            win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(self->m_pfnSuperWindowProc));
        self->m_dwState |= WINSTATE_DESTROYED;
    }
    // If a handler destroys its window, WM_NCDESTROY arrives nested with outer set, so only the
    // flag is left behind. The handler can still use m_hWnd, and the outer call does the
    // forgetting when it gets here.
    if ((self->m_dwState & WINSTATE_DESTROYED) && !outer) {
        // All state is reset before OnFinalMessage, so an override finds the object free to
        // subclass another window.
        self->m_dwState &= ~WINSTATE_DESTROYED;
        self->m_pfnSuperWindowProc = win::DefWindowProcW;
        self->m_hWnd = nullptr;
        self->OnFinalMessage(window);   // m_hWnd may be cleared already (CWindow::DestroyWindow)
    }
    return result;
}

}  // namespace ATL
