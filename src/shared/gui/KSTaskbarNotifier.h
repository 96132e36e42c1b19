// A borderless pop-up that slides out from the taskbar's side of the screen, shows a text over a
// background bitmap (optionally cut to a shape), stays a while and slides back. While the mouse
// is over it the text takes the hover colour and font and the cursor is a hand; a click is
// posted to the parent as KS_NOTIFIER_CLICKED.
#pragma once
#include "platform/mfc/gdi/Bitmap.h"
#include "platform/mfc/gdi/Font.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/gdi/Point.h"
#include "platform/mfc/app/Wnd.h"

#include <memory>

// Posted to the parent, both parameters 0, when the notifier is clicked.
constexpr win::UINT KS_NOTIFIER_CLICKED = win::WM_USER + 123;

class CKSTaskbarNotifier : public mfc::CWnd {
    DECLARE_DYNAMIC(CKSTaskbarNotifier)
public:
    // Where the window slides from.
    enum Edge { EdgeTop = 1, EdgeLeft = 2, EdgeRight = 3, EdgeBottom = 4 };
    enum State { StateHidden = 0, StateAppearing = 1, StateShown = 2, StateDisappearing = 3 };
    // Font style bits of SetFonts.
    enum FontStyle { StyleBold = 1, StyleItalic = 2, StyleUnderline = 4 };
    // The window's timers.
    enum Timer { TimerAppearing = 1, TimerStay = 2, TimerDisappearing = 3 };

    CKSTaskbarNotifier();
    ~CKSTaskbarNotifier() override;

    // A hidden WS_POPUP window owned by the parent's window, which receives the click message.
    win::BOOL Create(mfc::CWnd* pParentWnd);

    // Loads the background (a bitmap resource of the program, or a BMP file) and, when no
    // component is -1, cuts the window to the pixels not of that colour. 0 when the bitmap
    // cannot be loaded: the file form keeps the previous bitmap, the resource form has already
    // let it go.
    int SetBackgroundBitmap(win::UINT nBitmapID, int red, int green, int blue);
    int SetBackgroundBitmap(win::LPCWSTR lpszFileName, int red, int green, int blue);
    // Size in tenths of a point; styles are FontStyle bits.
    void SetFonts(win::LPCWSTR lpszFont, int nSize, int nNormalStyle, int nHoverStyle);
    void SetTextColors(win::COLORREF crNormalTextColor, win::COLORREF crHoverTextColor);
    // Where the text is drawn, in window coordinates.
    void SetTextArea(const win::RECT& rect);
    // Times in milliseconds. Without a bitmap of at least one step in the sliding direction
    // only the text and times are kept.
    void Popup(win::LPCWSTR lpszText, win::DWORD dwTimeToShow, win::DWORD dwTimeToStay, win::DWORD dwTimeToHide);
    // Hides the window at once and stops the slide.
    void Dismiss();

    // The window's region for the pixels of the bitmap not of the colour, given to the window;
    // null (and the window made rectangular) when the pixels cannot be read.
    win::HRGN CreateRegionFromBitmap(win::HBITMAP hBitmap, int red, int green, int blue);
    // The bitmap as 24-bit top-down rows without padding: the width rounded down to a multiple
    // of 4, the height as it is. Null when the pixels cannot be read.
    static std::unique_ptr<win::BYTE[]> ReadBitmapPixels(win::HBITMAP hBitmap, win::WORD* pWidth,
                                                         win::WORD* pHeight);

protected:
    afx_msg int OnCreate(mfc::LPCREATESTRUCT lpCreateStruct);
    afx_msg win::BOOL OnSetCursor(mfc::CWnd* pWnd, win::UINT nHitTest, win::UINT message);
    afx_msg void OnMouseMove(win::UINT nFlags, mfc::CPoint point);
    afx_msg void OnMouseHover(win::UINT nFlags, mfc::CPoint point);
    afx_msg void OnMouseLeave();
    afx_msg void OnLButtonUp(win::UINT nFlags, mfc::CPoint point);
    afx_msg win::BOOL OnEraseBkgnd(mfc::CDC* pDC);
    afx_msg void OnPaint();
    afx_msg void OnTimer(win::UINT_PTR nIDEvent);

    DECLARE_MESSAGE_MAP()

private:
    void ChooseEdge();
    void Redraw();
    void MoveToCurrent();
    // After a new bitmap: its size, the text area, and the shape for the colour.
    void TakeBitmap(int red, int green, int blue);

    mfc::CWnd* m_pWndParent = nullptr;
    mfc::CFont m_myNormalFont;
    mfc::CFont m_myHoverFont;
    win::COLORREF m_crNormalTextColor = win::RGB(133, 146, 181);
    win::COLORREF m_crHoverTextColor = win::RGB(10, 36, 106);
    win::HCURSOR m_hCursor = nullptr;
    mfc::CBitmap m_biBackground;
    win::HRGN m_hBitmapRegion = nullptr;   // owned by the window once given to it
    win::RECT m_rcText{};
    int m_nBitmapWidth = 0;
    int m_nBitmapHeight = 0;
    mfc::CString m_strCaption;
    win::BOOL m_bMouseIsOver = win::FALSE;
    int m_nAnimStatus = StateHidden;
    win::DWORD m_dwTimeToShow = 0;
    win::DWORD m_dwTimeToStay = 0;
    win::DWORD m_dwTimeToHide = 0;
    win::DWORD m_dwShowEvents = 0;
    win::DWORD m_dwHideEvents = 0;
    int m_nStartPosX = 0;
    int m_nStartPosY = 0;
    int m_nCurrentPosX = 0;
    int m_nCurrentPosY = 0;
    int m_nTaskbarPlacement = 0;
    int m_nIncrement;
};
