// A device context for a window's WM_PAINT: BeginPaint when made, EndPaint when it goes.
#pragma once
#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/window/Paint.h"

namespace mfc {

class CPaintDC : public CDC {
public:
    // Throws CResourceException when painting cannot begin (no such window of this thread).
    explicit CPaintDC(CWnd* pWnd) : CPaintDC(CWnd::SafeHwnd(pWnd)) {}
    explicit CPaintDC(win::HWND window);
    ~CPaintDC() override;

    win::PAINTSTRUCT m_ps{};

protected:
    win::HWND m_hWnd;
};

}  // namespace mfc
