// DefWindowProcW's share of input: hit testing by style, the cursor, mouse activation, caption
// drag and frame sizing, the caption buttons, context menus, help (F1 and the help button) and
// the focus that comes with activation.
#include "platform/rt/WinError.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/menus/MenuState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <tuple>

namespace win {

using namespace ui_detail;

namespace ui_detail {
MINMAXINFO DefaultMinMax(const Window& w);
}

namespace {

// A point 2 pixels in from the left and 20 down from the top of a sizable window is thus
// HTTOPLEFT, while one 30 down is HTLEFT.
constexpr int kCorner = 24;   // how far along an edge a sizing corner reaches

// The casts through SHORT keep the sign: a low word of 0xFFFF becomes -1, not 65535, which matters
// for points left of or above the screen origin.
POINT PointOf(LPARAM lp) {
    return {static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lp))), static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lp)))};
}

// The reverse of PointOf; each coordinate must fit in 16 signed bits or its high part is lost.
LPARAM PointParam(POINT p) {
    return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y))));
}

const LPARAM kKeyboardPoint = -1;   // WM_CONTEXTMENU from the keyboard: (-1, -1)

// Gives null for a window without WS_CHILD, even if its parent field is set, so messages handed
// upwards by DefWindowInput stop at the top-level window.
HWND ParentOfChild(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    return w && (w->style & WS_CHILD) ? w->parent : nullptr;
}

// Right and bottom are outside the rectangle, so two rectangles that share an edge never both
// claim a point.
bool InRect(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Takes a screen point and narrows it down in order: outside, minimized, client, frame, caption.
// Each step relies on the earlier ones having returned, so their order matters.
LRESULT HitTest(HWND window, POINT p) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w) return HTNOWHERE;
    POINT o = WindowOriginOnScreen(*w);
    RECT r{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    if (!InRect(r, p)) return HTNOWHERE;
    if (w->style & WS_MINIMIZE) return HTCAPTION;
    POINT c = ClientOriginOnScreen(*w);
    RECT client{c.x, c.y, c.x + (w->client.right - w->client.left), c.y + (w->client.bottom - w->client.top)};
    if (InRect(client, p)) return HTCLIENT;
    const DWORD style = w->style, ex = w->exStyle;
    // The widest matching frame wins: a window with both WS_THICKFRAME and WS_BORDER gets 8, not
    // 1.
    int b = 0;
    if (style & WS_THICKFRAME) b = 8;
    else if ((style & WS_DLGFRAME) || (ex & WS_EX_DLGMODALFRAME)) b = 3;
    else if (style & WS_BORDER) b = 1;
    bool left = p.x < r.left + b, right = p.x >= r.right - b, top = p.y < r.top + b, bottom = p.y >= r.bottom - b;
    // A maximized window skips this block, so its frame answers HTBORDER below and cannot start a
    // sizing drag.
    if ((style & WS_THICKFRAME) && !(style & WS_MAXIMIZE) && (left || right || top || bottom)) {
        bool nearTop = p.y < r.top + kCorner, nearBottom = p.y >= r.bottom - kCorner;
        bool nearLeft = p.x < r.left + kCorner, nearRight = p.x >= r.right - kCorner;
        // Corners come before plain edges because a corner point also satisfies left, right, top
        // or bottom.
        if ((left && nearTop) || (top && nearLeft)) return HTTOPLEFT;
        if ((right && nearTop) || (top && nearRight)) return HTTOPRIGHT;
        if ((left && nearBottom) || (bottom && nearLeft)) return HTBOTTOMLEFT;
        if ((right && nearBottom) || (bottom && nearRight)) return HTBOTTOMRIGHT;
        if (left) return HTLEFT;
        if (right) return HTRIGHT;
        if (top) return HTTOP;
        return HTBOTTOM;
    }
    if (left || right || top || bottom) return HTBORDER;
    if ((style & WS_CAPTION) == WS_CAPTION) {
        bool tool = (ex & WS_EX_TOOLWINDOW) != 0;
        int height = tool ? GetSystemMetrics(SM_CYSMCAPTION) : GetSystemMetrics(SM_CYCAPTION);
        if (p.y >= r.top + b && p.y < r.top + b + height) {
            int width = tool ? GetSystemMetrics(SM_CXSMSIZE) : GetSystemMetrics(SM_CXSIZE);
            // The edge moves left by one button width as each slot is ruled out. With the right
            // side at 500, a frame of 3 and a width of 36, the close button starts at 461 and the
            // next slot at 425.
            int edge = r.right - b;
            if (style & WS_SYSMENU) {
                if (p.x >= edge - width) return HTCLOSE;
                edge -= width;
                // Either box style reserves both slots, so a window with just one of them still
                // answers for both buttons. The help button is considered only when this branch is
                // not taken.
                if (!tool && (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX))) {
                    if (p.x >= edge - width) return HTMAXBUTTON;
                    edge -= width;
                    if (p.x >= edge - width) return HTMINBUTTON;
                } else if (ex & WS_EX_CONTEXTHELP) {
                    if (p.x >= edge - width) return HTHELP;
                }
                // The system menu spot is as wide as the caption is high, measured from inside the
                // left frame.
                if (!tool && !(ex & WS_EX_DLGMODALFRAME) && p.x < r.left + b + height) return HTSYSMENU;
            }
            return HTCAPTION;
        }
    }
    return HTBORDER;
}

// The modal loops of moving, sizing and pressing a caption button end when the left button is
// up and no mouse message is left, so a loop entered without a press cannot stay for ever.
bool ButtonGone() {
    // A GetKeyState value of zero or more means the button is up. PM_NOREMOVE leaves a waiting
    // mouse message in the queue for CapturedLoop to read, so a release that is still queued is
    // not mistaken for a missing press.
    MSG m;
    return GetKeyState(VK_LBUTTON) >= 0 && !PeekMessageW(&m, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_NOREMOVE);
}

// Runs the thread's messages with the mouse captured until `onMouse` says the loop is done (it
// sees WM_MOUSEMOVE and WM_LBUTTONDOWN/UP with the screen point); false when it was cancelled
// (Escape, capture lost, the window gone, WM_QUIT, which is posted again, or with `pressed` the
// button gone).
template <class OnMouse>
bool CapturedLoop(HWND window, bool pressed, OnMouse onMouse) {
    SetCapture(window);
    bool done = false;
    for (;;) {
        // Tested again on every round, because a message dispatched below can destroy the window
        // or move the capture elsewhere.
        if (!IsWindow(window) || GetCapture() != window || (pressed && ButtonGone())) break;
        MSG m;
        if (!GetMessageW(&m, nullptr, 0, 0)) {
            // This loop has consumed WM_QUIT, so it is posted again with the same exit code for
            // the outer message loop to end on.
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        // These three messages go to the callback and are not dispatched, so no window procedure
        // sees them while the loop runs. m.pt is in screen coordinates whichever window the
        // message names.
        if (m.message == WM_MOUSEMOVE || m.message == WM_LBUTTONDOWN || m.message == WM_LBUTTONUP) {
            if (onMouse(m.message, m.pt)) {
                done = true;
                break;
            }
            continue;
        }
        if (m.message == WM_KEYDOWN && m.wParam == static_cast<WPARAM>(VK_ESCAPE)) break;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // If another window has taken the capture meanwhile, it keeps it.
    if (GetCapture() == window) ReleaseCapture();
    return done;
}

// SetWindowPos places a child in its parent's client coordinates, while the drag is computed on
// the screen. A top-level rectangle passes through unchanged; the RECT is mapped as two points.
RECT ScreenToParent(HWND window, RECT r) {
    HWND parent = ParentOfChild(window);
    if (parent) MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Runs a whole move or size drag before returning. The low four bits of the command hold the WMSZ_
// edge for sizing and are ignored for a move, where SC_MOVE | HTCAPTION leaves a 2 there.
void MoveOrSize(HWND window, WPARAM command, LPARAM lParam) {
    const bool move = (command & 0xFFF0) == SC_MOVE;
    const WPARAM edge = command & 0x000F;
    RECT start;
    if (!GetWindowRect(window, &start)) return;
    // A nonzero answer from a hook refuses the drag before WM_ENTERSIZEMOVE goes out, so no
    // WM_EXITSIZEMOVE is owed.
    if (CallCbtHooks(HCBT_MOVESIZE, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&start))) return;
    POINT origin = PointOf(lParam);
    // An lParam of 0 counts as no point given, and the drag is then measured from the cursor.
    if (!lParam) GetCursorPos(&origin);
    MINMAXINFO mmi{};
    if (!move) {
        {
            // The lock covers the lookup and the defaults, and is released before WM_GETMINMAXINFO
            // runs the window procedure, which may change those defaults.
            Guard g(Lock());
            Window* w = Find(window);
            if (!w) return;
            mmi = DefaultMinMax(*w);
        }
        SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    }
    SendMessageW(window, WM_ENTERSIZEMOVE, 0, 0);
    RECT current = start;
    bool moved = CapturedLoop(window, true, [&](UINT message, POINT pt) {
        // Offsets are taken from the starting point and applied to the starting rectangle each
        // time, so rounding or limits met on the way do not build up.
        LONG dx = pt.x - origin.x, dy = pt.y - origin.y;
        RECT r = start;
        if (move) {
            r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
            SendMessageW(window, WM_MOVING, 0, reinterpret_cast<LPARAM>(&r));
        } else {
            bool leftEdge = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
            bool rightEdge = edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
            bool topEdge = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
            bool bottomEdge = edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
            if (leftEdge) r.left += dx;
            if (rightEdge) r.right += dx;
            if (topEdge) r.top += dy;
            if (bottomEdge) r.bottom += dy;
            // Within the tracking sizes, the edge that does not move staying where it is.
            LONG minX = mmi.ptMinTrackSize.x, maxX = std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x);
            LONG minY = mmi.ptMinTrackSize.y, maxY = std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y);
            LONG cx = std::clamp<LONG>(r.right - r.left, minX, maxX);
            LONG cy = std::clamp<LONG>(r.bottom - r.top, minY, maxY);
            // Example: left 150, right 610 and a minimum width of 250, dragged 1000 to the right.
            // The left edge would be 1150 and the width -540, which clamps to 250, so left becomes
            // 610 - 250 = 360.
            if (leftEdge) r.left = r.right - cx;
            else r.right = r.left + cx;
            if (topEdge) r.top = r.bottom - cy;
            else r.bottom = r.top + cy;
            // Sent after the limits are applied, and r is used as the handler leaves it, without a
            // second clamp.
            SendMessageW(window, WM_SIZING, edge, reinterpret_cast<LPARAM>(&r));
        }
        if (std::tie(r.left, r.top, r.right, r.bottom) != std::tie(current.left, current.top, current.right, current.bottom)) {
            RECT p = ScreenToParent(window, r);
            // For a move SWP_NOSIZE drops any size change a WM_MOVING handler wrote into r; its
            // position still counts.
            SetWindowPos(window, nullptr, p.left, p.top, p.right - p.left, p.bottom - p.top,
                         SWP_NOZORDER | SWP_NOACTIVATE | (move ? SWP_NOSIZE : 0));
            current = r;
        }
        // The release point has been applied by now, so the window ends where the button came up.
        return message == WM_LBUTTONUP;
    });
    if (!moved && IsWindow(window)) {
        // Cancelled: back where it was.
        RECT p = ScreenToParent(window, start);
        // Here the size is restored too, since the cancelled drag may have been a sizing one.
        SetWindowPos(window, nullptr, p.left, p.top, p.right - p.left, p.bottom - p.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Sent after a cancelled drag as well, so a surviving window gets the partner of its
    // WM_ENTERSIZEMOVE.
    if (IsWindow(window)) SendMessageW(window, WM_EXITSIZEMOVE, 0, 0);
}

// A caption button acts when the button is released over it.
void PressCaptionButton(HWND window, LRESULT hit) {
    bool released = false;
    CapturedLoop(window, true, [&](UINT message, POINT pt) {
        if (message != WM_LBUTTONUP) return false;
        // Calls HitTest directly, so the release is judged by style and position without sending
        // WM_NCHITTEST to the window.
        released = HitTest(window, pt) == hit;
        return true;
    });
    // The command waits until CapturedLoop has let go of the capture, because SC_CONTEXTHELP
    // starts a captured loop of its own.
    if (!released || !IsWindow(window)) return;
    WPARAM command = 0;
    switch (hit) {
    case HTCLOSE: command = SC_CLOSE; break;
    case HTMINBUTTON: command = SC_MINIMIZE; break;
    case HTMAXBUTTON: command = IsZoomed(window) ? SC_RESTORE : SC_MAXIMIZE; break;
    case HTHELP: command = SC_CONTEXTHELP; break;
    default: return;
    }
    SendMessageW(window, WM_SYSCOMMAND, command, 0);
}

// For a window without WS_CHILD iCtrlId is 0; if the window is not found, both ids stay 0.
HELPINFO HelpFor(HWND control, POINT mouse) {
    HELPINFO hi{};
    hi.cbSize = sizeof hi;
    hi.iContextType = HELPINFO_WINDOW;
    hi.hItemHandle = control;
    Guard g(Lock());
    if (Window* w = Find(control)) {
        hi.iCtrlId = (w->style & WS_CHILD) ? static_cast<int>(w->id) : 0;
        hi.dwContextId = w->helpId;
    }
    hi.MousePos = mouse;
    return hi;
}

// Context help mode: the next click asks for help on the window under it.
void ContextHelpMode(HWND window) {
    HWND asked = nullptr;
    POINT at{};
    // Passes false for pressed: the click on the help button has already been released, and with
    // true ButtonGone could end the mode before the next click.
    CapturedLoop(window, false, [&](UINT message, POINT pt) {
        if (message != WM_LBUTTONDOWN) return false;
        HWND under = WindowFromPoint(pt);
        if (under == window || IsChild(window, under)) {
            asked = under;
            at = pt;
        }
        // A click outside the window and its children also ends the mode, with asked still null,
        // so no help is requested.
        return true;
    });
    if (!asked || !IsWindow(asked)) return;
    HELPINFO hi = HelpFor(asked, at);
    SendMessageW(asked, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
}

}  // namespace

namespace ui_detail {

// True means the message was dealt with here and *result is its answer; false leaves it to the
// caller. Many cases work by sending a further message, so a window procedure can step in at each
// stage.
bool DefWindowInput(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = 0;
    switch (message) {
    case WM_ACTIVATE:
        // The high word of wParam is nonzero for a minimized window, which is activated without
        // taking the focus.
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) SetFocus(window);
        return true;
    case WM_NCHITTEST:
        *result = ScrollBarHitTest(window, PointOf(lParam));
        // Scroll bars are asked first, since HitTest knows nothing of them and would report
        // another code for their area.
        if (*result == HTNOWHERE) *result = HitTest(window, PointOf(lParam));
        return true;
    case WM_SETCURSOR: {
        // The parent goes first, and its own default processing asks its parent in turn; a nonzero
        // answer from above leaves the cursor as that window set it.
        if (HWND parent = ParentOfChild(window); parent && SendMessageW(parent, WM_SETCURSOR, wParam, lParam)) {
            *result = TRUE;
            return true;
        }
        if (static_cast<SHORT>(LOWORD(lParam)) != HTCLIENT) return true;
        HCURSOR cursor = nullptr;
        {
            Guard g(Lock());
            Window* w = Find(window);
            // A class without a cursor leaves the current one alone and the answer at 0.
            if (w && w->cls) cursor = w->cls->wc.hCursor;
        }
        if (cursor) {
            SetCursor(cursor);
            *result = TRUE;
        }
        return true;
    }
    case WM_MOUSEACTIVATE: {
        // A nonzero answer from the parent is final; on 0 the window decides by its own style.
        if (HWND parent = ParentOfChild(window))
            if ((*result = SendMessageW(parent, WM_MOUSEACTIVATE, wParam, lParam)) != 0) return true;
        *result = (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_NOACTIVATE) ? MA_NOACTIVATE : MA_ACTIVATE;
        return true;
    }
    case WM_NCLBUTTONDOWN: {
        // Sizing codes map onto the WMSZ_ edges by offset: HTLEFT (10) gives 1 and HTBOTTOMRIGHT
        // (17) gives 8, which MoveOrSize reads back from the low four bits.
        auto hit = static_cast<LRESULT>(wParam);
        if (hit == HTCAPTION) SendMessageW(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam);
        else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT)
            SendMessageW(window, WM_SYSCOMMAND, SC_SIZE | static_cast<WPARAM>(hit - HTLEFT + 1), lParam);
        else if (hit == HTCLOSE || hit == HTMINBUTTON || hit == HTMAXBUTTON || hit == HTHELP)
            PressCaptionButton(window, hit);
        else if (hit == HTVSCROLL || hit == HTHSCROLL)
            PressWindowScrollBar(window, hit, PointOf(lParam));
        return true;
    }
    case WM_NCLBUTTONDBLCLK:
        // A second press on a caption button is a press all the same.
        if (auto hit = static_cast<LRESULT>(wParam); hit == HTCLOSE || hit == HTMINBUTTON || hit == HTMAXBUTTON || hit == HTHELP)
            PressCaptionButton(window, hit);
        else if (static_cast<LRESULT>(wParam) == HTCAPTION && (GetWindowLongPtrW(window, GWL_STYLE) & WS_MAXIMIZEBOX))
            SendMessageW(window, WM_SYSCOMMAND, IsZoomed(window) ? SC_RESTORE : SC_MAXIMIZE, lParam);
        else if (static_cast<LRESULT>(wParam) == HTSYSMENU)
            SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, lParam);
        return true;
    case WM_RBUTTONUP: {
        POINT p = PointOf(lParam);
        // WM_RBUTTONUP carries client coordinates but WM_CONTEXTMENU needs screen ones;
        // WM_NCRBUTTONUP below already has them.
        ClientToScreen(window, &p);
        SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), PointParam(p));
        return true;
    }
    case WM_NCRBUTTONUP:
        SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), lParam);
        return true;
    // wParam is passed on untouched, so an ancestor can still tell which window a context menu was
    // asked for.
    case WM_CONTEXTMENU:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
        // Unhandled, they go up to the parent.
        if (HWND parent = ParentOfChild(window)) *result = SendMessageW(parent, message, wParam, lParam);
        return true;
    case WM_KEYDOWN:
        // With Ctrl or Shift held, F1 asks for no help.
        if (wParam == static_cast<WPARAM>(VK_F1) && GetKeyState(VK_CONTROL) >= 0 && GetKeyState(VK_SHIFT) >= 0) {
            POINT mouse{};
            GetCursorPos(&mouse);
            HELPINFO hi = HelpFor(window, mouse);
            SendMessageW(window, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
        }
        return true;
    case WM_KEYUP:
        if (wParam == static_cast<WPARAM>(VK_APPS))
            SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), kKeyboardPoint);
        return true;
    case WM_SYSKEYDOWN:
        if (wParam == static_cast<WPARAM>(VK_F10) && GetKeyState(VK_SHIFT) < 0) {
            SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), kKeyboardPoint);
        } else if (wParam == static_cast<WPARAM>(VK_F4) && (lParam & (1 << 29))) {
            HWND top = GetAncestor(window, GA_ROOT);
            if (top) SendMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
        } else if (wParam == static_cast<WPARAM>(VK_SPACE) && (lParam & (1 << 29))) {
            HWND top = GetAncestor(window, GA_ROOT);
            if (top && (GetWindowLongW(top, GWL_STYLE) & WS_SYSMENU)) SendMessageW(top, WM_SYSCOMMAND, SC_KEYMENU, u' ');
        }
        return true;
    case WM_SYSCOMMAND:
        // The low four bits are masked off because callers put an edge or hit code there: 0xF012
        // is still SC_MOVE.
        switch (wParam & 0xFFF0) {
        case SC_MOVE:
        case SC_SIZE: MoveOrSize(window, wParam, lParam); return true;
        case SC_CONTEXTHELP: ContextHelpMode(window); return true;
        case SC_KEYMENU:
            // Just Alt+Space, sent above with a space as lParam, opens the window menu here; other
            // menu keys go back to the caller.
            if (lParam != u' ') return false;
            TrackWindowMenu(window);
            return true;
        default: return false;
        }
    default:
        return false;
    }
}

}  // namespace ui_detail

}  // namespace win
