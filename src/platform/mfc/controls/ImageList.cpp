/*
 * Ties an image list handle to one owning object and passes the drawing and editing calls to the
 * ImageList functions. A handle enters through Create or Attach, which also record the object in a
 * handle map so that FromHandle finds it again. It leaves through Detach, which hands ownership to
 * the caller, or through DeleteImageList, which the destructor also runs.
 */
#include "platform/mfc/controls/ImageList.h"

#include "platform/mfc/gdi/Bitmap.h"
#include "platform/mfc/gdi/DC.h"

namespace mfc {

// The map is built on first use. The function given to it stores the handle in a wrapper directly,
// without going through Attach and its permanent entry.
CImageList::Map& CImageList::Lists() {
    static Map map([](CImageList& list, HIMAGELIST handle) { list.m_hImageList = handle; });
    return map;
}

CImageList::~CImageList() { DeleteImageList(); }

CImageList* CImageList::FromHandle(HIMAGELIST hImageList) { return Lists().FromHandle<CImageList>(hImageList); }

void CImageList::DeleteTempMap() { Lists().DeleteTemps(); }

BOOL CImageList::Attach(HIMAGELIST hImageList) {
    if (hImageList == nullptr || m_hImageList != nullptr) return FALSE;
    m_hImageList = hImageList;
    Lists().SetPermanent(hImageList, this);
    return TRUE;
}

HIMAGELIST CImageList::Detach() {
    HIMAGELIST handle = m_hImageList;
    if (handle != nullptr) Lists().RemovePermanent(handle, this);
    m_hImageList = nullptr;
    return handle;
}

BOOL CImageList::Create(int cx, int cy, UINT nFlags, int nInitial, int nGrow) {
    // Checked before anything is made, since Attach would refuse a second handle and the new list
    // would have no owner.
    if (m_hImageList != nullptr) return FALSE;
    HIMAGELIST handle = win::ImageList_Create(cx, cy, nFlags, nInitial, nGrow);
    if (handle == nullptr) return FALSE;
    return Attach(handle);
}

BOOL CImageList::DeleteImageList() {
    if (m_hImageList == nullptr) return FALSE;
    // Detach runs first and removes the map entry, so a later list given the same handle value is
    // not taken for this object.
    return win::ImageList_Destroy(Detach());
}

int CImageList::GetImageCount() const { return win::ImageList_GetImageCount(m_hImageList); }

int CImageList::Add(CBitmap* pbmImage, CBitmap* pbmMask) {
    auto image = pbmImage != nullptr ? static_cast<HBITMAP>(*pbmImage) : nullptr;
    auto mask = pbmMask != nullptr ? static_cast<HBITMAP>(*pbmMask) : nullptr;
    return win::ImageList_Add(m_hImageList, image, mask);
}

int CImageList::Add(CBitmap* pbmImage, COLORREF crMask) {
    auto image = pbmImage != nullptr ? static_cast<HBITMAP>(*pbmImage) : nullptr;
    return win::ImageList_AddMasked(m_hImageList, image, crMask);
}

int CImageList::Add(HICON hIcon) { return win::ImageList_AddIcon(m_hImageList, hIcon); }
int CImageList::Replace(int nImage, HICON hIcon) { return win::ImageList_ReplaceIcon(m_hImageList, nImage, hIcon); }
BOOL CImageList::Remove(int nImage) { return win::ImageList_Remove(m_hImageList, nImage); }

BOOL CImageList::Draw(CDC* pDC, int nImage, POINT pt, UINT nStyle) {
    // The device context is dereferenced here, so it must not be null, unlike the bitmaps passed
    // to Add.
    return win::ImageList_Draw(m_hImageList, nImage, pDC->GetSafeHdc(), pt.x, pt.y, nStyle);
}

HICON CImageList::ExtractIcon(int nImage) { return win::ImageList_GetIcon(m_hImageList, nImage, ILD_NORMAL); }

BOOL CImageList::GetIconSize(int* cx, int* cy) const { return win::ImageList_GetIconSize(m_hImageList, cx, cy); }

}  // namespace mfc
