/*
 * Creates fonts for CFont, either from a full description or from a size in tenths of a point.
 * CreatePointFont fills a description and hands it to CreatePointFontIndirect, which scales the
 * height to the context's dots per inch and ends in CreateFontIndirect. A font already held makes
 * each of these calls answer FALSE and stays unchanged.
 */
#include "platform/mfc/gdi/Font.h"

#include "platform/mfc/gdi/DC.h"

#include <cstdint>
#include <cstdlib>

namespace mfc {

namespace {

// a * b / c rounded half away from zero, as MulDiv does.
int MulDivRounded(int a, int b, int c) {
    // The product is formed in 64 bits, since two large ints could overflow 32. c must not be
    // zero.
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    // Half the divisor takes the sign of the result, as division cuts toward zero. For 96 * 80 /
    // 720 this is 7680 + 360 = 8040, which gives 11.
    const std::int64_t half = (product < 0) != (c < 0) ? -std::abs(c / 2) : std::abs(c / 2);
    return static_cast<int>((product + half) / c);
}

}  // namespace

win::BOOL CFont::CreateFontIndirect(const win::LOGFONTW* font) {
    if (m_hObject || !font) return win::FALSE;
    return AttachNew(win::ToGdiObj(win::CreateFontIndirectW(font)));
}

win::BOOL CFont::CreateFont(int nHeight, int nWidth, int nEscapement, int nOrientation, int nWeight,
                            win::BYTE bItalic, win::BYTE bUnderline, win::BYTE cStrikeOut, win::BYTE nCharSet,
                            win::BYTE nOutPrecision, win::BYTE nClipPrecision, win::BYTE nQuality,
                            win::BYTE nPitchAndFamily, win::LPCWSTR lpszFacename) {
    if (m_hObject) return win::FALSE;
    return AttachNew(win::ToGdiObj(win::CreateFontW(nHeight, nWidth, nEscapement, nOrientation, nWeight, bItalic,
                                                    bUnderline, cStrikeOut, nCharSet, nOutPrecision, nClipPrecision,
                                                    nQuality, nPitchAndFamily, lpszFacename)));
}

win::BOOL CFont::CreatePointFont(int nPointSize, win::LPCWSTR lpszFaceName, CDC* pDC) {
    win::LOGFONTW font{};
    font.lfCharSet = win::DEFAULT_CHARSET;
    font.lfHeight = nPointSize;
    // Stops one short of the field; the zeroed struct then supplies the closing null.
    for (int i = 0; lpszFaceName && lpszFaceName[i] && i < win::LF_FACESIZE - 1; ++i)
        font.lfFaceName[i] = lpszFaceName[i];
    return CreatePointFontIndirect(&font, pDC);
}

win::BOOL CFont::CreatePointFontIndirect(const win::LOGFONTW* font, CDC* pDC) {
    if (m_hObject || !font) return win::FALSE;
    win::HDC dc = pDC ? pDC->m_hDC : win::GetDC(nullptr);
    if (!dc) return win::FALSE;
    const int perInch = win::GetDeviceCaps(dc, win::LOGPIXELSY);
    // Only the screen context fetched here is released; a caller's context stays with the caller.
    if (!pDC) win::ReleaseDC(nullptr, dc);
    // Device units are logical units here (no mapping modes), so the height needs no conversion.
    win::LOGFONTW scaled = *font;
    // A negative height asks for character height and not cell height, and the sign of the input
    // does not matter: 80 and -80 both give -11.
    scaled.lfHeight = -std::abs(MulDivRounded(perInch, font->lfHeight, 720));
    return CreateFontIndirect(&scaled);
}

}  // namespace mfc
