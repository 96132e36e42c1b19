/*
 * Supplies the behaviour that dialogs derived from CKSDialog share. F1, right clicks and help hit
 * tests end in the KSContextHelp functions, placement calls pass the dialog's handle to the
 * KSWindowPlacement functions, and focus on an edit field calls the touch keyboard. m_bContextHelp
 * governs the caption button and F1, but not the right click or the hit test.
 */
#include "shared/gui/KSDialog.h"

#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSContextHelp.h"
#include "shared/gui/KSTouchKeyboard.h"
#include "shared/gui/KSWindowPlacement.h"

using namespace win;

BEGIN_MESSAGE_MAP(CKSDialog, mfc::CDialog)
ON_WM_HELPINFO()
ON_WM_CONTEXTMENU()
ON_MESSAGE(mfc::WM_HELPHITTEST, OnHelpHitTest)
ON_CONTROL_RANGE(EN_SETFOCUS, 0, 60000, OnEditSetFocus)
END_MESSAGE_MAP()

CKSDialog::CKSDialog() = default;
CKSDialog::CKSDialog(UINT nIDTemplate, mfc::CWnd* pParentWnd) : mfc::CDialog(nIDTemplate, pParentWnd) {}
CKSDialog::CKSDialog(LPCWSTR lpszTemplateName, mfc::CWnd* pParentWnd) : mfc::CDialog(lpszTemplateName, pParentWnd) {}
CKSDialog::~CKSDialog() = default;

BOOL CKSDialog::OnInitDialog() {
    // The caption button is settled here once; changing m_bContextHelp later still switches F1 but
    // not the button.
    if (m_bContextHelp) ModifyStyleEx(0, WS_EX_CONTEXTHELP);
    return mfc::CDialog::OnInitDialog();
}

void CKSDialog::CenterOnCursorMonitor() { KSCenterOnCursorMonitor(m_hWnd); }

bool CKSDialog::RestoreWindowPlacement(WINDOWPLACEMENT* placement, bool keepSize) {
    return KSRestoreWindowPlacement(m_hWnd, placement, keepSize);
}

DWORD CKSDialog::SetDefaultButton(UINT nNewID) {
    // Read before SetDefID replaces it. The old button must then lose its default style by hand,
    // or two buttons would look like the default.
    const DWORD previous = GetDefID();
    // The high word carries the has-default marker; the id is the low word.
    if (HWND old = win::GetDlgItem(m_hWnd, LOWORD(previous)))
        win::SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    SetDefID(nNewID);
    if (HWND now = win::GetDlgItem(m_hWnd, static_cast<int>(nNewID)))
        win::SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    return previous;
}

BOOL CKSDialog::OnHelpInfo(HELPINFO* pHelpInfo) {
    if (m_bContextHelp && pHelpInfo != nullptr && pHelpInfo->iContextType == HELPINFO_WINDOW)
        KSWinHelpPair(static_cast<HWND>(pHelpInfo->hItemHandle), HELP_WM_HELP, static_cast<DWORD>(pHelpInfo->iCtrlId),
                      static_cast<DWORD>(pHelpInfo->dwContextId));
    return TRUE;
}

void CKSDialog::OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point) {
    POINT client = point;
    ScreenToClient(&client);
    // Left of or above the client area (a keyboard request's -1,-1 lands here too): not ours.
    if (client.x < 0 || client.y < 0) {
        Default();
        return;
    }
    // The request goes to the window the message named, while the pair describes the control
    // found. The two differ when the message names the dialog and the point lies on a child.
    HWND asked = mfc::CWnd::SafeHwnd(pWnd);
    if (HWND control = KSContextMenuControl(m_hWnd, asked, point))
        KSWinHelpPair(asked, HELP_CONTEXTMENU, static_cast<DWORD>(::win::GetDlgCtrlID(control)),
                      ::win::GetWindowContextHelpId(control));
}

LRESULT CKSDialog::OnHelpHitTest(WPARAM, LPARAM lParam) { return KSAnswerHelpHitTest(m_hWnd, m_nIDHelp, lParam); }

void CKSDialog::OnEditSetFocus(UINT) { KSShowTouchKeyboard(); }
