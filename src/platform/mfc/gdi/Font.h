// The framework's font.
#pragma once
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

class CDC;

class CFont : public CGdiObject {
public:
    static CFont* FromHandle(win::HFONT font) { return Objects().FromHandle<CFont>(win::ToGdiObj(font)); }
    operator win::HFONT() const { return reinterpret_cast<win::HFONT>(m_hObject); }

    win::BOOL CreateFontIndirect(const win::LOGFONTW* font);
    win::BOOL CreateFont(int nHeight, int nWidth, int nEscapement, int nOrientation, int nWeight, win::BYTE bItalic,
                         win::BYTE bUnderline, win::BYTE cStrikeOut, win::BYTE nCharSet, win::BYTE nOutPrecision,
                         win::BYTE nClipPrecision, win::BYTE nQuality, win::BYTE nPitchAndFamily,
                         win::LPCWSTR lpszFacename);
    // A size in tenths of a point, turned into a character height for the context (the
    // screen without one): 80 is 8 points, -11 at 96 dots per inch.
    win::BOOL CreatePointFont(int nPointSize, win::LPCWSTR lpszFaceName, CDC* pDC = nullptr);
    // As CreatePointFont, with lfHeight in tenths of a point.
    win::BOOL CreatePointFontIndirect(const win::LOGFONTW* font, CDC* pDC = nullptr);
    int GetLogFont(win::LOGFONTW* font) const { return GetObject(sizeof(win::LOGFONTW), font); }
};

}  // namespace mfc
