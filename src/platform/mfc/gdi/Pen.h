// The framework's pen.
#pragma once
#include "platform/mfc/app/Exception.h"
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

class CPen : public CGdiObject {
public:
    CPen() = default;
    // Throws CResourceException when the pen cannot be made.
    CPen(int nPenStyle, int nWidth, win::COLORREF crColor) {
        // No handle is held when this throws, so the base destructor has nothing to delete.
        if (!CreatePen(nPenStyle, nWidth, crColor)) AfxThrowResourceException();
    }

    static CPen* FromHandle(win::HPEN pen) { return Objects().FromHandle<CPen>(win::ToGdiObj(pen)); }
    operator win::HPEN() const { return reinterpret_cast<win::HPEN>(m_hObject); }

    win::BOOL CreatePen(int nPenStyle, int nWidth, win::COLORREF crColor) {
        // A pen already held stays as it is; delete or detach it before making another.
        if (m_hObject) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreatePen(nPenStyle, nWidth, crColor)));
    }
    // Returns the bytes written, 0 on failure, so test it before reading pen.
    int GetLogPen(win::LOGPEN* pen) const { return GetObject(sizeof(win::LOGPEN), pen); }
};

}  // namespace mfc
