// The framework's up-down control.
#pragma once
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/CommCtrl.h"

namespace mfc {

// Wraps an up-down control in typed calls. Create makes the window through CWnd; the other methods
// turn their arguments into a UDM_ message to it. The object adds no fields of its own, so range,
// position and buddy live in the control, and the window must exist before they are set or read.
class CSpinButtonCtrl : public CWnd {
public:
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(UPDOWN_CLASSW, nullptr, dwStyle, rect, pParentWnd, nID);
    }
    void SetRange32(int nLower, int nUpper) {
        SendMessage(UDM_SETRANGE32, static_cast<WPARAM>(nLower), static_cast<LPARAM>(nUpper));
    }
    void GetRange32(int& nLower, int& nUpper) const {
        SendMessage(UDM_GETRANGE32, reinterpret_cast<WPARAM>(&nLower), reinterpret_cast<LPARAM>(&nUpper));
    }
    // Returns the position that the control had before the call, not the new one.
    int SetPos32(int nPos) { return static_cast<int>(SendMessage(UDM_SETPOS32, 0, static_cast<LPARAM>(nPos))); }
    // lpbError (may be null) tells whether the buddy's text was no number in the range.
    int GetPos32(LPBOOL lpbError = nullptr) const {
        return static_cast<int>(SendMessage(UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(lpbError)));
    }
    // A null pWndBuddy is sent as a null handle. The result stands for the previous buddy.
    CWnd* SetBuddy(CWnd* pWndBuddy) {
        return CWnd::FromHandle(reinterpret_cast<HWND>(
            SendMessage(UDM_SETBUDDY, reinterpret_cast<WPARAM>(pWndBuddy != nullptr ? pWndBuddy->m_hWnd : nullptr))));
    }
    CWnd* GetBuddy() const { return CWnd::FromHandle(reinterpret_cast<HWND>(SendMessage(UDM_GETBUDDY))); }
};

}  // namespace mfc
