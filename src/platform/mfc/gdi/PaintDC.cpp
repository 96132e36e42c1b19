/*
 * Pairs BeginPaint with EndPaint over one object's life, with the same window and PAINTSTRUCT for
 * both.
 */
#include "platform/mfc/gdi/PaintDC.h"

#include "platform/mfc/app/Exception.h"

namespace mfc {

CPaintDC::CPaintDC(win::HWND window) : m_hWnd(window) {
    if (!Attach(win::BeginPaint(window, &m_ps))) AfxThrowResourceException();
}

CPaintDC::~CPaintDC() {
    if (!m_hDC) return;
    Detach();
    win::EndPaint(m_hWnd, &m_ps);
}

}  // namespace mfc
