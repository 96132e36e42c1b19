/*
 * Creates a bitmap compatible with a CDC, refusing a null CDC or an object already holding a
 * handle.
 */
#include "platform/mfc/Bitmap.h"

#include "platform/mfc/DC.h"

namespace mfc {

win::BOOL CBitmap::CreateCompatibleBitmap(CDC* pDC, int nWidth, int nHeight) {
    if (m_hObject || !pDC) return win::FALSE;
    return AttachNew(win::ToGdiObj(win::CreateCompatibleBitmap(pDC->m_hDC, nWidth, nHeight)));
}

}  // namespace mfc
