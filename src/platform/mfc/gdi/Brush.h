// The framework's brush.
#pragma once
#include "platform/mfc/app/Exception.h"
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    // Throws CResourceException when the brush cannot be made.
    explicit CBrush(win::COLORREF crColor) {
        // A new object holds no brush yet, so FALSE here means that the system call failed, not
        // that a brush was already held.
        if (!CreateSolidBrush(crColor)) AfxThrowResourceException();
    }

    // Answers the object that holds the handle when there is one, else a temporary one that must
    // not be kept past DeleteTempMap.
    static CBrush* FromHandle(win::HBRUSH brush) { return Objects().FromHandle<CBrush>(win::ToGdiObj(brush)); }
    operator win::HBRUSH() const { return reinterpret_cast<win::HBRUSH>(m_hObject); }

    win::BOOL CreateSolidBrush(win::COLORREF crColor) {
        if (m_hObject) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreateSolidBrush(crColor)));
    }
    win::BOOL CreateBrushIndirect(const win::LOGBRUSH* brush) {
        // Both tests come first, so a held brush is kept and a missing description never reaches
        // the system call.
        if (m_hObject || !brush) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreateBrushIndirect(brush)));
    }
    // The system colour's own brush, which deleting leaves alone.
    win::BOOL CreateSysColorBrush(int nIndex) { return Attach(win::ToGdiObj(win::GetSysColorBrush(nIndex))); }
    int GetLogBrush(win::LOGBRUSH* brush) const { return GetObject(sizeof(win::LOGBRUSH), brush); }
};

}  // namespace mfc
