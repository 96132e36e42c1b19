/*
 * Fills a bitmap object from a resource or to match a device context, refusing when it already
 * holds a handle, which would otherwise be lost.
 */
#include "platform/mfc/gdi/Bitmap.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/gdi/DC.h"
#include "platform/resources/DataResource.h"

namespace mfc {

win::BOOL CBitmap::LoadBitmap(win::UINT nIDResource) {
    return LoadBitmap(win::MAKEINTRESOURCEW(static_cast<win::WORD>(nIDResource)));
}

win::BOOL CBitmap::LoadBitmap(win::LPCWSTR lpszResourceName) {
    if (m_hObject || !lpszResourceName) return win::FALSE;
    // Zero sizes without LR_DEFAULTSIZE keep the resource's own width and height.
    return AttachNew(win::ToGdiObj(win::LoadImageW(AfxGetResourceHandle(), lpszResourceName, win::IMAGE_BITMAP, 0, 0, 0)));
}

win::BOOL CBitmap::CreateCompatibleBitmap(CDC* pDC, int nWidth, int nHeight) {
    if (m_hObject || !pDC) return win::FALSE;
    return AttachNew(win::ToGdiObj(win::CreateCompatibleBitmap(pDC->m_hDC, nWidth, nHeight)));
}

}  // namespace mfc
