/*
 * Puts caption bars into a pop-up menu and paints them. AddHeader stores a header in m_Headers and
 * inserts a disabled owner-drawn item whose command id is the array index; MeasureItem and
 * DrawItem find the header again by that id alone. MeasureItem also keeps the caption's extent in
 * the header, and the etched drawing places its lines by it, so an item has to be measured before
 * it is drawn. GradientFill is looked up once in the constructor, and without it a gradient header
 * becomes a solid bar.
 */
#include "shared/gui/KSMenu.h"

#include "platform/gdi/Gdi.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/WinUser.h"

#include <string>

using namespace win;

namespace {

// All bits set, so the top byte is not zero and no colour made by RGB() can be mistaken for it.
constexpr COLORREF kDefaultColor = static_cast<COLORREF>(-1);
constexpr COLORREF kEtchGrey = 0xA0A0A0;

// Where the caption starts: past the room of a check mark.
int CaptionIndent() { return GetSystemMetrics(SM_CXMENUCHECK) + 8; }

// The rectangle's left edge is where the text begins, so callers move it past the indent first.
void DrawCaption(HDC dc, const KSHEADER& header, RECT& rect) {
    std::u16string text(header.text.GetString(), static_cast<std::size_t>(header.text.GetLength()));
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rect, DT_SINGLELINE | DT_VCENTER);
}

// A TRIVERTEX channel has 16 bits, so the 8-bit value goes into the high byte: a blue of 0xB9
// becomes 0xB900.
TRIVERTEX Vertex(LONG x, LONG y, COLORREF color) {
    return TRIVERTEX{x, y, static_cast<COLOR16>(GetRValue(color) << 8), static_cast<COLOR16>(GetGValue(color) << 8),
                     static_cast<COLOR16>(GetBValue(color) << 8), 0};
}

}  // namespace

// Only the weight of the stock font's description is changed, so height and face stay those of the
// stock font.
bool KSCreateBoldMenuFont(mfc::CFont& font) {
    HGDIOBJ stock = GetStockObject(ANSI_VAR_FONT);
    if (stock == nullptr) return false;
    LOGFONTW description{};
    if (GetObjectW(stock, sizeof description, &description) != static_cast<int>(sizeof description)) return false;
    description.lfWeight = FW_BOLD;
    return font.CreateFontIndirect(&description) != FALSE;
}

// A failure to make the font is not reported: m_CaptionFont then has no handle, and measuring and
// drawing both skip selecting it, so they still agree with each other.
CKSMenu::CKSMenu() {
    KSCreateBoldMenuFont(m_CaptionFont);
    m_hGradientLib = LoadLibraryW(u"msimg32.dll");
    if (m_hGradientLib != nullptr)
        m_pfnGradientFill = ProcCast<LPFNGRADIENTFILL>(GetProcAddress(m_hGradientLib, "GradientFill"));
    m_bGradientAvailable = m_pfnGradientFill != nullptr;
}

CKSMenu::~CKSMenu() {
    m_CaptionFont.DeleteObject();
    // The function pointer points into this library, so it is cleared along with the handle.
    if (m_hGradientLib != nullptr) FreeLibrary(m_hGradientLib);
    m_hGradientLib = nullptr;
    m_pfnGradientFill = nullptr;
    m_bGradientAvailable = false;
    m_Headers.RemoveAll();
}

HRESULT CKSMenu::AddHeader(KSHEADER header, LPCWSTR text, UINT position, BOOL withSeparator, COLORREF textColor,
                           COLORREF startColor, COLORREF endColor) {
    // Headers live in the pop-up that the menu resource holds; without one there is nowhere to
    // put them, and a header in the array without its item would shift every later id.
    HMENU popup = m_hMenu != nullptr ? win::GetSubMenu(m_hMenu, 0) : nullptr;
    if (popup == nullptr) return E_FAIL;

    header.text = text;
    header.startColor = startColor == kDefaultColor ? GetSysColor(COLOR_ACTIVECAPTION) : startColor;
    header.endColor = endColor == kDefaultColor ? GetSysColor(COLOR_GRADIENTACTIVECAPTION) : endColor;
    header.textColor = textColor == kDefaultColor ? GetSysColor(COLOR_CAPTIONTEXT) : textColor;
    // The header is stored before its item exists because the item needs the index as its id. Each
    // failure below takes it out again; being the last element, its removal shifts no other id.
    const INT_PTR id = m_Headers.Add(header);

    // The separator goes in first, and the header then takes the same position and pushes it down.
    // At position 0 of Connect, Exit the result is header, separator, Connect, Exit.
    if (withSeparator && !InsertMenuW(popup, position, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr)) {
        m_Headers.RemoveAt(id);
        return E_FAIL;
    }
    if (!InsertMenuW(popup, position, MF_BYPOSITION | MF_OWNERDRAW | MF_DISABLED, static_cast<UINT_PTR>(id),
                     nullptr)) {
        // The header did not get in, so the separator is still at this position.
        if (withSeparator) win::DeleteMenu(popup, position, MF_BYPOSITION);
        m_Headers.RemoveAt(id);
        return E_FAIL;
    }
    return S_OK;
}

// Works on the stored header by reference, because the width and height kept here are what
// DrawEtchedHeader reads later.
void CKSMenu::MeasureItem(mfc::LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
    KSHEADER& header = m_Headers.GetAt(static_cast<INT_PTR>(lpMeasureItemStruct->itemID));
    HDC dc = GetDC(nullptr);
    // The caption has to be measured in the font it is drawn with, or the etched lines would miss
    // its end.
    HGDIOBJ oldFont = m_CaptionFont.m_hObject != nullptr ? SelectObject(dc, m_CaptionFont.m_hObject) : nullptr;
    SIZE extent{};
    GetTextExtentPoint32W(dc, header.text.GetString(), header.text.GetLength(), &extent);
    header.width = extent.cx;
    header.height = extent.cy;
    lpMeasureItemStruct->itemWidth = static_cast<UINT>(extent.cx + 2);
    lpMeasureItemStruct->itemHeight = static_cast<UINT>(extent.cy + 2);
    if (oldFont != nullptr) SelectObject(dc, oldFont);
    ReleaseDC(nullptr, dc);
}

// Item action and state are not looked at: each request paints the whole header anew.
void CKSMenu::DrawItem(mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) {
    const KSHEADER& header = m_Headers.GetAt(static_cast<INT_PTR>(lpDrawItemStruct->itemID));
    if (header.style)
        DrawGradientHeader(lpDrawItemStruct->hDC, header, lpDrawItemStruct->rcItem);
    else
        DrawEtchedHeader(lpDrawItemStruct->hDC, header, lpDrawItemStruct->rcItem);
}

BOOL CKSMenu::GradientFill(HDC dc, TRIVERTEX* vertices, ULONG vertexCount, PVOID mesh, ULONG meshCount,
                           ULONG mode) {
    if (m_pfnGradientFill == nullptr) return FALSE;
    return m_pfnGradientFill(dc, vertices, vertexCount, mesh, meshCount, mode);
}

// The rectangle is a copy, so shrinking and indenting it here does not reach the caller's item.
void CKSMenu::DrawGradientHeader(HDC dc, const KSHEADER& header, RECT rect) {
    // The background colour is what ExtTextOutW fills with in the branch without a gradient.
    const COLORREF oldBack = SetBkColor(dc, header.startColor);
    if (m_bGradientAvailable && m_pfnGradientFill != nullptr && header.startColor != header.endColor) {
        // GradientFill already leaves out the right column and bottom row of its rectangle, so
        // with this an item from 0 to 200 is painted up to column 198. The frame and the caption
        // use the smaller rectangle too.
        rect.right -= 1;
        rect.bottom -= 1;
        TRIVERTEX vertices[2] = {Vertex(rect.left, rect.top, header.startColor),
                                 Vertex(rect.right, rect.bottom, header.endColor)};
        // Indexes into vertices: the upper left corner, then the lower right one.
        GRADIENT_RECT mesh{0, 1};
        GradientFill(dc, vertices, 2, &mesh, 1, GRADIENT_FILL_RECT_H);
    } else {
        // An opaque call without text just fills the rectangle.
        ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
    }
    if (m_bDrawEdge) DrawEdge(dc, &rect, m_nEdgeType, BF_RECT);

    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldText = SetTextColor(dc, header.textColor);
    HGDIOBJ oldFont = m_CaptionFont.m_hObject != nullptr ? SelectObject(dc, m_CaptionFont.m_hObject) : nullptr;
    rect.left += CaptionIndent();
    DrawCaption(dc, header, rect);

    // The context belongs to the sender of the draw request, so font, mode and colours are put
    // back.
    if (oldFont != nullptr) SelectObject(dc, oldFont);
    SetBkMode(dc, oldMode);
    SetBkColor(dc, oldBack);
    SetTextColor(dc, oldText);
}

void CKSMenu::DrawEtchedHeader(HDC dc, const KSHEADER& header, RECT rect) {
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldText = SetTextColor(dc, header.textColor);
    HGDIOBJ oldFont = m_CaptionFont.m_hObject != nullptr ? SelectObject(dc, m_CaptionFont.m_hObject) : nullptr;
    const int indent = CaptionIndent();
    // Kept before the rectangle is indented for the caption.
    const int itemTop = rect.top;
    const int itemRight = rect.right;
    rect.left += indent;
    DrawCaption(dc, header, rect);

    // One line before the caption and one after it, grey over white: the engraved look.
    const int y = itemTop + header.height / 2;
    // If the pen cannot be made, the upper line is drawn with the stock black pen.
    HPEN grey = CreatePen(PS_SOLID, 1, kEtchGrey);
    HGDIOBJ oldPen = SelectObject(dc, grey != nullptr ? ToGdiObj(grey) : GetStockObject(BLACK_PEN));
    // Counted from x = 0, like the left line's start at 2. With an indent of 21 and a caption 100
    // wide, the right line starts at 124.
    const int afterCaption = header.width + indent + 3;
    for (int line = 0; line < 2; ++line) {
        if (line == 1) SelectObject(dc, GetStockObject(WHITE_PEN));
        MoveToEx(dc, 2, y + line, nullptr);
        // LineTo leaves out its end point, so with an indent of 21 and an item starting at 0 the
        // last pixel drawn is 17.
        LineTo(dc, rect.left - 3, y + line);
        MoveToEx(dc, afterCaption, y + line, nullptr);
        LineTo(dc, itemRight, y + line);
    }

    // The grey pen must be out of the context before it is deleted below.
    SelectObject(dc, oldPen);
    if (oldFont != nullptr) SelectObject(dc, oldFont);
    SetBkMode(dc, oldMode);
    SetTextColor(dc, oldText);
    if (grey != nullptr) DeleteObject(ToGdiObj(grey));
}
