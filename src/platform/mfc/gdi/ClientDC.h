// A device context on a window's client area, released when it goes.
#pragma once
#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/mfc/app/Exception.h"

#include <cstddef>

namespace mfc {

class CClientDC : public CDC {
public:
    // Throws CResourceException when the window has no context to give.
    explicit CClientDC(CWnd* pWnd) : CClientDC(CWnd::SafeHwnd(pWnd)) {}
    // A null window is the screen.
    explicit CClientDC(std::nullptr_t) : CClientDC(static_cast<win::HWND>(nullptr)) {}
    explicit CClientDC(win::HWND window) : m_hWnd(window) {
        if (!Attach(win::GetDC(window))) AfxThrowResourceException();
    }
    ~CClientDC() override {
        if (m_hDC) win::ReleaseDC(m_hWnd, Detach());
    }

protected:
    win::HWND m_hWnd;
};

}  // namespace mfc
