/*
 * Keeps BeginPaint and EndPaint paired, detaching the handle before EndPaint ends its use.
 */
#include "platform/mfc/PaintDC.h"

namespace mfc {

CPaintDC::CPaintDC(win::HWND window) : m_hWnd(window) { Attach(win::BeginPaint(window, &m_ps)); }

CPaintDC::~CPaintDC() {
    if (!m_hDC) return;
    Detach();
    win::EndPaint(m_hWnd, &m_ps);
}

}  // namespace mfc
