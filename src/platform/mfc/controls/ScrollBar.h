// The framework's scroll bar control.
#pragma once
#include "platform/mfc/app/Wnd.h"

namespace mfc {

// Creates a scroll bar control and reads or sets its position and range through SBM_ messages; the
// values are kept by the window.
class CScrollBar : public CWnd {
public:
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(u"ScrollBar", nullptr, dwStyle, rect, pParentWnd, nID);
    }
    int GetScrollPos() const { return static_cast<int>(SendMessage(SBM_GETPOS)); }
    int SetScrollPos(int nPos, BOOL bRedraw = TRUE) {
        return static_cast<int>(SendMessage(SBM_SETPOS, static_cast<WPARAM>(nPos), bRedraw));
    }
    void GetScrollRange(int* lpMinPos, int* lpMaxPos) const {
        SendMessage(SBM_GETRANGE, reinterpret_cast<WPARAM>(lpMinPos), reinterpret_cast<LPARAM>(lpMaxPos));
    }
    void SetScrollRange(int nMinPos, int nMaxPos, BOOL bRedraw = TRUE) {
        // The redraw choice picks the message here, since both parameters are taken up by the
        // limits.
        SendMessage(bRedraw ? SBM_SETRANGEREDRAW : SBM_SETRANGE, static_cast<WPARAM>(nMinPos),
                    static_cast<LPARAM>(nMaxPos));
    }
    BOOL SetScrollInfo(LPSCROLLINFO lpScrollInfo, BOOL bRedraw = TRUE) {
        SendMessage(SBM_SETSCROLLINFO, static_cast<WPARAM>(bRedraw), reinterpret_cast<LPARAM>(lpScrollInfo));
        // The message answers the scroll position, where 0 is an ordinary value, so it is not used
        // as a success flag.
        return TRUE;
    }
    BOOL GetScrollInfo(LPSCROLLINFO lpScrollInfo, UINT nMask = SIF_ALL) const {
        // Overwrites the caller's size and mask; lpScrollInfo must not be null.
        lpScrollInfo->cbSize = sizeof(SCROLLINFO);
        lpScrollInfo->fMask = nMask;
        return SendMessage(SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(lpScrollInfo)) != 0;
    }
};

}  // namespace mfc
