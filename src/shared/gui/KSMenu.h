// A menu with title bars ("headers") between its items: disabled owner-drawn items showing a
// caption on a horizontal gradient or as an etched title between engraved lines.
#pragma once
#include "platform/gdi/WinGdi.h"
#include "platform/mfc/collections/Array.h"
#include "platform/mfc/gdi/Font.h"
#include "platform/mfc/app/Menu.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/rt/WinError.h"

// One header, copied by value into the menu.
struct KSHEADER {
    mfc::CString text;
    win::COLORREF endColor = 0;     // right-hand end of the gradient
    win::COLORREF startColor = 0;   // left-hand end, and the background without a gradient
    win::COLORREF textColor = 0;
    win::INT width = 0;             // the caption's extent, set when the item is measured
    win::INT height = 0;
    bool style = false;             // true: gradient header, false: etched header
};

// msimg32's GradientFill, bound at run time.
using LPFNGRADIENTFILL = win::BOOL (*)(win::HDC, win::TRIVERTEX*, win::ULONG, win::PVOID, win::ULONG, win::ULONG);

// The bold variant of the stock ANSI_VAR_FONT, into a font object without a handle; false when
// the stock font or its description is not there.
bool KSCreateBoldMenuFont(mfc::CFont& font);

class CKSMenu : public mfc::CMenu {
public:
    CKSMenu();
    ~CKSMenu() override;

    // Adds the header and inserts its item by position into the menu's first sub-menu, with a
    // separator below it when asked; a colour of -1 takes the system's caption colour. The
    // header's index is its command id. E_FAIL, and nothing added, without a first sub-menu
    // or when the item cannot be inserted.
    win::HRESULT AddHeader(KSHEADER header, win::LPCWSTR text, win::UINT position, win::BOOL withSeparator,
                           win::COLORREF textColor, win::COLORREF startColor, win::COLORREF endColor);

    // The owner hands on its WM_MEASUREITEM and WM_DRAWITEM for the headers. An item id that is
    // no header's index throws CInvalidArgException (the header array's bounds check).
    void DrawItem(mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) override;
    void MeasureItem(mfc::LPMEASUREITEMSTRUCT lpMeasureItemStruct) override;

    // Calls the loaded GradientFill; FALSE when there is none.
    win::BOOL GradientFill(win::HDC dc, win::TRIVERTEX* vertices, win::ULONG vertexCount, win::PVOID mesh,
                           win::ULONG meshCount, win::ULONG mode);

    // Public: the tray icon empties the headers whenever it takes a freshly loaded menu, so
    // that their ids start again at 0.
    mfc::CArray<KSHEADER> m_Headers;
    mfc::CFont m_CaptionFont;                      // no handle: the context's current font is used
    LPFNGRADIENTFILL m_pfnGradientFill = nullptr;
    win::HMODULE m_hGradientLib = nullptr;
    bool m_bDrawEdge = false;                      // true frames every gradient header
    win::UINT m_nEdgeType = win::BDR_SUNKENINNER;
    bool m_bGradientAvailable = false;

private:
    void DrawGradientHeader(win::HDC dc, const KSHEADER& header, win::RECT rect);
    void DrawEtchedHeader(win::HDC dc, const KSHEADER& header, win::RECT rect);
};
