// The framework's region.
#pragma once
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

// The region calls work on the handle held, so one of the Create functions or Attach comes first.
class CRgn : public CGdiObject {
public:
    static CRgn* FromHandle(win::HRGN region) { return Objects().FromHandle<CRgn>(win::ToGdiObj(region)); }
    operator win::HRGN() const { return reinterpret_cast<win::HRGN>(m_hObject); }

    win::BOOL CreateRectRgn(int x1, int y1, int x2, int y2) {
        if (m_hObject) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreateRectRgn(x1, y1, x2, y2)));
    }
    win::BOOL CreateRectRgnIndirect(const win::RECT* rect) {
        // The null test comes first because the rectangle is read through the pointer.
        if (m_hObject || !rect) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreateRectRgnIndirect(rect)));
    }
    // The kind of the result (NULLREGION, SIMPLEREGION, COMPLEXREGION) or RGN_ERROR.
    int CombineRgn(const CRgn* pRgn1, const CRgn* pRgn2, int nCombineMode) {
        // Both pointers are dereferenced below to get their handles.
        if (!pRgn1 || !pRgn2) return win::RGN_ERROR;
        // The result goes into the region this object already holds; no new handle is made, so the
        // map entry stays right.
        return win::CombineRgn(*this, *pRgn1, *pRgn2, nCombineMode);
    }
    int CopyRgn(const CRgn* pRgnSrc) {
        if (!pRgnSrc) return win::RGN_ERROR;
        // RGN_COPY uses only the first source, so the second may be null.
        return win::CombineRgn(*this, *pRgnSrc, nullptr, win::RGN_COPY);
    }
    int OffsetRgn(int x, int y) { return win::OffsetRgn(*this, x, y); }
    int OffsetRgn(win::POINT point) { return OffsetRgn(point.x, point.y); }
    win::BOOL PtInRegion(int x, int y) const { return win::PtInRegion(*this, x, y); }
    win::BOOL PtInRegion(win::POINT point) const { return PtInRegion(point.x, point.y); }
    int GetRgnBox(win::RECT* rect) const { return win::GetRgnBox(*this, rect); }
    // A null region compares as FALSE; the && stops before the dereference.
    win::BOOL EqualRgn(const CRgn* pRgn) const { return pRgn && win::EqualRgn(*this, *pRgn); }
};

}  // namespace mfc
