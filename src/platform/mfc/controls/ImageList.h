// The framework's image list: owns one image list handle and destroys it when it goes.
#pragma once
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/gdi/GdiHandleMap.h"
#include "platform/mfc/app/Object.h"

namespace mfc {

class CDC;
class CBitmap;

class CImageList : public CObject {
public:
    CImageList() = default;
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;
    ~CImageList() override;

    HIMAGELIST m_hImageList = nullptr;
    operator HIMAGELIST() const { return m_hImageList; }
    HIMAGELIST GetSafeHandle() const { return m_hImageList; }

    // The object holding the handle, or a temporary one of this thread, gone at idle time.
    static CImageList* FromHandle(HIMAGELIST hImageList);
    static void DeleteTempMap();
    // FALSE for a null handle or when this object already holds one.
    BOOL Attach(HIMAGELIST hImageList);
    HIMAGELIST Detach();

    BOOL Create(int cx, int cy, UINT nFlags, int nInitial, int nGrow);
    BOOL DeleteImageList();
    int GetImageCount() const;
    int Add(CBitmap* pbmImage, CBitmap* pbmMask);
    int Add(CBitmap* pbmImage, COLORREF crMask);
    int Add(HICON hIcon);
    int Replace(int nImage, HICON hIcon);
    BOOL Remove(int nImage);
    BOOL Draw(CDC* pDC, int nImage, POINT pt, UINT nStyle);
    HICON ExtractIcon(int nImage);
    BOOL GetIconSize(int* cx, int* cy) const;

private:
    using Map = GdiHandleMap<HIMAGELIST, CImageList>;
    static Map& Lists();
};

}  // namespace mfc
