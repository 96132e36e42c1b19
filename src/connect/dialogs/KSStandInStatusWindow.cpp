/*
 * Keeps a show count and a status text behind a window that stays hidden. Show and Hide only move
 * an atomic counter, while the text and the updates flag share one lock. Text set on another
 * thread is stored first, and a posted message then makes the window's own thread copy it into the
 * window, so that thread has to pump messages before the window text changes.
 */
#include "connect/dialogs/KSStandInStatusWindow.h"

#include "platform/process/Process.h"
#include "platform/ui/Message.h"
#include "platform/ui/Window.h"
#include "platform/ui/WinUser.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

// Asks the window's own thread to take the stored text, so no thread waits on another.
constexpr UINT kTakeText = WM_APP + 1;

}  // namespace

CKSStandInStatusWindow::CKSStandInStatusWindow() {
    KSInitializeCriticalSection(&m_lock);
    m_window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (m_window) {
        // The object pointer is stored before the procedure is swapped, so WindowProc can find its
        // object from the first message it gets.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        m_staticProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc)));
    }
}

CKSStandInStatusWindow::~CKSStandInStatusWindow() {
    if (m_window) {
        // The static control's procedure goes back first, so messages sent during DestroyWindow no
        // longer reach this object.
        SetWindowLongPtrW(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_staticProc));
        DestroyWindow(m_window);
    }
    KSDeleteCriticalSection(&m_lock);
}

LRESULT CKSStandInStatusWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CKSStandInStatusWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kTakeText && self) {
        SetWindowTextW(window, self->GetStatusText());
        return 0;
    }
    return CallWindowProcW(self ? self->m_staticProc : DefWindowProcW, window, message, wParam, lParam);
}

void CKSStandInStatusWindow::Show() {
    const long count = ++m_showCount;
    kes::Log::Dig(u"Incremented status counter: {}", count);
}

void CKSStandInStatusWindow::Hide() {
    long count = --m_showCount;
    kes::Log::Dig(u"Decremented status counter: {}", count);
    // An extra call at 0 gives -1 and is put back to 0, so the next Show counts 1.
    if (count < 0) {
        kes::Log::Wrn(u"Extra hide, adjusting counter: {}", count);
        ++m_showCount;
    }
}

// The lock is released before the window is touched, and GetStatusText takes it again. The posted
// message carries no text: after two quick calls from a worker, both messages may read the later
// text.
void CKSStandInStatusWindow::SetStatusText(const WCHAR* text) {
    {
        CKSAutoLock lock(&m_lock);
        if (!m_updatesAllowed) return;
        m_statusText = CKSString(text);  // the constructor loads a string id (a small value)
    }
    if (!m_window) return;
    if (GetWindowThreadProcessId(m_window, nullptr) == GetCurrentThreadId())
        SetWindowTextW(m_window, GetStatusText());
    else
        PostMessageW(m_window, kTakeText, 0, 0);
}

// Text set while updates are off is dropped, not kept for later; the earlier text stays.
void CKSStandInStatusWindow::DisableUpdates() {
    CKSAutoLock lock(&m_lock);
    m_updatesAllowed = false;
}

void CKSStandInStatusWindow::EnableUpdates() {
    CKSAutoLock lock(&m_lock);
    m_updatesAllowed = true;
}

CKSString CKSStandInStatusWindow::GetStatusText() {
    CKSAutoLock lock(&m_lock);
    return static_cast<const WCHAR*>(m_statusText);  // a copy of its own for the other thread
}
