// A device context on a window's client area, released when it goes.
#pragma once
#include "platform/mfc/DC.h"

namespace mfc {

class CClientDC : public CDC {
public:
    // (The form taking a CWnd* comes with the framework's window class.)
    explicit CClientDC(win::HWND window) : m_hWnd(window) { Attach(win::GetDC(window)); }
    ~CClientDC() override {
        if (m_hDC) win::ReleaseDC(m_hWnd, Detach());
    }

protected:
    win::HWND m_hWnd;
};

}  // namespace mfc
