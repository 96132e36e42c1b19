// A device context on a whole window, frame included, released when it goes.
#pragma once
#include "platform/mfc/DC.h"

namespace mfc {

class CWindowDC : public CDC {
public:
    // (The form taking a CWnd* comes with the framework's window class.)
    explicit CWindowDC(win::HWND window) : m_hWnd(window) { Attach(win::GetWindowDC(window)); }
    ~CWindowDC() override {
        if (m_hDC) win::ReleaseDC(m_hWnd, Detach());
    }

protected:
    win::HWND m_hWnd;
};

}  // namespace mfc
