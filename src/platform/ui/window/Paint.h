// The painting cycle: each window's update region (in client coordinates), WM_PAINT made by the
// queue when no posted or input message is waiting, BeginPaint/EndPaint, and the frame, the
// background and the control colours DefWindowProcW gives.
//
// A window with WM_SETREDRAW off keeps collecting its update region but is not painted, nor are
// its children, until it is on again. Hidden windows collect nothing; showing or resizing a
// window invalidates all of it, frame and children included.
#pragma once
#include "platform/gdi/WinGdi.h"

namespace win {

constexpr UINT WM_SETREDRAW = 0x000B;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_CTLCOLORMSGBOX = 0x0132;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;

constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_INTERNALPAINT = 0x0002;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_VALIDATE = 0x0008;
constexpr UINT RDW_NOINTERNALPAINT = 0x0010;
constexpr UINT RDW_NOERASE = 0x0020;
constexpr UINT RDW_NOCHILDREN = 0x0040;
constexpr UINT RDW_ALLCHILDREN = 0x0080;
constexpr UINT RDW_UPDATENOW = 0x0100;
constexpr UINT RDW_ERASENOW = 0x0200;
constexpr UINT RDW_FRAME = 0x0400;
constexpr UINT RDW_NOFRAME = 0x0800;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;   // the background is still to be erased (WM_ERASEBKGND answered 0)
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

// Children are included unless RDW_NOCHILDREN, or the window is WS_CLIPCHILDREN without
// RDW_ALLCHILDREN. A null window stands for the desktop: every top-level window.
BOOL RedrawWindow(HWND window, const RECT* update, HRGN region, UINT flags);
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL InvalidateRgn(HWND window, HRGN region, BOOL erase);
BOOL ValidateRect(HWND window, const RECT* rect);
BOOL ValidateRgn(HWND window, HRGN region);
// FALSE (and an empty rectangle) when nothing is to be painted; erase sends WM_ERASEBKGND now.
BOOL GetUpdateRect(HWND window, RECT* rect, BOOL erase);
int GetUpdateRgn(HWND window, HRGN region, BOOL erase);
// Sends WM_PAINT at once to the window and its children that have something to paint.
BOOL UpdateWindow(HWND window);
// Sends WM_NCPAINT and WM_ERASEBKGND when they are due and validates the window; the context is
// clipped to what was invalid.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);

}  // namespace win
