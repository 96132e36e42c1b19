/*
 * Keeps CDC objects and system device contexts matched, and carries out the longer drawing calls.
 * Attach enters a handle in a map shared by the whole class and Detach takes it out, so FromHandle
 * can find the owning object. The select calls pass an object's handle to the system and turn the
 * handle that comes back into an object again. Destroying or deleting a context goes through
 * Detach first, so the map holds no entry for a dead object.
 */
#include "platform/mfc/gdi/DC.h"

#include <string>

namespace mfc {

CDC::Map& CDC::Contexts() {
    // The map writes handles through this function and not through Attach, which would register a
    // temporary as the permanent owner.
    static Map map([](CDC& object, win::HDC dc) { object.m_hDC = dc; });
    return map;
}

CDC::~CDC() {
    // A class that must release its context differently, as CClientDC does, detaches in its own
    // destructor. That runs first and leaves null here.
    if (m_hDC) win::DeleteDC(Detach());
}

CDC* CDC::FromHandle(win::HDC dc) { return Contexts().FromHandle<CDC>(dc); }

void CDC::DeleteTempMap() { Contexts().DeleteTemps(); }

win::BOOL CDC::Attach(win::HDC dc) {
    if (!dc || m_hDC) return win::FALSE;
    m_hDC = dc;
    Contexts().SetPermanent(dc, this);
    return win::TRUE;
}

win::HDC CDC::Detach() {
    win::HDC dc = m_hDC;
    if (dc) Contexts().RemovePermanent(dc, this);
    m_hDC = nullptr;
    return dc;
}

win::BOOL CDC::CreateCompatibleDC(CDC* pDC) {
    if (m_hDC) return win::FALSE;
    win::HDC dc = win::CreateCompatibleDC(pDC ? pDC->m_hDC : nullptr);
    if (!dc) return win::FALSE;
    // Cannot be refused: the handle is not null and m_hDC was checked above.
    Attach(dc);
    return win::TRUE;
}

win::BOOL CDC::DeleteDC() {
    if (!m_hDC) return win::FALSE;
    return win::DeleteDC(Detach());
}

CPen* CDC::SelectObject(CPen* pPen) {
    return CPen::FromHandle(reinterpret_cast<win::HPEN>(win::SelectObject(m_hDC, HandleOf<win::HGDIOBJ>(pPen))));
}

CBrush* CDC::SelectObject(CBrush* pBrush) {
    return CBrush::FromHandle(reinterpret_cast<win::HBRUSH>(win::SelectObject(m_hDC, HandleOf<win::HGDIOBJ>(pBrush))));
}

CFont* CDC::SelectObject(CFont* pFont) {
    return CFont::FromHandle(reinterpret_cast<win::HFONT>(win::SelectObject(m_hDC, HandleOf<win::HGDIOBJ>(pFont))));
}

CBitmap* CDC::SelectObject(CBitmap* pBitmap) {
    return CBitmap::FromHandle(
        reinterpret_cast<win::HBITMAP>(win::SelectObject(m_hDC, HandleOf<win::HGDIOBJ>(pBitmap))));
}

// The system answers a region's kind here and no previous handle, so there is no object to give
// back.
int CDC::SelectObject(CRgn* pRgn) { return SelectClipRgn(pRgn); }

CGdiObject* CDC::SelectObject(CGdiObject* pObject) {
    return CGdiObject::FromHandle(win::SelectObject(m_hDC, HandleOf<win::HGDIOBJ>(pObject)));
}

CGdiObject* CDC::SelectStockObject(int nIndex) {
    win::HGDIOBJ stock = win::GetStockObject(nIndex);
    // An unknown index stops here and leaves the context's selection alone.
    if (!stock) return nullptr;
    return CGdiObject::FromHandle(win::SelectObject(m_hDC, stock));
}

CPalette* CDC::SelectPalette(CPalette* pPalette, win::BOOL bForceBackground) {
    return CPalette::FromHandle(win::SelectPalette(m_hDC, HandleOf<win::HPALETTE>(pPalette), bForceBackground));
}

int CDC::DrawText(win::LPCWSTR lpszString, int nCount, win::RECT* lpRect, win::UINT nFormat) {
    if (!lpszString) return 0;
    if (!(nFormat & win::DT_MODIFYSTRING))   // read only then
        return win::DrawTextW(m_hDC, const_cast<win::LPWSTR>(lpszString), nCount, lpRect, nFormat);
    // A negative count means the text ends at its null; otherwise exactly nCount characters are
    // copied, and that many must be readable.
    std::u16string copy = nCount < 0 ? std::u16string(lpszString) : std::u16string(lpszString, nCount);
    copy.resize(copy.size() + 4);   // room for the ellipsis the call may put in
    return win::DrawTextW(m_hDC, copy.data(), nCount, lpRect, nFormat);
}

CSize CDC::GetTextExtent(win::LPCWSTR lpszString, int nCount) const {
    win::SIZE size{0, 0};
    if (!win::GetTextExtentPoint32W(m_hDC, lpszString, nCount, &size)) return CSize(0, 0);
    return CSize(size);
}

CPoint CDC::MoveTo(int x, int y) {
    win::POINT previous{0, 0};
    win::MoveToEx(m_hDC, x, y, &previous);
    return CPoint(previous);
}

void CDC::FillSolidRect(const win::RECT* rect, win::COLORREF color) {
    win::SetBkColor(m_hDC, color);
    // With no text and ETO_OPAQUE the call only paints the rectangle in the background colour, so
    // no brush has to be made.
    win::ExtTextOutW(m_hDC, 0, 0, win::ETO_OPAQUE, rect, nullptr, 0, nullptr);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, win::COLORREF color) {
    // Right and bottom lie just outside the fill: 10, 10, 20, 10 gives 10, 10, 30, 20 and paints
    // columns 10 to 29.
    const win::RECT rect{x, y, x + cx, y + cy};
    FillSolidRect(&rect, color);
}

win::BOOL CDC::BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, win::DWORD dwRop) {
    // A null source suits raster operations that read none, such as PATCOPY.
    return win::BitBlt(m_hDC, x, y, nWidth, nHeight, pSrcDC ? pSrcDC->m_hDC : nullptr, xSrc, ySrc, dwRop);
}

win::BOOL CDC::StretchBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, int nSrcWidth,
                          int nSrcHeight, win::DWORD dwRop) {
    return win::StretchBlt(m_hDC, x, y, nWidth, nHeight, pSrcDC ? pSrcDC->m_hDC : nullptr, xSrc, ySrc, nSrcWidth,
                           nSrcHeight, dwRop);
}

}  // namespace mfc
