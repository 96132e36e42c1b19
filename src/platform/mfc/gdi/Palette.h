// The framework's palette.
#pragma once
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

class CDC;

class CPalette : public CGdiObject {
public:
    // The map keys temporaries by handle and class, so a temporary made as a plain CGdiObject is
    // not returned here.
    static CPalette* FromHandle(win::HPALETTE palette) {
        return Objects().FromHandle<CPalette>(win::ToGdiObj(palette));
    }
    operator win::HPALETTE() const { return reinterpret_cast<win::HPALETTE>(m_hObject); }

    win::BOOL CreatePalette(const win::LOGPALETTE* palette) {
        // Tested before the create call, so a refusal leaves no new palette to delete.
        if (m_hObject || !palette) return win::FALSE;
        return AttachNew(win::ToGdiObj(win::CreatePalette(palette)));
    }
    win::BOOL CreateHalftonePalette(CDC* pDC);
    int GetEntryCount() const {
        // For a palette GetObject writes a WORD, the number of entries.
        win::WORD count = 0;
        return GetObject(sizeof count, &count) ? count : 0;
    }
    win::UINT GetPaletteEntries(win::UINT nStartIndex, win::UINT nNumEntries, win::PALETTEENTRY* entries) const {
        return win::GetPaletteEntries(*this, nStartIndex, nNumEntries, entries);
    }
};

}  // namespace mfc
