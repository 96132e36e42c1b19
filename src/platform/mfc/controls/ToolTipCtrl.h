// The framework's tooltip control.
#pragma once
#include "platform/mfc/app/Wnd.h"

namespace mfc {

class CToolTipCtrl : public CWnd {
public:
    BOOL Create(CWnd* pParentWnd, DWORD dwStyle = 0);
    // A tool of pWnd: with nIDTool 0 the window itself (identified by its handle), else the
    // rectangle of its client area. A null text asks pWnd with TTN_NEEDTEXT.
    BOOL AddTool(CWnd* pWnd, LPCWSTR lpszText = nullptr, const RECT* lpRectTool = nullptr, UINT_PTR nIDTool = 0);
    BOOL AddTool(CWnd* pWnd, UINT nIDText, const RECT* lpRectTool = nullptr, UINT_PTR nIDTool = 0);
    void DelTool(CWnd* pWnd, UINT_PTR nIDTool = 0);
    void UpdateTipText(LPCWSTR lpszText, CWnd* pWnd, UINT_PTR nIDTool = 0);
    void Activate(BOOL bActivate) { SendMessage(TTM_ACTIVATE, static_cast<WPARAM>(bActivate)); }
    void RelayEvent(LPMSG lpMsg) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(lpMsg)); }
    void SetDelayTime(UINT nDelay) { SendMessage(TTM_SETDELAYTIME, TTDT_AUTOMATIC, static_cast<LPARAM>(nDelay)); }
    void SetDelayTime(DWORD dwDuration, int iTime) {
        SendMessage(TTM_SETDELAYTIME, dwDuration, MAKELONG(iTime, 0));
    }
    int SetMaxTipWidth(int iWidth) {
        return static_cast<int>(SendMessage(TTM_SETMAXTIPWIDTH, 0, static_cast<LPARAM>(iWidth)));
    }
    void Pop() { SendMessage(TTM_POP); }

private:
    static void FillTool(TTTOOLINFOW& ti, CWnd* pWnd, UINT_PTR nIDTool);
    BOOL AddToolWithText(CWnd* pWnd, LPWSTR text, HINSTANCE hinst, const RECT* lpRectTool, UINT_PTR nIDTool);
};

}  // namespace mfc
