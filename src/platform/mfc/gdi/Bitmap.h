// The framework's bitmap.
#pragma once
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

// DC.h includes this header, so CDC is only declared here; including it back would be circular.
class CDC;

class CBitmap : public CGdiObject {
public:
    static CBitmap* FromHandle(win::HBITMAP bitmap) { return Objects().FromHandle<CBitmap>(win::ToGdiObj(bitmap)); }
    operator win::HBITMAP() const { return reinterpret_cast<win::HBITMAP>(m_hObject); }

    // A bitmap resource of the module AfxGetResourceHandle answers.
    win::BOOL LoadBitmap(win::UINT nIDResource);
    win::BOOL LoadBitmap(win::LPCWSTR lpszResourceName);

    // A refusal comes before the system call, so no new handle is made that nobody would own.
    win::BOOL CreateBitmap(int nWidth, int nHeight, win::UINT nPlanes, win::UINT nBitcount, const void* lpBits) {
        if (m_hObject) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreateBitmap(nWidth, nHeight, nPlanes, nBitcount, lpBits)));
    }
    win::BOOL CreateCompatibleBitmap(CDC* pDC, int nWidth, int nHeight);
    // The result is a byte count, with zero for failure, not a BOOL.
    int GetBitmap(win::BITMAP* bitmap) const { return GetObject(sizeof(win::BITMAP), bitmap); }
};

}  // namespace mfc
