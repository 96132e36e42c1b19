/*
 * Presents a dialog object as a page of a property sheet. CommonConstruct fills the page record
 * with the template, the shared dialog procedure and a pointer back to the object, and the sheet's
 * create callback uses that pointer to attach the new window. From then on the sheet's
 * notifications arrive in OnNotify, which calls the matching virtual method and turns its yes or
 * no into the answer the sheet expects.
 */
#include "platform/mfc/dialogs/PropertyPage.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

namespace mfc {
namespace {

// The sheet makes the page's window now: attach it to its object when it is made.
UINT PageCallback(HWND, UINT message, PROPSHEETPAGEW* page) {
    // Other callback messages, such as the one for a page's release, need no work.
    if (message == PSPCB_CREATE && page != nullptr && page->lParam != 0)
        AfxHookWindowCreate(reinterpret_cast<CPropertyPage*>(page->lParam), true);
    // For PSPCB_CREATE, zero would stop the page from being made.
    return 1;
}

}  // namespace

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)

CPropertyPage::CPropertyPage() { CommonConstruct(nullptr, 0); }

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption, DWORD dwSize) {
    CommonConstruct(MAKEINTRESOURCEW(static_cast<WORD>(nIDTemplate)), nIDCaption);
    // Set after CommonConstruct, which writes the default size and would overwrite the caller's.
    m_psp.dwSize = dwSize;
}

CPropertyPage::CPropertyPage(LPCWSTR lpszTemplateName, UINT nIDCaption, DWORD dwSize) {
    CommonConstruct(lpszTemplateName, nIDCaption);
    m_psp.dwSize = dwSize;
}

void CPropertyPage::Construct(UINT nIDTemplate, UINT nIDCaption) {
    CommonConstruct(MAKEINTRESOURCEW(static_cast<WORD>(nIDTemplate)), nIDCaption);
}

void CPropertyPage::Construct(LPCWSTR lpszTemplateName, UINT nIDCaption) {
    CommonConstruct(lpszTemplateName, nIDCaption);
}

void CPropertyPage::CommonConstruct(LPCWSTR lpszTemplateName, UINT nIDCaption) {
    m_psp.dwSize = sizeof(PROPSHEETPAGEW);
    m_psp.dwFlags = PSP_USECALLBACK;
    m_psp.hInstance = AfxGetResourceHandle();
    m_psp.pszTemplate = lpszTemplateName;
    m_psp.pfnDlgProc = &AfxDlgProc;
    // The callback casts this back to the page, so the object must stay at its address while a
    // sheet uses the record.
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
    m_psp.pfnCallback = &PageCallback;
    m_lpszTemplateName = lpszTemplateName;
    // A numeric template such as 4101 gives m_nIDHelp 4101, while a template given by name gives
    // 0.
    m_nIDHelp = lpszTemplateName != nullptr && IS_INTRESOURCE(lpszTemplateName)
                    ? static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName))
                    : 0;
    // Without a loaded caption the flag stays off, and the sheet takes the title from the
    // template.
    if (nIDCaption != 0 && m_strCaption.LoadString(nIDCaption)) {
        // Points into m_strCaption's own buffer, so that string has to keep its text while the
        // record is in use.
        m_psp.pszTitle = m_strCaption;
        m_psp.dwFlags |= PSP_USETITLE;
    }
}

void CPropertyPage::SetModified(BOOL bChanged) {
    HWND sheet = win::GetParent(m_hWnd);
    if (sheet != nullptr)
        SendMessageW(sheet, bChanged ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

void CPropertyPage::CancelToClose() {
    HWND sheet = win::GetParent(m_hWnd);
    if (sheet != nullptr) SendMessageW(sheet, PSM_CANCELTOCLOSE, 0, 0);
}

BOOL CPropertyPage::OnSetActive() {
    if (m_bFirstSetActive)
        m_bFirstSetActive = false;   // OnInitDialog filled the controls
    else
        UpdateData(FALSE);
    return TRUE;
}

// A failed validation returns FALSE, which keeps the user on this page.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

BOOL CPropertyPage::OnApply() {
    OnOK();
    return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }
// Empty, because closing is the sheet's business and a page must not end itself as a dialog.
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }

// The sheet's keyboard interface serves its pages.
BOOL CPropertyPage::PreTranslateMessage(MSG*) { return FALSE; }

// Returning TRUE means the notification was handled; the answer itself travels in pResult. The
// senses differ: for PSN_KILLACTIVE and PSN_QUERYCANCEL a nonzero answer refuses, so the method's
// result is inverted.
BOOL CPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    switch (header->code) {
    case PSN_SETACTIVE:
        *pResult = OnSetActive() ? 0 : -1;
        return TRUE;
    case PSN_KILLACTIVE:
        *pResult = OnKillActive() ? FALSE : TRUE;
        return TRUE;
    case PSN_APPLY:
        *pResult = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
        return TRUE;
    case PSN_RESET:
        OnReset();
        *pResult = 0;
        return TRUE;
    case PSN_QUERYCANCEL:
        *pResult = OnQueryCancel() ? FALSE : TRUE;
        return TRUE;
    default:
        return CDialog::OnNotify(wParam, lParam, pResult);
    }
}

}  // namespace mfc
