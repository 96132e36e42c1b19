/*
 * Answers help requests for the controls that belong to the sheet and passes placement on to the
 * shared window helpers. F1 and the context menu both end in KSWinHelpPair with one control id and
 * the help id SheetHelpId derives from it.
 */
#include "shared/gui/KSPropertySheet.h"

#include "platform/ui/input/Input.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSContextHelp.h"
#include "shared/gui/KSWindowPlacement.h"

using namespace win;

namespace {

// The sheet's own controls (OK, Cancel, Apply, the tab control) are told apart from the pages'.
DWORD SheetHelpId(DWORD controlId) { return controlId + 0x10000; }

}  // namespace

BEGIN_MESSAGE_MAP(CKSPropertySheet, mfc::CPropertySheet)
ON_WM_HELPINFO()
ON_WM_CONTEXTMENU()
END_MESSAGE_MAP()

CKSPropertySheet::CKSPropertySheet(UINT nIDCaption, mfc::CWnd* pParentWnd, UINT iSelectPage, BOOL bContextHelp)
    : mfc::CPropertySheet(nIDCaption, pParentWnd, iSelectPage), m_bContextHelp(bContextHelp) {}

CKSPropertySheet::CKSPropertySheet(LPCWSTR pszCaption, mfc::CWnd* pParentWnd, UINT iSelectPage, BOOL bContextHelp)
    : mfc::CPropertySheet(pszCaption, pParentWnd, iSelectPage), m_bContextHelp(bContextHelp) {}

CKSPropertySheet::~CKSPropertySheet() = default;

BOOL CKSPropertySheet::OnInitDialog() {
    // Set before the base initialises the sheet.
    if (m_bContextHelp) ModifyStyleEx(0, WS_EX_CONTEXTHELP);
    return mfc::CPropertySheet::OnInitDialog();
}

void CKSPropertySheet::CenterOnCursorMonitor() { KSCenterOnCursorMonitor(m_hWnd); }

bool CKSPropertySheet::RestoreWindowPlacement(WINDOWPLACEMENT* placement, bool keepSize) {
    return KSRestoreWindowPlacement(m_hWnd, placement, keepSize);
}

BOOL CKSPropertySheet::OnHelpInfo(HELPINFO* pHelpInfo) {
    // Requests for menu items are dropped, yet still answered with TRUE as handled.
    if (pHelpInfo != nullptr && pHelpInfo->iContextType == HELPINFO_WINDOW) {
        const auto id = static_cast<DWORD>(pHelpInfo->iCtrlId);
        KSWinHelpPair(static_cast<HWND>(pHelpInfo->hItemHandle), HELP_WM_HELP, id, SheetHelpId(id));
    }
    return TRUE;
}

void CKSPropertySheet::OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point) {
    // The default handling goes first, and the sheet asks for help only when that answers 1.
    if (Default() != 1) return;
    HWND asked = mfc::CWnd::SafeHwnd(pWnd);
    // The id comes from the control found for the point, while the request goes to the window
    // named by the message. For OK, id 1 is paired with 0x10001.
    if (HWND control = KSContextMenuControl(m_hWnd, asked, point)) {
        const auto id = static_cast<DWORD>(::win::GetDlgCtrlID(control));
        KSWinHelpPair(asked, HELP_CONTEXTMENU, id, SheetHelpId(id));
    }
}
