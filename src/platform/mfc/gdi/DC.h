// The framework's device context: owns an HDC (deleted with DeleteDC when it goes) and wraps
// the drawing and text calls. Selecting an object answers the one it replaces, as the object
// holding that handle when there is one, else as a temporary object (see GdiHandleMap).
#pragma once
#include "platform/gdi/Gdi.h"
#include "platform/mfc/gdi/Bitmap.h"
#include "platform/mfc/gdi/Brush.h"
#include "platform/mfc/gdi/Font.h"
#include "platform/mfc/app/Object.h"
#include "platform/mfc/gdi/GdiHandleMap.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/gdi/Palette.h"
#include "platform/mfc/gdi/Pen.h"
#include "platform/mfc/gdi/Rect.h"
#include "platform/mfc/gdi/Rgn.h"

namespace mfc {

// m_hDC is null while the object is empty. Attach and Detach change it together with the map entry
// that FromHandle searches, so setting it directly leaves the two out of step. The calls that only
// forward pass m_hDC on as it is and give back the system's own failure value.
class CDC : public CObject {
public:
    CDC() = default;
    // Two objects with the same handle would each delete it in their destructors, so copying is
    // shut off.
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;
    ~CDC() override;

    // Lets a CDC stand where a system call takes an HDC; ownership stays with the object.
    operator win::HDC() const { return m_hDC; }
    win::HDC GetSafeHdc() const { return m_hDC; }

    // The result may be a temporary, so it must not be kept past DeleteTempMap.
    static CDC* FromHandle(win::HDC dc);
    // The thread's temporary contexts go; the idle handler calls it.
    static void DeleteTempMap();

    // FALSE for a null handle or when this object already holds one.
    win::BOOL Attach(win::HDC dc);
    // Gives up ownership: the caller must now delete or release the handle, and the destructor has
    // nothing left to do. Null when the object was empty.
    win::HDC Detach();
    win::BOOL CreateCompatibleDC(CDC* pDC);   // null: compatible with the screen
    win::BOOL DeleteDC();
    // The level answered, zero on failure, is what RestoreDC takes to come back to this state.
    int SaveDC() { return win::SaveDC(m_hDC); }
    // A positive number names a level from SaveDC; a negative one counts back from the current
    // state, so -1 undoes the latest save.
    win::BOOL RestoreDC(int nSavedDC) { return win::RestoreDC(m_hDC, nSavedDC); }
    int GetDeviceCaps(int nIndex) const { return win::GetDeviceCaps(m_hDC, nIndex); }

    // Objects.
    CPen* SelectObject(CPen* pPen);
    CBrush* SelectObject(CBrush* pBrush);
    CFont* SelectObject(CFont* pFont);
    CBitmap* SelectObject(CBitmap* pBitmap);   // memory contexts only
    int SelectObject(CRgn* pRgn);              // the clip region's kind
    CGdiObject* SelectObject(CGdiObject* pObject);
    // Works on raw handles: no lookup takes place, so no temporary object is made.
    win::HGDIOBJ SelectObject(win::HGDIOBJ object) { return win::SelectObject(m_hDC, object); }
    CGdiObject* SelectStockObject(int nIndex);
    CPalette* SelectPalette(CPalette* pPalette, win::BOOL bForceBackground);
    // Answers how many palette entries were mapped, so zero is not a failure.
    win::UINT RealizePalette() { return win::RealizePalette(m_hDC); }

    // Colours and modes.
    win::COLORREF SetTextColor(win::COLORREF color) { return win::SetTextColor(m_hDC, color); }
    win::COLORREF GetTextColor() const { return win::GetTextColor(m_hDC); }
    // Answers the colour it replaces, which a caller can keep to undo the change FillSolidRect
    // makes.
    win::COLORREF SetBkColor(win::COLORREF color) { return win::SetBkColor(m_hDC, color); }
    win::COLORREF GetBkColor() const { return win::GetBkColor(m_hDC); }
    int SetBkMode(int nBkMode) { return win::SetBkMode(m_hDC, nBkMode); }
    int GetBkMode() const { return win::GetBkMode(m_hDC); }
    win::UINT SetTextAlign(win::UINT nFlags) { return win::SetTextAlign(m_hDC, nFlags); }
    win::UINT GetTextAlign() const { return win::GetTextAlign(m_hDC); }
    win::COLORREF SetDCBrushColor(win::COLORREF color) { return win::SetDCBrushColor(m_hDC, color); }
    win::COLORREF SetDCPenColor(win::COLORREF color) { return win::SetDCPenColor(m_hDC, color); }

    // Text.
    win::BOOL TextOut(int x, int y, win::LPCWSTR lpszString, int nCount) {
        return win::TextOutW(m_hDC, x, y, lpszString, nCount);
    }
    win::BOOL ExtTextOut(int x, int y, win::UINT nOptions, const win::RECT* lpRect, win::LPCWSTR lpszString,
                         win::UINT nCount, const win::INT* lpDxWidths) {
        return win::ExtTextOutW(m_hDC, x, y, nOptions, lpRect, lpszString, nCount, lpDxWidths);
    }
    // With DT_MODIFYSTRING the text drawn is worked on in a copy: the caller's stays as it is.
    int DrawText(win::LPCWSTR lpszString, int nCount, win::RECT* lpRect, win::UINT nFormat);
    CSize GetTextExtent(win::LPCWSTR lpszString, int nCount) const;
    // Passes the stored length, so a null character inside the string does not end the text early.
    win::BOOL TextOut(int x, int y, const CString& str) { return TextOut(x, y, str.GetString(), str.GetLength()); }
    int DrawText(const CString& str, win::RECT* lpRect, win::UINT nFormat) {
        return DrawText(str.GetString(), str.GetLength(), lpRect, nFormat);
    }
    CSize GetTextExtent(const CString& str) const { return GetTextExtent(str.GetString(), str.GetLength()); }
    win::BOOL GetTextMetrics(win::TEXTMETRICW* metrics) const { return win::GetTextMetricsW(m_hDC, metrics); }

    // Lines, shapes, pixels and frames.
    CPoint MoveTo(int x, int y);
    CPoint MoveTo(win::POINT point) { return MoveTo(point.x, point.y); }
    win::BOOL LineTo(int x, int y) { return win::LineTo(m_hDC, x, y); }
    win::BOOL LineTo(win::POINT point) { return LineTo(point.x, point.y); }
    win::BOOL Rectangle(int x1, int y1, int x2, int y2) { return win::Rectangle(m_hDC, x1, y1, x2, y2); }
    // The rectangle is read here, so it must not be null.
    win::BOOL Rectangle(const win::RECT* rect) { return Rectangle(rect->left, rect->top, rect->right, rect->bottom); }
    void FillRect(const win::RECT* rect, CBrush* pBrush) { win::FillRect(m_hDC, rect, HandleOf<win::HBRUSH>(pBrush)); }
    void FrameRect(const win::RECT* rect, CBrush* pBrush) { win::FrameRect(m_hDC, rect, HandleOf<win::HBRUSH>(pBrush)); }
    void InvertRect(const win::RECT* rect) { win::InvertRect(m_hDC, rect); }
    void DrawFocusRect(const win::RECT* rect) { win::DrawFocusRect(m_hDC, rect); }
    // The rectangle is not const because BF_ADJUST in nFlags makes the call shrink it to the area
    // inside the edge.
    win::BOOL DrawEdge(win::RECT* rect, win::UINT nEdge, win::UINT nFlags) {
        return win::DrawEdge(m_hDC, rect, nEdge, nFlags);
    }
    win::BOOL DrawFrameControl(win::RECT* rect, win::UINT nType, win::UINT nState) {
        return win::DrawFrameControl(m_hDC, rect, nType, nState);
    }
    // Fills with the colour through the background colour, which it leaves set to it.
    void FillSolidRect(const win::RECT* rect, win::COLORREF color);
    // Takes a width and a height, where Rectangle and the clip calls take a second corner.
    void FillSolidRect(int x, int y, int cx, int cy, win::COLORREF color);
    win::COLORREF SetPixel(int x, int y, win::COLORREF color) { return win::SetPixel(m_hDC, x, y, color); }
    win::COLORREF SetPixel(win::POINT point, win::COLORREF color) { return SetPixel(point.x, point.y, color); }
    // CLR_INVALID comes back for a point outside the clip region, so compare with it before using
    // the result as a colour.
    win::COLORREF GetPixel(int x, int y) const { return win::GetPixel(m_hDC, x, y); }
    win::COLORREF GetPixel(win::POINT point) const { return GetPixel(point.x, point.y); }
    // dwMode decides how mesh is read: as GRADIENT_RECT entries for the two rectangle modes, as
    // GRADIENT_TRIANGLE entries for the triangle mode.
    win::BOOL GradientFill(win::TRIVERTEX* vertices, win::ULONG nVertices, void* mesh, win::ULONG nMeshElements,
                           win::DWORD dwMode) {
        return win::GradientFill(m_hDC, vertices, nVertices, mesh, nMeshElements, dwMode);
    }
    win::BOOL BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, win::DWORD dwRop);
    win::BOOL StretchBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, int nSrcWidth,
                         int nSrcHeight, win::DWORD dwRop);

    // Clipping.
    int SelectClipRgn(CRgn* pRgn) { return win::SelectClipRgn(m_hDC, HandleOf<win::HRGN>(pRgn)); }
    // Can only narrow the clip region; SelectClipRgn with null takes the clipping away again.
    int IntersectClipRect(int x1, int y1, int x2, int y2) { return win::IntersectClipRect(m_hDC, x1, y1, x2, y2); }
    int IntersectClipRect(const win::RECT* rect) {
        return IntersectClipRect(rect->left, rect->top, rect->right, rect->bottom);
    }
    int ExcludeClipRect(int x1, int y1, int x2, int y2) { return win::ExcludeClipRect(m_hDC, x1, y1, x2, y2); }
    int ExcludeClipRect(const win::RECT* rect) { return ExcludeClipRect(rect->left, rect->top, rect->right, rect->bottom); }

    win::HDC m_hDC = nullptr;

private:
    // A null object becomes a null handle, so SelectClipRgn(nullptr) reaches the system as a
    // request for no clip region. The cast is needed because m_hObject has one general type for
    // the different kinds.
    template <class H>
    static H HandleOf(const CGdiObject* object) {
        return object ? reinterpret_cast<H>(object->m_hObject) : nullptr;
    }
    using Map = GdiHandleMap<win::HDC, CDC>;
    static Map& Contexts();
};

}  // namespace mfc
