/*
 * Registers, changes and removes the tools of a tooltip control. Each such call builds a
 * TTTOOLINFOW through FillTool, which sets the identity by which the control recognises a tool,
 * and then sends it. Both AddTool overloads meet in AddToolWithText and differ in where the text
 * comes from.
 */
#include "platform/mfc/controls/ToolTipCtrl.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/ui/window/Window.h"

namespace mfc {

BOOL CToolTipCtrl::Create(CWnd* pParentWnd, DWORD dwStyle) {
    return CreateEx(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | dwStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                    CW_USEDEFAULT, SafeHwnd(pParentWnd), nullptr);
}

// The control knows a tool by the pair hwnd and uId, so adding, deleting and updating must pass
// the same pWnd and nIDTool. For a child with id 0 the pair is its parent and its own handle; for
// a window with id 5 it is that window and 5. TTF_SUBCLASS is not set, so the mouse messages have
// to come through RelayEvent.
void CToolTipCtrl::FillTool(TTTOOLINFOW& ti, CWnd* pWnd, UINT_PTR nIDTool) {
    ti = TTTOOLINFOW{};
    ti.cbSize = sizeof ti;
    HWND hWnd = SafeHwnd(pWnd);
    if (nIDTool == 0) {
        // The whole window is the tool; its parent hears the tooltip's notifications.
        ti.hwnd = win::GetParent(hWnd);
        ti.uFlags = TTF_IDISHWND;
        ti.uId = reinterpret_cast<UINT_PTR>(hWnd);
    } else {
        ti.hwnd = hWnd;
        ti.uId = nIDTool;
    }
}

BOOL CToolTipCtrl::AddToolWithText(CWnd* pWnd, LPWSTR text, HINSTANCE hinst, const RECT* lpRectTool,
                                   UINT_PTR nIDTool) {
    if (pWnd == nullptr) return FALSE;
    TTTOOLINFOW ti;
    FillTool(ti, pWnd, nIDTool);
    // Without a rectangle, a tool with its own id covers the client area. With id 0 the rectangle
    // may stay empty, because the control ignores it under TTF_IDISHWND.
    if (lpRectTool != nullptr) ti.rect = *lpRectTool;
    else if (nIDTool != 0) pWnd->GetClientRect(&ti.rect);
    ti.hinst = hinst;
    ti.lpszText = text;
    return SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)) != 0;
}

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCWSTR lpszText, const RECT* lpRectTool, UINT_PTR nIDTool) {
    LPWSTR text = lpszText != nullptr ? const_cast<LPWSTR>(lpszText) : LPSTR_TEXTCALLBACKW;
    return AddToolWithText(pWnd, text, nullptr, lpRectTool, nIDTool);
}

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, UINT nIDText, const RECT* lpRectTool, UINT_PTR nIDTool) {
    // The id travels in the text pointer, and the control needs the module handle to load the
    // string from.
    return AddToolWithText(pWnd, const_cast<LPWSTR>(MAKEINTRESOURCEW(nIDText)), AfxGetResourceHandle(), lpRectTool,
                           nIDTool);
}

void CToolTipCtrl::DelTool(CWnd* pWnd, UINT_PTR nIDTool) {
    TTTOOLINFOW ti;
    FillTool(ti, pWnd, nIDTool);
    SendMessage(TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

void CToolTipCtrl::UpdateTipText(LPCWSTR lpszText, CWnd* pWnd, UINT_PTR nIDTool) {
    TTTOOLINFOW ti;
    FillTool(ti, pWnd, nIDTool);
    ti.lpszText = const_cast<LPWSTR>(lpszText);
    SendMessage(TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
}

}  // namespace mfc
