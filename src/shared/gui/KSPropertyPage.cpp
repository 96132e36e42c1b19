/*
 * Ties the controls of an option page to context help and opens the touch keyboard when an edit
 * field or combo box gets the focus. OnInitDialog gives the child windows their help ids; the
 * context menu handler later reads them back, while OnHelpInfo computes the same id from the
 * control id.
 */
#include "shared/gui/KSPropertyPage.h"

#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSContextHelp.h"
#include "shared/gui/KSTouchKeyboard.h"

using namespace win;

namespace {

// Help base 100 and control 1019 give 0x806403FB. The mask keeps a control id of -1, as static
// texts often have, from overwriting the upper half; it becomes 0xFFFF.
DWORD PageHelpId(UINT helpBase, DWORD controlId) {
    return ((0x8000u | helpBase) << 16) | (controlId & 0xFFFFu);
}

}  // namespace

BOOL KSSetContextHelpIdProc(HWND hWnd, LPARAM lParam) {
    SetWindowContextHelpId(hWnd, PageHelpId(static_cast<UINT>(lParam), static_cast<DWORD>(::win::GetDlgCtrlID(hWnd))));
    return TRUE;
}

using CPropertyPage = mfc::CPropertyPage;
IMPLEMENT_DYNCREATE(CKSPropertyPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CKSPropertyPage, mfc::CPropertyPage)
ON_WM_HELPINFO()
ON_WM_CONTEXTMENU()
ON_MESSAGE(mfc::WM_HELPHITTEST, OnHelpHitTest)
ON_CONTROL_RANGE(CBN_SETFOCUS, 0, 60000, OnEditSetFocus)
ON_CONTROL_RANGE(EN_SETFOCUS, 0, 60000, OnEditSetFocus)
END_MESSAGE_MAP()

CKSPropertyPage::CKSPropertyPage() = default;

CKSPropertyPage::CKSPropertyPage(UINT nIDTemplate, UINT nIDCaption)
    : mfc::CPropertyPage(nIDTemplate, nIDCaption, sizeof(PROPSHEETPAGEW)), m_nHelpBase(nIDTemplate) {}

CKSPropertyPage::~CKSPropertyPage() = default;

DWORD CKSPropertyPage::HelpIdOf(DWORD controlId) const { return PageHelpId(m_nHelpBase, controlId); }

BOOL CKSPropertyPage::OnInitDialog() {
    mfc::CDialog::OnInitDialog();
    // Runs after the base call, when the controls exist. EnumChildWindows also reaches children of
    // children, such as the edit field inside a combo box.
    EnumChildWindows(m_hWnd, &KSSetContextHelpIdProc, static_cast<LPARAM>(m_nHelpBase));
    return TRUE;
}

void CKSPropertyPage::OnOK() {
    UpdateData(TRUE);
    SetModified(FALSE);
    mfc::CPropertyPage::OnOK();
}

void CKSPropertyPage::SetModified(BOOL bChanged) {
    m_bModified = bChanged;
    mfc::CPropertyPage::SetModified(bChanged);
}

BOOL CKSPropertyPage::SaveData() { return UpdateData(TRUE); }

BOOL CKSPropertyPage::OnHelpInfo(HELPINFO* pHelpInfo) {
    // Requests for menu items are ignored but still answered with TRUE.
    if (pHelpInfo != nullptr && pHelpInfo->iContextType == HELPINFO_WINDOW) {
        const auto id = static_cast<DWORD>(pHelpInfo->iCtrlId);
        KSWinHelpPair(static_cast<HWND>(pHelpInfo->hItemHandle), HELP_WM_HELP, id, HelpIdOf(id));
    }
    return TRUE;
}

void CKSPropertyPage::OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point) {
    HWND asked = mfc::CWnd::SafeHwnd(pWnd);
    if (HWND control = KSContextMenuControl(m_hWnd, asked, point))
        KSWinHelpPair(asked, HELP_CONTEXTMENU, static_cast<DWORD>(::win::GetDlgCtrlID(control)),
                      ::win::GetWindowContextHelpId(control));
}

LRESULT CKSPropertyPage::OnHelpHitTest(WPARAM, LPARAM lParam) { return KSAnswerHelpHitTest(m_hWnd, m_nIDHelp, lParam); }

// The message map sends both focus notifications here for control ids 0 to 60000; a control with a
// higher id does not open the keyboard.
void CKSPropertyPage::OnEditSetFocus(UINT) { KSShowTouchKeyboard(); }
