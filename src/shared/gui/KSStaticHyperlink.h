// A static text that behaves as a web link: underlined in the link colour (purple once opened),
// opened with the shell on a click or Space, with the address as its tooltip.
#pragma once
#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/gdi/Font.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/gdi/Point.h"
#include "platform/mfc/controls/Static.h"
#include "platform/mfc/controls/ToolTipCtrl.h"

class CKSStaticHyperlink : public mfc::CStatic {
public:
    CKSStaticHyperlink();
    ~CKSStaticHyperlink() override;

    mfc::CString m_strAddress;            // empty: the control's own text, taken at the first click
    win::UINT m_nNotifyMessage = 0;       // not 0: a click posts this to the parent instead of opening

    win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;

protected:
    afx_msg void OnClicked();
    afx_msg win::HBRUSH CtlColor(mfc::CDC* pDC, win::UINT nCtlColor);
    afx_msg win::UINT OnGetDlgCode();
    afx_msg void OnSetFocus(mfc::CWnd* pOldWnd);
    afx_msg void OnKillFocus(mfc::CWnd* pNewWnd);
    afx_msg void OnChar(win::UINT nChar, win::UINT nRepCnt, win::UINT nFlags);
    afx_msg win::LRESULT OnNcHitTest(mfc::CPoint point);
    afx_msg void OnMouseMove(win::UINT nFlags, mfc::CPoint point);
    afx_msg void OnCaptureChanged(mfc::CWnd* pWnd);

    DECLARE_MESSAGE_MAP()

private:
    void DrawFocusFrame();

    mfc::CFont m_fontUnderline;
    mfc::CToolTipCtrl m_toolTip;
    win::BOOL m_bVisited = win::FALSE;
    win::COLORREF m_crVisited = 0x800080;
    win::COLORREF m_crLink = 0xFF0000;
};
