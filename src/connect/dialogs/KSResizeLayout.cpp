/*
 * Keeps child windows in place while a dialog changes size, gives the dialog a sizing grip and
 * reports its tracking limits. AddAnchor turns a child's present rectangle into pixel margins from
 * two percentage points of the client area, and ArrangeLayout adds the same margins to those
 * points in the new area, so a child must have its intended place before it is anchored. Layout
 * and grip reach the dialog through GetResizableWnd and do not watch its size: the dialog has to
 * call ArrangeLayout and UpdateSizeGrip when it changes.
 */
#include "connect/dialogs/KSResizeLayout.h"

#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <cwctype>
#include <string>

using namespace win;

namespace {

constexpr DWORD WS_EX_LAYOUTRTL = 0x00400000;
constexpr DWORD TBSTYLE_TRANSPARENT = 0x8000;
constexpr DWORD kGroupBox = 7;
// The window property in which CreateSizeGrip keeps the grip's former window procedure for
// GripProc to call.
constexpr const WCHAR* kGripProperty = u"KSGripProc";

// The buffer starts zeroed, so a failed call yields an empty name, which matches no class.
std::u16string ClassOf(HWND window) {
    WCHAR name[261] = {};
    GetClassNameW(window, name, 261);
    return name;
}

// Ignores case, as Windows does for class names. Both ends are given to std::equal, so lengths
// must agree too: "button" matches "Button", "ButtonEx" does not.
bool IsClass(const std::u16string& name, const char16_t* wanted) {
    return std::equal(name.begin(), name.end(), wanted, wanted + std::char_traits<char16_t>::length(wanted),
                      [](char16_t a, char16_t b) { return std::towlower(a) == std::towlower(b); });
}

DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)); }

// The child's window rectangle in the parent's client coordinates.
RECT ChildRect(HWND child, HWND parent) {
    RECT rect{};
    GetWindowRect(child, &rect);
    // Maps the rectangle as two points; the null source window stands for screen coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

}  // namespace

// ---- layout

void CKSResizeLayout::AddAnchor(UINT childId, KSANCHOR topLeft, KSANCHOR bottomRight) {
    // An id without a control gives a null handle, which the other overload ignores.
    AddAnchor(GetDlgItem(GetResizableWnd()->GetSafeHwnd(), static_cast<int>(childId)), topLeft, bottomRight);
}

void CKSResizeLayout::AddAnchor(HWND child, KSANCHOR topLeft, KSANCHOR bottomRight) {
    if (!child) return;
    const std::u16string name = ClassOf(child);
    const DWORD style = StyleOf(child);
    // Keeps a group box from painting over the sibling controls that lie inside it.
    if (IsClass(name, u"Button") && (style & BS_TYPEMASK) == kGroupBox)
        SetWindowLongW(child, GWL_STYLE, static_cast<LONG>(style | WS_CLIPSIBLINGS));

    CKSLayoutInfo info;
    info.hWnd = child;
    info.listBox = IsClass(name, u"ListBox");
    // Asked once, here; a later change of the child's style does not alter the entry.
    info.refresh = NeedsRefresh(child);

    RECT client{};
    GetTotalClientRect(&client);
    const RECT rect = ChildRect(child, GetResizableWnd()->GetSafeHwnd());
    // Must come before the margins are computed, or the -1 of ANCHOR_NONE would be taken as a
    // percentage.
    if (bottomRight == ANCHOR_NONE) bottomRight = topLeft;
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    info.topLeft = topLeft;
    info.bottomRight = bottomRight;
    // In a 300 wide area a child from 220 to 290 anchored top right gets the margins -80 and -10;
    // at 400 wide it lies from 320 to 390. ArrangeLayout has to use the same truncating division,
    // or children would shift by a pixel at an unchanged size.
    info.topLeftMargin = {rect.left - width * topLeft.cx / 100, rect.top - height * topLeft.cy / 100};
    info.bottomRightMargin = {rect.right - width * bottomRight.cx / 100, rect.bottom - height * bottomRight.cy / 100};
    m_layout.push_back(info);
}

void CKSResizeLayout::ArrangeLayout() {
    RECT client{};
    GetTotalClientRect(&client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    const HWND parent = GetResizableWnd()->GetSafeHwnd();
    HDWP batch = BeginDeferWindowPos(static_cast<int>(m_layout.size()));
    for (CKSLayoutInfo& entry : m_layout) {
        // An entry with a callback id is offered to the dialog first, which may change it; on
        // false it is skipped for this pass.
        if (entry.callbackId != 0 && !ArrangeLayoutCallback(entry)) continue;
        const RECT now = ChildRect(entry.hWnd, parent);
        const RECT next{width * entry.topLeft.cx / 100 + entry.topLeftMargin.cx,
                        height * entry.topLeft.cy / 100 + entry.topLeftMargin.cy,
                        width * entry.bottomRight.cx / 100 + entry.bottomRightMargin.cx,
                        height * entry.bottomRight.cy / 100 + entry.bottomRightMargin.cy};
        if (now.left == next.left && now.top == next.top && now.right == next.right && now.bottom == next.bottom)
            continue;
        const int nowWidth = now.right - now.left, nowHeight = now.bottom - now.top;
        const int nextWidth = next.right - next.left, nextHeight = next.bottom - next.top;
        bool redraw = entry.refresh;
        if (entry.listBox) {
            // A list scrolled sideways redraws whole when shrinking would uncover what it scrolled.
            SCROLLINFO info{};
            info.cbSize = sizeof info;
            info.fMask = SIF_ALL;
            redraw = false;
            if (GetScrollInfo(entry.hWnd, SB_HORZ, &info) && info.nPos > 0) {
                // The furthest position the list can scroll to: nMax 199 with nPage 100 gives 100.
                // The inner maximum covers a page of 0.
                const int limit = info.nMax - std::max<int>(static_cast<int>(info.nPage) - 1, 0);
                redraw = limit > info.nPos + (nowWidth - nextWidth);
            }
        }
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
        // Drops the old pixels, so that the child is painted anew in full instead of having them
        // copied to its new place.
        if (redraw) flags |= SWP_NOCOPYBITS;
        if (now.left == next.left && now.top == next.top) flags |= SWP_NOMOVE;
        if (nowWidth == nextWidth && nowHeight == nextHeight) flags |= SWP_NOSIZE;
        // The handle may change with each call, so the returned one must be kept. Null means the
        // batch failed: the remaining children are passed over and EndDeferWindowPos is not
        // called.
        if (batch) batch = DeferWindowPos(batch, entry.hWnd, nullptr, next.left, next.top, nextWidth, nextHeight, flags);
    }
    if (batch) EndDeferWindowPos(batch);
}

// Decides by static control type. Types not listed, such as the filled rectangles, need it only
// with SS_CENTERIMAGE.
bool CKSResizeLayout::NeedsRefresh(HWND child) {
    if (!IsClass(ClassOf(child), u"Static")) return false;
    const DWORD style = StyleOf(child);
    switch (style & SS_TYPEMASK) {
    case 0x00:   // left, centred, right text
    case 0x01:
    case 0x02:
    case 0x0E:   // bitmap
    case 0x0F:   // enhanced metafile
        return true;
    case 0x03:   // icon
    case 0x0B:   // simple
    case 0x10:   // etched lines
    case 0x11:
        return false;
    default:
        return (style & SS_CENTERIMAGE) != 0;
    }
}

// False for children that leave part of their rectangle to the parent's background, such as group
// boxes and transparent toolbars. Classes not named here answer true.
bool CKSResizeLayout::LikesClipping(HWND child) {
    const std::u16string name = ClassOf(child);
    const DWORD style = StyleOf(child);
    if (IsClass(name, u"ToolbarWindow32")) return (style & TBSTYLE_TRANSPARENT) == 0;
    if (IsClass(name, u"Button")) return (style & BS_TYPEMASK) != kGroupBox;
    if (IsClass(name, u"Static")) {
        switch (style & SS_TYPEMASK) {
        case 0x03:   // icon and enhanced metafile: only when not centred
        case 0x0F:
            return (style & SS_CENTERIMAGE) == 0;
        case 0x04:   // black, grey, white rectangles
        case 0x05:
        case 0x06:
        case 0x0E:   // bitmap
        case 0x10:   // etched lines
        case 0x11:
            return true;
        default:
            return false;
        }
    }
    return true;
}

// An override may return another area, but only its width and height enter the anchor arithmetic,
// not its left and top.
void CKSResizeLayout::GetTotalClientRect(RECT* rect) { GetClientRect(GetResizableWnd()->GetSafeHwnd(), rect); }

bool CKSResizeLayout::ArrangeLayoutCallback(CKSLayoutInfo&) { return false; }

// ---- grip

CKSResizeGrip::CKSResizeGrip()
    : m_gripWidth(GetSystemMetrics(SM_CXVSCROLL)), m_gripHeight(GetSystemMetrics(SM_CYHSCROLL)) {}

bool CKSResizeGrip::CreateSizeGrip() {
    const RECT square{0, 0, m_gripWidth, m_gripHeight};
    if (!m_grip.Create(WS_CHILD | WS_CLIPSIBLINGS | SBS_SIZEGRIP, square, GetResizableWnd(), 0)) return false;
    const HWND grip = m_grip.GetSafeHwnd();

    // The lower right triangle: row y keeps the pixels from width - y to the right edge.
    HRGN triangle = CreateRectRgn(0, 0, 0, 0);
    // With a width of 17, row 0 is empty, row 1 keeps only pixel 16 and row 16 keeps 1 to 16. The
    // maximum stops the start at 0 when the grip is taller than wide.
    for (int y = 0; y < m_gripHeight; ++y) {
        HRGN row = CreateRectRgn(std::max(m_gripWidth - y, 0), y, m_gripWidth, y + 1);
        CombineRgn(triangle, triangle, row, RGN_OR);
        DeleteObject(reinterpret_cast<HGDIOBJ>(row));
    }
    // The system owns the region from here on, so unlike the row regions it must not be deleted.
    SetWindowRgn(grip, triangle, FALSE);

    const LONG_PTR previous = SetWindowLongPtrW(grip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&GripProc));
    SetPropW(grip, kGripProperty, reinterpret_cast<HANDLE>(previous));

    if (m_created) UpdateSizeGrip();
    m_grip.ShowWindow(SW_SHOW);
    m_created = true;
    return true;
}

void CKSResizeGrip::UpdateSizeGrip() {
    // Size messages that arrive before the grip exists are ignored here.
    if (!m_created) return;
    const HWND parent = GetResizableWnd()->GetSafeHwnd();
    RECT client{};
    GetClientRect(parent, &client);
    // At the bottom of the z-order, so that controls reaching into the corner stay above the grip.
    SetWindowPos(m_grip.GetSafeHwnd(), HWND_BOTTOM, client.right - m_gripWidth, client.bottom - m_gripHeight, 0, 0,
                 SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    EnableWindow(m_grip.GetSafeHwnd(), !IsZoomed(parent));
}

LRESULT CKSResizeGrip::GripProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto previous = reinterpret_cast<WNDPROC>(GetPropW(window, kGripProperty));
    // Answering as the window's corner makes a press on the grip start sizing; in a right-to-left
    // layout the corner is the left one.
    if (message == WM_NCHITTEST)
        return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) ? HTBOTTOMLEFT : HTBOTTOMRIGHT;
    // The former procedure was read above, so it still receives this message after the property is
    // gone, and later messages go to it directly.
    if (message == WM_DESTROY && previous) {
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
        RemovePropW(window, kGripProperty);
    }
    return CallWindowProcW(previous ? previous : DefWindowProcW, window, message, wParam, lParam);
}

// ---- limits

void CKSResizeLimit::SetMinTrackSize(const SIZE& size) {
    m_minTrackSize = size;
    m_minTrackSet = true;
}

void CKSResizeLimit::SetMaxTrackSize(const SIZE& size) {
    m_maxTrackSize = size;
    m_maxTrackSet = true;
}

// Right and bottom are exclusive edges: {10, 20, 610, 420} gives position 10, 20 and size 600 x
// 400.
void CKSResizeLimit::SetMaximizedRect(const RECT& rect) {
    m_maximizedPosition = {rect.left, rect.top};
    m_maximizedSize = {rect.right - rect.left, rect.bottom - rect.top};
    m_maximizedSet = true;
}

void CKSResizeLimit::GetMinMaxInfo(MINMAXINFO* info) const {
    if (m_minTrackSet) info->ptMinTrackSize = {m_minTrackSize.cx, m_minTrackSize.cy};
    if (m_maxTrackSet) info->ptMaxTrackSize = {m_maxTrackSize.cx, m_maxTrackSize.cy};
    if (m_maximizedSet) {
        info->ptMaxPosition = m_maximizedPosition;
        info->ptMaxSize = {m_maximizedSize.cx, m_maximizedSize.cy};
    }
}
