// A device context for a window's WM_PAINT: BeginPaint when made, EndPaint when it goes.
#pragma once
#include "platform/mfc/DC.h"
#include "platform/ui/Paint.h"

namespace mfc {

class CPaintDC : public CDC {
public:
    // (The form taking a CWnd* comes with the framework's window class.)
    explicit CPaintDC(win::HWND window);
    ~CPaintDC() override;

    win::PAINTSTRUCT m_ps{};

protected:
    win::HWND m_hWnd;
};

}  // namespace mfc
