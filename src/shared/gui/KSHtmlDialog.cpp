/*
 * Puts a browser where the template has a placeholder, loads a resource page or an address into
 * it, and turns the page's commands into delegate calls. OnInitDialog gives the control its
 * command source before it loads anything, so that a page's commands can be judged from the start.
 * The dialog passes itself as the host, and the control reports back through OnLocalCommand and
 * OnDocumentLoaded.
 */
#include "shared/gui/KSHtmlDialog.h"

using namespace win;

CKSHtmlDialog::CKSHtmlDialog(UINT nIDTemplate, mfc::CWnd* pParentWnd, UINT nPlaceholderID, bool bScrollBars)
    : CKSDialog(nIDTemplate, pParentWnd),
      CKSHtmlHostHandlers(DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_THEME | (bScrollBars ? 0 : DOCHOSTUIFLAG_SCROLL_NO)),
      m_nPlaceholderID(nPlaceholderID) {}

CKSHtmlDialog::~CKSHtmlDialog() {
    // The control's window goes while the control is still there.
    if (m_hWnd != nullptr) DestroyWindow();
}

BOOL CKSHtmlDialog::OnInitDialog() {
    CKSDialog::OnInitDialog();
    if (!m_ctrl.CreateInPlace(m_nPlaceholderID, this, this)) {
        // Read at once, before another call can change it; it is used only when the control kept
        // no error of its own.
        const DWORD error = GetLastError();
        m_dwInitError = m_ctrl.m_dwLastError != 0 ? m_ctrl.m_dwLastError : error;
        return FALSE;
    }
    // A resource takes precedence over an address; with neither, the browser stays without a page.
    if (m_nHtmlResID != 0) {
        m_ctrl.SetCommandSource(nullptr);
        m_ctrl.LoadFromResource(m_nHtmlResID);
    } else if (!m_strURL.IsEmpty()) {
        m_ctrl.SetCommandSource(m_strURL);
        m_ctrl.Navigate2(u"about:blank");
        m_ctrl.Navigate2(m_strURL);
    }
    if (!m_strTitle.IsEmpty()) SetWindowText(m_strTitle);
    return TRUE;
}

void CKSHtmlDialog::OnLocalCommand(CKSList<CKSNamedValue>& commands) {
    bool close = false;
    for (POSITION p = commands.GetHeadPosition(); p != nullptr;) {
        const CKSNamedValue& command = commands.GetNext(p);
        void* delegate = nullptr;
        if (m_pDelegates != nullptr && !m_pDelegates->IsEmpty() && m_pDelegates->Lookup(command.m_name, delegate) &&
            delegate != nullptr)
            static_cast<IKSHtmlCommandDelegate*>(delegate)->Execute(command.m_value);
        if (mfc::CString(static_cast<const WCHAR*>(command.m_name)).CompareNoCase(u"close") == 0) close = true;
    }
    // Ending waits for the loop, so commands listed after "close" still run.
    if (close) EndDialog(IDOK);
}

void CKSHtmlDialog::OnDocumentLoaded() {
    if (m_strTitle.IsEmpty() && !m_ctrl.m_strTitle.IsEmpty()) SetWindowText(m_ctrl.m_strTitle);
}
