/*
 * Drives a small window through a slide out, a stay and a slide back. Popup picks the screen edge,
 * works out the start position and timer periods, and starts the first timer; OnTimer then moves
 * the window a step per tick and hands over from one timer to the next until Dismiss hides it.
 * m_nAnimStatus is what a new Popup and Dismiss go by, while the current position is shared by the
 * ticks and MoveToCurrent. A bitmap must be loaded before Popup, since its size gives both the
 * window's size and the number of steps. Painting is split: OnEraseBkgnd copies the bitmap,
 * OnPaint puts the text over it.
 */
#include "shared/gui/KSTaskbarNotifier.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/gdi/ClientDC.h"
#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/gdi/PaintDC.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

#include <vector>

using mfc::CWnd;

namespace {

// The window must not take the focus from the program in use. None of these flags shows or hides
// it, so a move leaves its visibility as it was.
constexpr win::UINT kMoveFlags = win::SWP_NOZORDER | win::SWP_NOACTIVATE | win::SWP_NOOWNERZORDER;

// Tells whether the slide runs along x, and so whether the bitmap's width or its height is the
// distance to cover.
bool Sideways(int edge) { return edge == CKSTaskbarNotifier::EdgeLeft || edge == CKSTaskbarNotifier::EdgeRight; }

}  // namespace

IMPLEMENT_DYNAMIC(CKSTaskbarNotifier, CWnd)

BEGIN_MESSAGE_MAP(CKSTaskbarNotifier, CWnd)
    ON_WM_CREATE()
    ON_WM_SETCURSOR()
    ON_WM_MOUSEMOVE()
    ON_WM_MOUSEHOVER()
    ON_WM_MOUSELEAVE()
    ON_WM_LBUTTONUP()
    ON_WM_ERASEBKGND()
    ON_WM_PAINT()
    ON_WM_TIMER()
END_MESSAGE_MAP()

CKSTaskbarNotifier::CKSTaskbarNotifier() : m_nIncrement(2) {}

// The window is destroyed here because the object is still a CKSTaskbarNotifier: once the base
// destructor runs, virtual calls no longer reach this class and its members are gone.
CKSTaskbarNotifier::~CKSTaskbarNotifier() {
    m_strCaption.Empty();
    m_biBackground.DeleteObject();
    m_myNormalFont.DeleteObject();
    m_myHoverFont.DeleteObject();
    if (m_hWnd) DestroyWindow();
}

// The window starts at size 0 by 0; the first tick gives it the bitmap's size through
// MoveToCurrent. The parent pointer is kept without owning it and OnLButtonUp reads it, so the
// parent object has to live as long as clicks can come.
win::BOOL CKSTaskbarNotifier::Create(CWnd* pParentWnd) {
    m_pWndParent = pParentWnd;
    win::LPCWSTR windowClass = mfc::AfxRegisterWndClass(0, win::LoadCursorW(nullptr, win::IDC_ARROW),
                                                        win::GetSysColorBrush(win::COLOR_WINDOW), nullptr);
    return CreateEx(0, windowClass, nullptr, win::WS_POPUP, 0, 0, 0, 0, CWnd::SafeHwnd(pParentWnd), nullptr);
}

int CKSTaskbarNotifier::OnCreate(mfc::LPCREATESTRUCT lpCreateStruct) {
    // A result of -1 makes the creation of the window fail, so the base class's refusal is passed
    // on.
    if (CWnd::OnCreate(lpCreateStruct) == -1) return -1;
    m_hCursor = win::LoadCursorW(nullptr, win::IDC_HAND);
    return 0;
}

int CKSTaskbarNotifier::SetBackgroundBitmap(win::UINT nBitmapID, int red, int green, int blue) {
    // LoadBitmap needs an object that holds no handle, so the old bitmap goes first. When the load
    // then fails, the stored width and height still describe the old picture, which is why Popup
    // tests the handle as well as the size.
    m_biBackground.DeleteObject();
    if (!m_biBackground.LoadBitmap(nBitmapID)) return 0;
    TakeBitmap(red, green, blue);
    return 1;
}

int CKSTaskbarNotifier::SetBackgroundBitmap(win::LPCWSTR lpszFileName, int red, int green, int blue) {
    // Loaded into a local handle first, so that a failure returns before the current bitmap is
    // touched. The two zeros with LR_LOADFROMFILE keep the size the file has.
    auto loaded = static_cast<win::HBITMAP>(
        win::LoadImageW(nullptr, lpszFileName, win::IMAGE_BITMAP, 0, 0, win::LR_LOADFROMFILE));
    if (!loaded) return 0;
    m_biBackground.DeleteObject();
    // From here m_biBackground owns the handle and frees it with its next DeleteObject.
    m_biBackground.Attach(win::ToGdiObj(loaded));
    TakeBitmap(red, green, blue);
    return 1;
}

// Each new bitmap sets the text area back to the whole picture, so a SetTextArea call has to
// follow the load to have an effect. With any component at -1 the region is not touched, and a
// shape set for an earlier bitmap stays on the window.
void CKSTaskbarNotifier::TakeBitmap(int red, int green, int blue) {
    win::BITMAP shape{};
    m_biBackground.GetBitmap(&shape);
    m_nBitmapWidth = shape.bmWidth;
    m_nBitmapHeight = shape.bmHeight;
    m_rcText = win::RECT{0, 0, shape.bmWidth, shape.bmHeight};
    if (red != -1 && green != -1 && blue != -1) CreateRegionFromBitmap(m_biBackground, red, green, blue);
}

// Derives both fonts from one probe: CreatePointFont turns the size in tenths of a point into a
// font height, GetLogFont reads the description back, and two variants are created from it. If the
// probe fails both fonts stay empty and OnPaint draws with the font the device context already
// has.
void CKSTaskbarNotifier::SetFonts(win::LPCWSTR lpszFont, int nSize, int nNormalStyle, int nHoverStyle) {
    m_myNormalFont.DeleteObject();
    m_myHoverFont.DeleteObject();
    if (!m_myNormalFont.CreatePointFont(nSize, lpszFont)) return;
    win::LOGFONTW font{};
    m_myNormalFont.GetLogFont(&font);
    m_myNormalFont.DeleteObject();
    // Works on a copy, so the bits of one style don't leak into the other. Style 3, for example,
    // is bold and italic: weight 700, italic 1, underline 0.
    auto styled = [&font](int style) {
        win::LOGFONTW out = font;
        out.lfWeight = (style & StyleBold) ? 700 : 400;
        out.lfItalic = (style & StyleItalic) ? 1 : 0;
        out.lfUnderline = (style & StyleUnderline) ? 1 : 0;
        return out;
    };
    const win::LOGFONTW normal = styled(nNormalStyle), hover = styled(nHoverStyle);
    m_myNormalFont.CreateFontIndirect(&normal);
    m_myHoverFont.CreateFontIndirect(&hover);
}

void CKSTaskbarNotifier::SetTextColors(win::COLORREF crNormalTextColor, win::COLORREF crHoverTextColor) {
    m_crNormalTextColor = crNormalTextColor;
    m_crHoverTextColor = crHoverTextColor;
    Redraw();
}

void CKSTaskbarNotifier::SetTextArea(const win::RECT& rect) { m_rcText = rect; }

void CKSTaskbarNotifier::Redraw() {
    // Without a window an invalidation would reach every window of the desktop.
    if (!m_hWnd) return;
    // Erasing is asked for because OnPaint draws only the letters; without it the old text would
    // stay visible under the new. UpdateWindow then paints at once instead of when the message
    // queue gets round to it.
    Invalidate(win::TRUE);
    UpdateWindow();
}

// Finds the taskbar by comparing the work area with the whole primary screen: the side that is
// missing is where it sits.
void CKSTaskbarNotifier::ChooseEdge() {
    win::RECT work{};
    win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &work, 0);
    const auto screenWidth = static_cast<unsigned>(win::GetSystemMetrics(win::SM_CXSCREEN));
    const auto screenHeight = static_cast<unsigned>(win::GetSystemMetrics(win::SM_CYSCREEN));
    const auto workWidth = static_cast<unsigned>(work.right - work.left);
    const auto workHeight = static_cast<unsigned>(work.bottom - work.top);
    // On a 1920 by 1080 screen a work area of 0,0 to 1840,1080 is narrower and starts at 0, so the
    // right edge is chosen; 80,0 to 1920,1080 gives the left. A work area from 0,40 is only
    // shorter and its top is not 0, which gives the top. An area as large as the screen falls
    // through to the bottom.
    if (workWidth < screenWidth)
        m_nTaskbarPlacement = work.left == 0 ? EdgeRight : EdgeLeft;
    else if (workHeight < screenHeight && work.top != 0)
        m_nTaskbarPlacement = EdgeTop;
    else
        m_nTaskbarPlacement = EdgeBottom;
}

// Text, times and edge are stored in any state; what happens next depends on how far the animation
// is. Hidden starts a new slide, appearing only repaints, shown starts the stay again, and
// disappearing jumps back to the shown place. The two timer periods are worked out only when
// starting from hidden, so a later call keeps the pace of the slide under way.
void CKSTaskbarNotifier::Popup(win::LPCWSTR lpszText, win::DWORD dwTimeToShow, win::DWORD dwTimeToStay,
                               win::DWORD dwTimeToHide) {
    m_strCaption = lpszText;
    m_dwTimeToShow = dwTimeToShow;
    m_dwTimeToStay = dwTimeToStay;
    m_dwTimeToHide = dwTimeToHide;
    ChooseEdge();

    win::RECT work{};
    win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &work, 0);
    const int width = m_nBitmapWidth, height = m_nBitmapHeight;
    switch (m_nAnimStatus) {
    case StateHidden: {
        // Too small a bitmap (or none) has no step to slide by: nothing to show.
        const int extent = Sideways(m_nTaskbarPlacement) ? width : height;
        // One event is one step of m_nIncrement pixels. A picture 100 high with a step of 2 gives
        // 50 events, so 500 ms to show makes a tick every 10 ms. The test for 0 below also guards
        // the two divisions.
        const auto events = static_cast<win::DWORD>(extent > 0 ? extent / m_nIncrement : 0);
        if (events == 0 || !m_biBackground.GetSafeHandle() || !m_hWnd) return;
        ShowWindow(win::SW_SHOW);
        m_dwShowEvents = m_dwTimeToShow / events;
        m_dwHideEvents = m_dwTimeToHide / events;
        // The start lies just outside the work area on the chosen edge, and the other coordinate
        // lines the window up with a corner of that area. For a 200 by 100 picture and a work area
        // ending at 1920,1040, the bottom edge starts at 1720,1040.
        switch (m_nTaskbarPlacement) {
        case EdgeRight:
            m_nStartPosX = work.right;
            m_nStartPosY = work.bottom - height;
            break;
        case EdgeLeft:
            m_nStartPosX = work.left - width;
            m_nStartPosY = work.bottom - height;
            break;
        case EdgeTop:
            m_nStartPosX = work.right - width;
            m_nStartPosY = work.top - height;
            break;
        default:
            m_nStartPosX = work.right - width;
            m_nStartPosY = work.bottom;
            break;
        }
        m_nCurrentPosX = m_nStartPosX;
        m_nCurrentPosY = m_nStartPosY;
        SetTimer(TimerAppearing, m_dwShowEvents, nullptr);
        break;
    }
    case StateAppearing:
        Redraw();
        break;
    case StateShown:
        Redraw();
        // Setting the timer anew makes the stay count from this call, with the new time.
        KillTimer(TimerStay);
        SetTimer(TimerStay, m_dwTimeToStay, nullptr);
        break;
    case StateDisappearing:
        KillTimer(TimerDisappearing);
        SetTimer(TimerStay, m_dwTimeToStay, nullptr);
        // The ticks change one coordinate only, so only that one is put back to where the slide
        // out ends.
        switch (m_nTaskbarPlacement) {
        case EdgeRight: m_nCurrentPosX = work.right - width; break;
        case EdgeLeft: m_nCurrentPosX = work.left; break;
        case EdgeTop: m_nCurrentPosY = work.top; break;
        default: m_nCurrentPosY = work.bottom - height; break;
        }
        MoveToCurrent();
        Redraw();
        break;
    default:
        break;
    }
}

// Sets the size along with the position, so it also undoes the 0 by 0 size that Create and Dismiss
// leave.
void CKSTaskbarNotifier::MoveToCurrent() {
    SetWindowPos(nullptr, m_nCurrentPosX, m_nCurrentPosY, m_nBitmapWidth, m_nBitmapHeight, kMoveFlags);
}

void CKSTaskbarNotifier::Dismiss() {
    switch (m_nAnimStatus) {
    case StateAppearing: KillTimer(TimerAppearing); break;
    case StateShown: KillTimer(TimerStay); break;
    case StateDisappearing: KillTimer(TimerDisappearing); break;
    default: break;
    }
    MoveWindow(0, 0, 0, 0, win::TRUE);
    ShowWindow(win::SW_HIDE);
    // Back in this state, the next Popup starts a slide from the edge again.
    m_nAnimStatus = StateHidden;
}

// Each slide timer first tests whether the end is reached and moves only if it is not. The change
// to the next phase therefore takes one tick more than the steps: with a start at 1040, a height
// of 100 and a step of 2, fifty ticks lead to 940 and the fifty-first starts the stay.
void CKSTaskbarNotifier::OnTimer(win::UINT_PTR nIDEvent) {
    const int width = m_nBitmapWidth, height = m_nBitmapHeight, step = m_nIncrement;
    switch (nIDEvent) {
    case TimerAppearing: {
        m_nAnimStatus = StateAppearing;
        bool shown = false;
        switch (m_nTaskbarPlacement) {
        case EdgeRight:
            if (m_nCurrentPosX > m_nStartPosX - width) m_nCurrentPosX -= step;
            else shown = true;
            break;
        case EdgeLeft:
            if (m_nCurrentPosX - m_nStartPosX < width) m_nCurrentPosX += step;
            else shown = true;
            break;
        case EdgeTop:
            if (m_nCurrentPosY - m_nStartPosY < height) m_nCurrentPosY += step;
            else shown = true;
            break;
        default:
            if (m_nCurrentPosY > m_nStartPosY - height) m_nCurrentPosY -= step;
            else shown = true;
            break;
        }
        if (shown) {
            KillTimer(TimerAppearing);
            SetTimer(TimerStay, m_dwTimeToStay, nullptr);
            m_nAnimStatus = StateShown;
        }
        MoveToCurrent();
        break;
    }
    case TimerStay:
        // A window timer repeats until it is killed, and the stay should end just once.
        KillTimer(TimerStay);
        SetTimer(TimerDisappearing, m_dwHideEvents, nullptr);
        break;
    case TimerDisappearing: {
        m_nAnimStatus = StateDisappearing;
        bool back = false;
        switch (m_nTaskbarPlacement) {
        case EdgeRight:
            if (m_nCurrentPosX < m_nStartPosX) m_nCurrentPosX += step;
            else back = true;
            break;
        case EdgeLeft:
            if (m_nCurrentPosX > m_nStartPosX) m_nCurrentPosX -= step;
            else back = true;
            break;
        case EdgeTop:
            if (m_nCurrentPosY > m_nStartPosY) m_nCurrentPosY -= step;
            else back = true;
            break;
        default:
            if (m_nCurrentPosY < m_nStartPosY) m_nCurrentPosY += step;
            else back = true;
            break;
        }
        if (back) {
            KillTimer(TimerDisappearing);
            Dismiss();
        }
        // After Dismiss this gives the hidden window its size back at the start position; it stays
        // hidden, as the move flags don't show it.
        MoveToCurrent();
        break;
    }
    default:
        CWnd::OnTimer(nIDEvent);
        break;
    }
}

std::unique_ptr<win::BYTE[]> CKSTaskbarNotifier::ReadBitmapPixels(win::HBITMAP hBitmap, win::WORD* pWidth,
                                                                  win::WORD* pHeight) {
    win::BITMAP shape{};
    if (!hBitmap || !win::GetObjectW(win::ToGdiObj(hBitmap), sizeof shape, &shape)) return nullptr;
    // Rows of a multiple of 4 pixels need no padding at 24 bits; the sizes are reported in 16 bits.
    const long width = shape.bmWidth / 4 * 4, height = shape.bmHeight;
    // A bitmap less than four pixels wide has been rounded down to 0 and ends here, as does one
    // whose size would not fit the WORD results.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return nullptr;

    win::BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;   // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = win::BI_RGB;
    // The buffer has no room for padding. It matches what GetDIBits writes because a width that is
    // a multiple of 4 makes each row a multiple of 12 bytes, and so already aligned to 4.
    auto pixels = std::make_unique<win::BYTE[]>(static_cast<size_t>(width) * 3 * static_cast<size_t>(height));

    win::HDC screen = win::GetWindowDC(nullptr);
    if (!screen) return nullptr;
    const int lines = win::GetDIBits(screen, hBitmap, 0, static_cast<win::UINT>(height), pixels.get(), &info,
                                     win::DIB_RGB_COLORS);
    // Released before the line count is looked at, so that a failed read gives the device context
    // back too.
    win::ReleaseDC(nullptr, screen);
    if (lines != height) return nullptr;
    *pWidth = static_cast<win::WORD>(width);
    *pHeight = static_cast<win::WORD>(height);
    return pixels;
}

// Starts with a rectangle of the whole picture and takes the transparent runs out of it. The
// components are compared with the bytes in blue, green, red order, and an exact match is needed.
win::HRGN CKSTaskbarNotifier::CreateRegionFromBitmap(win::HBITMAP hBitmap, int red, int green, int blue) {
    win::WORD width = 0, height = 0;
    auto pixels = ReadBitmapPixels(hBitmap, &width, &height);
    win::HRGN region = pixels ? win::CreateRectRgn(0, 0, width, height) : nullptr;
    if (!region) {
        // A null region takes away any earlier shape, so the window doesn't keep the outline of
        // another picture.
        if (m_hWnd) win::SetWindowRgn(m_hWnd, nullptr, win::TRUE);
        m_hBitmapRegion = nullptr;
        return nullptr;
    }
    // Each run of transparent pixels in a row goes at once: the same region as pixel by pixel.
    auto transparent = [&](const win::BYTE* p) { return p[0] == blue && p[1] == green && p[2] == red; };
    for (int y = 0; y < height; ++y) {
        const win::BYTE* row = pixels.get() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width;) {
            if (!transparent(row + x * 3)) {
                ++x;
                continue;
            }
            int end = x + 1;
            while (end < width && transparent(row + end * 3)) ++end;
            // Right and bottom are exclusive. Ten transparent pixels from x = 0 in row 5 give the
            // rectangle 0,5 to 10,6, and the scan goes on at 10.
            win::HRGN run = win::CreateRectRgn(x, y, end, y + 1);
            // XOR removes the run because its pixels are still in the region: runs don't overlap
            // and lie inside the starting rectangle.
            win::CombineRgn(region, region, run, win::RGN_XOR);
            // CombineRgn has copied the result into the region, so the run must be freed here or a
            // GDI handle would be lost for each one.
            win::DeleteObject(win::ToGdiObj(run));
            x = end;
        }
    }
    // The window owns the region once it has it; one no window took would be lost.
    if (!m_hWnd || !win::SetWindowRgn(m_hWnd, region, win::TRUE)) {
        win::DeleteObject(win::ToGdiObj(region));
        region = nullptr;
    }
    m_hBitmapRegion = region;
    return region;
}

win::BOOL CKSTaskbarNotifier::OnSetCursor(CWnd* pWnd, win::UINT nHitTest, win::UINT message) {
    if (nHitTest == win::HTCLIENT) {
        win::SetCursor(m_hCursor);
        // TRUE ends the handling; passing the message on would let the window class's arrow
        // replace the hand.
        return win::TRUE;
    }
    return CWnd::OnSetCursor(pWnd, nHitTest, message);
}

// Tracking is used up once it has reported, so each move asks for it again. The hover time of 1 ms
// makes the hover come almost as soon as the mouse rests.
void CKSTaskbarNotifier::OnMouseMove(win::UINT, mfc::CPoint) {
    win::TRACKMOUSEEVENT track{};
    track.cbSize = sizeof track;
    track.dwFlags = win::TME_HOVER | win::TME_LEAVE;
    track.hwndTrack = m_hWnd;
    track.dwHoverTime = 1;
    win::TrackMouseEvent(&track);
    Default();
}

void CKSTaskbarNotifier::OnMouseHover(win::UINT, mfc::CPoint) {
    // Hover messages come again after later moves; the flag keeps each of them from causing
    // another repaint.
    if (!m_bMouseIsOver) {
        m_bMouseIsOver = win::TRUE;
        Redraw();
    }
}

void CKSTaskbarNotifier::OnMouseLeave() {
    if (m_bMouseIsOver) {
        m_bMouseIsOver = win::FALSE;
        Redraw();
    }
}

void CKSTaskbarNotifier::OnLButtonUp(win::UINT, mfc::CPoint) {
    // Posting returns without waiting for the parent, and the animation is not touched: a click
    // alone doesn't hide the window.
    if (m_pWndParent && m_pWndParent->m_hWnd) ::win::PostMessageW(m_pWndParent->m_hWnd, KS_NOTIFIER_CLICKED, 0, 0);
}

win::BOOL CKSTaskbarNotifier::OnEraseBkgnd(mfc::CDC* pDC) {
    if (!m_biBackground.GetSafeHandle()) return static_cast<win::BOOL>(Default());
    mfc::CDC memory;
    if (!memory.CreateCompatibleDC(pDC)) return static_cast<win::BOOL>(Default());
    mfc::CBitmap* old = memory.SelectObject(&m_biBackground);
    pDC->BitBlt(0, 0, m_nBitmapWidth, m_nBitmapHeight, &memory, 0, 0, win::SRCCOPY);
    // The bitmap has to be out of the memory context before that is destroyed, and a bitmap can be
    // selected into only one context at a time.
    memory.SelectObject(old);
    return win::TRUE;
}

void CKSTaskbarNotifier::OnPaint() {
    mfc::CPaintDC dc(this);
    mfc::CFont& font = m_bMouseIsOver ? m_myHoverFont : m_myNormalFont;
    dc.SetTextColor(m_bMouseIsOver ? m_crHoverTextColor : m_crNormalTextColor);
    // Without a font from SetFonts nothing is selected, and old stays null so that nothing is put
    // back below.
    mfc::CFont* old = font.GetSafeHandle() ? dc.SelectObject(&font) : nullptr;
    // Leaves the bitmap visible between the letters instead of filling their background.
    dc.SetBkMode(win::TRANSPARENT);
    win::RECT area = m_rcText;
    dc.DrawText(m_strCaption, &area, win::DT_CENTER | win::DT_VCENTER | win::DT_WORDBREAK | win::DT_END_ELLIPSIS);
    if (old) dc.SelectObject(old);
}
