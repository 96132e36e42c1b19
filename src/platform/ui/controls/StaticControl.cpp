// The static control: text, icons, bitmaps, rectangles, frames and etched lines.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"
#include "platform/resources/DataResource.h"

#include <cstdint>

namespace win::ui_detail {

namespace {

// One of these belongs to each static window and is reached through Kept. SetImage writes image
// and imageType together, because the handle alone does not tell which GDI calls fit it.
struct StaticState {
    HFONT font = nullptr;
    HANDLE image = nullptr;   // an HICON or an HBITMAP
    UINT imageType = IMAGE_ICON;
    HANDLE loaded = nullptr;  // a bitmap the control loaded itself, deleted with it while it shows it
};

using Kept = ControlState<StaticState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }

// Sends the parent WM_COMMAND with the control's id in the low word, the code in the high word and
// the control's handle in lParam. Without SS_NOTIFY or a parent nothing is sent. The send is
// synchronous, so the parent's handler has finished when this returns.
void Notify(HWND w, WORD code) {
    if (!(StyleOf(w) & SS_NOTIFY)) return;
    HWND parent = GetParent(w);
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKELONG(static_cast<WORD>(GetWindowLongPtrW(w, GWLP_ID)), code),
                     reinterpret_cast<LPARAM>(w));
}

// The parent's brush for the control (WM_CTLCOLORSTATIC), which also sets the context's colours.
HBRUSH Brush(HWND w, HDC dc) {
    HWND parent = GetParent(w);
    auto brush = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                                                reinterpret_cast<LPARAM>(w)))
                        : nullptr;
    // With no parent, or a parent that answers null, the default procedure picks the brush and
    // colours.
    if (!brush)
        brush = reinterpret_cast<HBRUSH>(DefWindowProcW(w, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                                        reinterpret_cast<LPARAM>(w)));
    return brush;
}

// Icons and bitmaps take their own size unless SS_CENTERIMAGE centres them in the control.
SIZE ImageSize(const StaticState& s) {
    SIZE size{0, 0};
    if (!s.image) return size;
    if (s.imageType == IMAGE_BITMAP) {
        BITMAP bm{};
        if (GetObjectW(ToGdiObj(s.image), sizeof bm, &bm)) size = {bm.bmWidth, bm.bmHeight};
    } else {
        ICONINFO info{};
        // GetIconInfo hands over fresh copies of the icon's bitmaps. Both are deleted below, or
        // each measuring would leak two GDI objects.
        if (GetIconInfo(static_cast<HICON>(s.image), &info)) {
            BITMAP bm{};
            HBITMAP b = info.hbmColor ? info.hbmColor : info.hbmMask;
            // An icon without a colour bitmap keeps two masks stacked in one bitmap, so only half
            // of the height counts: a 32 by 64 mask belongs to a 32 by 32 icon.
            if (GetObjectW(ToGdiObj(b), sizeof bm, &bm)) size = {bm.bmWidth, info.hbmColor ? bm.bmHeight : bm.bmHeight / 2};
            if (info.hbmColor) DeleteObject(ToGdiObj(info.hbmColor));
            if (info.hbmMask) DeleteObject(ToGdiObj(info.hbmMask));
        }
    }
    return size;
}

// Swaps the picture and answers the old handle without deleting it, so from then on the old
// picture is the caller's concern. STM_SETICON and STM_SETIMAGE return that handle to their
// sender.
HANDLE SetImage(HWND w, StaticState& s, UINT type, HANDLE image) {
    HANDLE old = s.image;
    s.image = image;
    s.imageType = type;
    if (!(StyleOf(w) & SS_CENTERIMAGE)) {
        SIZE size = ImageSize(s);
        // A null or unmeasurable image has the size 0 by 0, and the control then keeps the size it
        // has.
        if (size.cx > 0) SetWindowPos(w, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(w, nullptr, TRUE);
    return old;
}

void PaintText(HWND w, HDC dc, const RECT& client, DWORD style, const StaticState& s) {
    // The control's font is selected before the parent colours it, so that a font the parent's
    // WM_CTLCOLORSTATIC selects (a link's underlined one) is the one the text is drawn in.
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    HBRUSH brush = Brush(w, dc);
    if (brush) FillRect(dc, &client, brush);
    const DWORD type = style & SS_TYPEMASK;
    UINT format = 0;
    if (type == SS_CENTER) format |= DT_CENTER;
    else if (type == SS_RIGHT) format |= DT_RIGHT;
    if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) format |= DT_SINGLELINE;
    else format |= DT_WORDBREAK;
    // DT_VCENTER works only on a single line, so word breaking has to go: SS_CENTER with
    // SS_CENTERIMAGE turns DT_CENTER | DT_WORDBREAK into DT_CENTER | DT_SINGLELINE | DT_VCENTER.
    if (style & SS_CENTERIMAGE) format = (format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
    if (style & SS_ENDELLIPSIS) format = (format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_END_ELLIPSIS;
    const int n = GetWindowTextLengthW(w);
    // GetWindowTextW also writes a terminator, so the buffer is one unit longer than the text and
    // is cut back afterwards: "Yes" needs 4 units and ends as 3.
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    GetWindowTextW(w, reinterpret_cast<LPWSTR>(text.data()), n + 1);
    text.resize(static_cast<std::size_t>(n));
    // This has to follow Brush, since the parent may set a text colour there that would otherwise
    // replace the grey of a disabled control.
    if (!IsWindowEnabled(w)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    RECT r = client;
    DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), n, &r, format);
    SelectObject(dc, old);
}

void PaintImage(HWND w, HDC dc, const RECT& client, DWORD style, const StaticState& s) {
    HBRUSH brush = Brush(w, dc);
    if (brush) FillRect(dc, &client, brush);
    if (!s.image) return;
    SIZE size = ImageSize(s);
    int x = 0, y = 0;
    if (style & SS_CENTERIMAGE) {
        // In a client area 100 wide a 32 wide image starts at 34. One that is 132 wide starts at
        // -16 and is cut equally on both sides.
        x = (client.right - size.cx) / 2;
        y = (client.bottom - size.cy) / 2;
    }
    if (s.imageType == IMAGE_BITMAP) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, ToGdiObj(s.image));
        BitBlt(dc, x, y, size.cx, size.cy, mem, 0, 0, SRCCOPY);
        // The image has to leave the memory context before that is deleted, as a bitmap still
        // selected in a context cannot be deleted or selected into another.
        SelectObject(mem, old);
        DeleteDC(mem);
    } else {
        // Zero width and height without DI_DEFAULTSIZE draw the icon in its own size, which agrees
        // with what ImageSize measured for the centring.
        DrawIconEx(dc, x, y, static_cast<HICON>(s.image), 0, 0, 0, nullptr, DI_NORMAL);
    }
}

// Draws with system colours only and never asks the parent for a brush. Frames and etched lines
// leave the rest of the client area untouched, and an unknown type draws nothing.
void PaintShape(HDC dc, RECT client, DWORD type) {
    switch (type) {
    case SS_BLACKRECT:
        FillRect(dc, &client, GetSysColorBrush(COLOR_3DDKSHADOW));
        break;
    case SS_GRAYRECT:
        FillRect(dc, &client, GetSysColorBrush(COLOR_3DSHADOW));
        break;
    case SS_WHITERECT:
        FillRect(dc, &client, GetSysColorBrush(COLOR_3DHIGHLIGHT));
        break;
    case SS_BLACKFRAME:
        FrameRect(dc, &client, GetSysColorBrush(COLOR_3DDKSHADOW));
        break;
    case SS_GRAYFRAME:
        FrameRect(dc, &client, GetSysColorBrush(COLOR_3DSHADOW));
        break;
    case SS_WHITEFRAME:
        FrameRect(dc, &client, GetSysColorBrush(COLOR_3DHIGHLIGHT));
        break;
    case SS_ETCHEDHORZ:
        // Only the top edge is drawn, so a control taller than the line shows it along its upper
        // border.
        DrawEdge(dc, &client, EDGE_ETCHED, BF_TOP);
        break;
    case SS_ETCHEDVERT:
        DrawEdge(dc, &client, EDGE_ETCHED, BF_LEFT);
        break;
    case SS_ETCHEDFRAME:
        DrawEdge(dc, &client, EDGE_ETCHED, BF_RECT);
        break;
    default:
        break;
    }
}

void Paint(HWND w, HDC dc, const StaticState& s) {
    RECT client{};
    GetClientRect(w, &client);
    const DWORD style = StyleOf(w);
    const DWORD type = style & SS_TYPEMASK;
    switch (type) {
    case SS_LEFT:
    case SS_CENTER:
    case SS_RIGHT:
    case SS_SIMPLE:
    case SS_LEFTNOWORDWRAP:
        PaintText(w, dc, client, style, s);
        break;
    case SS_ICON:
    case SS_BITMAP:
        PaintImage(w, dc, client, style, s);
        break;
    // The parent draws everything here, background included. The structure can live on the stack
    // because SendMessageW returns only after the parent has drawn.
    case SS_OWNERDRAW: {
        DRAWITEMSTRUCT dis{ODT_STATIC, static_cast<UINT>(GetWindowLongPtrW(w, GWLP_ID)), 0, ODA_DRAWENTIRE,
                           IsWindowEnabled(w) ? 0u : ODS_DISABLED, w, dc, client, 0};
        if (HWND parent = GetParent(w)) SendMessageW(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
        break;
    }
    default:
        PaintShape(dc, client, type);
        break;
    }
}

}  // namespace

// The state is looked up before the switch, so it can be null for messages that come before
// WM_NCCREATE has made it. Cases that break go on to DefWindowProcW, and those that return do not.
LRESULT StaticProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    StaticState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_CREATE: {
        // An icon or bitmap static names its picture by its text: a resource of the module that
        // made it, given as a name or, as templates give it, 0xFFFF and the id.
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        const DWORD type = StyleOf(w) & SS_TYPEMASK;
        if (!s || !cs || !cs->lpszName || !cs->lpszName[0] || (type != SS_ICON && type != SS_BITMAP)) break;
        // The text 0xFFFF, 101 becomes a name pointer with the value 101, the form in which
        // LoadImageW takes a numeric resource id.
        const LPCWSTR name = cs->lpszName[0] == 0xFFFF
                                 ? reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(cs->lpszName[1]))
                                 : cs->lpszName;
        if (type == SS_ICON) {
            // A shared icon belongs to the system and must not be destroyed, so it is not noted in
            // loaded. The bitmap below is loaded unshared and is noted.
            if (HANDLE icon = LoadImageW(cs->hInstance, name, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED))
                SetImage(w, *s, IMAGE_ICON, icon);
        } else if (HANDLE bitmap = LoadImageW(cs->hInstance, name, IMAGE_BITMAP, 0, 0, 0)) {
            SetImage(w, *s, IMAGE_BITMAP, bitmap);
            s->loaded = bitmap;
        }
        break;
    }
    case WM_NCDESTROY:
        // Once STM_SETIMAGE has replaced the loaded bitmap, its handle has gone back to the
        // sender, and deleting it here could destroy what the sender still uses. This must run
        // before the state is freed.
        if (s && s->loaded && s->image == s->loaded) DeleteObject(static_cast<HGDIOBJ>(s->loaded));
        Kept::Free(w, s);
        break;
    case WM_NCHITTEST:
        // HTTRANSPARENT lets the mouse through to the window beneath, so the click cases below get
        // mouse input only with SS_NOTIFY.
        return (StyleOf(w) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_SETFONT:
        Kept::SetFont(s, wParam);
        if (LOWORD(lParam)) InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_SETTEXT: {
        // The default procedure stores the text first, because PaintText reads it back with
        // GetWindowTextW. New text does not load a new picture; only WM_CREATE does that.
        LRESULT r = DefWindowProcW(w, message, wParam, lParam);
        InvalidateRect(w, nullptr, TRUE);
        return r;
    }
    case WM_ENABLE:
        Notify(w, wParam ? STN_ENABLE : STN_DISABLE);
        InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_LBUTTONDOWN:
        Notify(w, STN_CLICKED);
        return 0;
    case WM_LBUTTONDBLCLK:
        Notify(w, STN_DBLCLK);
        return 0;
    case STM_SETICON:
        if (!s) return 0;
        return reinterpret_cast<LRESULT>(SetImage(w, *s, IMAGE_ICON, reinterpret_cast<HANDLE>(wParam)));
    case STM_GETICON:
        return s && s->imageType == IMAGE_ICON ? reinterpret_cast<LRESULT>(s->image) : 0;
    case STM_SETIMAGE:
        // A cursor is kept as an icon, as both can be measured and drawn by the same calls. Any
        // other type is refused with 0 and leaves the picture as it was.
        if (!s || (wParam != IMAGE_ICON && wParam != IMAGE_BITMAP && wParam != IMAGE_CURSOR)) return 0;
        return reinterpret_cast<LRESULT>(
            SetImage(w, *s, wParam == IMAGE_BITMAP ? IMAGE_BITMAP : IMAGE_ICON, reinterpret_cast<HANDLE>(lParam)));
    case STM_GETIMAGE:
        // Compares only bitmap against not bitmap, so asking for IMAGE_CURSOR also finds an icon.
        // Asking for the wrong kind gives 0.
        return s && (s->imageType == IMAGE_BITMAP) == (wParam == IMAGE_BITMAP) ? reinterpret_cast<LRESULT>(s->image) : 0;
    case WM_ERASEBKGND:
        return 1;   // painted with the parent's brush in WM_PAINT
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        // BeginPaint and EndPaint run even without state, since they validate the update region;
        // otherwise WM_PAINT would keep coming.
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
