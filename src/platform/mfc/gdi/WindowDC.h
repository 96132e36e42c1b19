// A device context on a whole window, frame included, released when it goes.
#pragma once
#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/mfc/app/Exception.h"

#include <cstddef>

namespace mfc {

class CWindowDC : public CDC {
public:
    // Throws CResourceException when the window has no context to give.
    explicit CWindowDC(CWnd* pWnd) : CWindowDC(CWnd::SafeHwnd(pWnd)) {}
    // A null window is the screen.
    explicit CWindowDC(std::nullptr_t) : CWindowDC(static_cast<win::HWND>(nullptr)) {}
    explicit CWindowDC(win::HWND window) : m_hWnd(window) {
        if (!Attach(win::GetWindowDC(window))) AfxThrowResourceException();
    }
    ~CWindowDC() override {
        if (m_hDC) win::ReleaseDC(m_hWnd, Detach());
    }

protected:
    win::HWND m_hWnd;
};

}  // namespace mfc
