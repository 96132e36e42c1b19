/*
 * Makes a halftone palette for a device context, refusing before anything is created.
 */
#include "platform/mfc/gdi/Palette.h"

#include "platform/mfc/gdi/DC.h"

namespace mfc {

win::BOOL CPalette::CreateHalftonePalette(CDC* pDC) {
    if (m_hObject || !pDC) return win::FALSE;
    return AttachNew(win::ToGdiObj(win::CreateHalftonePalette(pDC->m_hDC)));
}

}  // namespace mfc
