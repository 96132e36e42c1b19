/*
 * Wraps the platform's property sheet in an object that holds a list of page objects. Before the
 * window exists, the methods change only the page list and the header; once it exists, they also
 * send the sheet its PSM_ messages. DoModal and Create both go through BuildPages, which turns the
 * list into the header's page array, then hook window creation so that the new sheet window is
 * attached to this object. The list holds plain pointers, so the pages must outlive their use by
 * the sheet.
 */
#include "platform/mfc/dialogs/PropertySheet.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <algorithm>

namespace mfc {

IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

BEGIN_MESSAGE_MAP(CPropertySheet, CWnd)
ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
END_MESSAGE_MAP()

CPropertySheet::CPropertySheet() { CommonConstruct(nullptr, 0); }

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage) {
    Construct(nIDCaption, pParentWnd, iSelectPage);
}

CPropertySheet::CPropertySheet(LPCWSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage) {
    Construct(pszCaption, pParentWnd, iSelectPage);
}

void CPropertySheet::Construct(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage) {
    m_strCaption.LoadString(nIDCaption);
    CommonConstruct(pParentWnd, iSelectPage);
}

void CPropertySheet::Construct(LPCWSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage) {
    m_strCaption = pszCaption;
    CommonConstruct(pParentWnd, iSelectPage);
}

void CPropertySheet::CommonConstruct(CWnd* pParentWnd, UINT iSelectPage) {
    m_psh.dwSize = sizeof(PROPSHEETHEADERW);
    m_psh.dwFlags = PSH_PROPSHEETPAGE;
    m_psh.nStartPage = iSelectPage;
    m_pParentWnd = pParentWnd;
}

// Rebuilt from scratch for each run, so changes made to a page's m_psp or to the caption before
// then take effect. The header points into m_records and m_strCaption, which therefore have to
// stay unchanged while PropertySheetW reads them.
void CPropertySheet::BuildPages() {
    m_records.clear();
    for (CPropertyPage* page : m_pages) m_records.push_back(page->m_psp);
    m_psh.dwFlags |= PSH_PROPSHEETPAGE;
    m_psh.nPages = static_cast<UINT>(m_records.size());
    m_psh.ppsp = m_records.data();
    m_psh.hInstance = AfxGetResourceHandle();
    m_psh.pszCaption = m_strCaption;
    // Tries the given parent, then the main window, and otherwise leaves the sheet unowned.
    // GA_ROOT replaces a child window with its top-level window, the one that has to be disabled
    // during a modal run.
    HWND owner = SafeHwnd(m_pParentWnd);
    if (owner == nullptr) owner = SafeHwnd(AfxGetMainWnd());
    m_psh.hwndParent = owner != nullptr ? GetAncestor(owner, GA_ROOT) : nullptr;
}

INT_PTR CPropertySheet::DoModal() {
    BuildPages();
    // An earlier Create on the same object would have left this flag set.
    m_psh.dwFlags &= ~PSH_MODELESS;
    AfxHookWindowCreate(this);
    INT_PTR result = PropertySheetW(&m_psh);
    // Removes the hook even if no window was made, so it cannot catch some unrelated window later.
    AfxUnhookWindowCreate();
    // A window still attached after the modal run is destroyed here, which frees the object for
    // another run.
    if (m_hWnd != nullptr) DestroyWindow();
    return result;
}

BOOL CPropertySheet::Create(CWnd* pParentWnd, DWORD /*dwStyle*/, DWORD /*dwExStyle*/) {
    // A null parent keeps the one given at construction.
    if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
    BuildPages();
    m_psh.dwFlags |= PSH_MODELESS;
    AfxHookWindowCreate(this);
    INT_PTR sheet = PropertySheetW(&m_psh);
    AfxUnhookWindowCreate();
    // A modeless PropertySheetW returns the window's handle, so both 0 and -1 mean failure. The
    // hook must also have attached the window.
    return sheet != 0 && sheet != -1 && m_hWnd != nullptr;
}

LRESULT CPropertySheet::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

// Passes WM_INITDIALOG on to the sheet's own procedure, so an override should call this for the
// normal setup.
BOOL CPropertySheet::OnInitDialog() { return static_cast<BOOL>(Default()); }

BOOL CPropertySheet::PreTranslateMessage(MSG* pMsg) {
    // A true result means the sheet has used the message, and it must not be dispatched again.
    return m_hWnd != nullptr && SendMessageW(m_hWnd, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(pMsg)) != 0;
}

void CPropertySheet::AddPage(CPropertyPage* pPage) {
    if (pPage == nullptr) return;
    m_pages.push_back(pPage);
    // A sheet already open has its own page list, so the page is also handed to the window.
    if (m_hWnd != nullptr) {
        HPROPSHEETPAGE handle = CreatePropertySheetPageW(&pPage->m_psp);
        if (handle != nullptr) SendMessageW(m_hWnd, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(handle));
    }
}

// An unknown page gives index -1, which the other overload ignores.
void CPropertySheet::RemovePage(CPropertyPage* pPage) { RemovePage(GetPageIndex(pPage)); }

void CPropertySheet::RemovePage(int nPage) {
    if (nPage < 0 || nPage >= GetPageCount()) return;
    // Sent before the erase, while nPage still means the same page in both lists. Later pages then
    // move down by one.
    if (m_hWnd != nullptr) SendMessageW(m_hWnd, PSM_REMOVEPAGE, static_cast<WPARAM>(nPage), 0);
    m_pages.erase(m_pages.begin() + nPage);
}

int CPropertySheet::GetPageCount() const { return static_cast<int>(m_pages.size()); }

CPropertyPage* CPropertySheet::GetPage(int nPage) const {
    return nPage >= 0 && nPage < GetPageCount() ? m_pages[static_cast<size_t>(nPage)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage* pPage) const {
    auto at = std::find(m_pages.begin(), m_pages.end(), pPage);
    return at == m_pages.end() ? -1 : static_cast<int>(at - m_pages.begin());
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    if (m_hWnd != nullptr) {
        auto page = reinterpret_cast<HWND>(SendMessageW(m_hWnd, PSM_GETCURRENTPAGEHWND, 0, 0));
        // Pages not shown yet have no window. The null check keeps them from matching when the
        // sheet reports no current page.
        for (CPropertyPage* p : m_pages)
            if (p->m_hWnd != nullptr && p->m_hWnd == page) return p;
        return nullptr;
    }
    // With no window yet, the active page is the one the sheet would start on, or null if that
    // index is out of range.
    return GetPage(static_cast<int>(m_psh.nStartPage));
}

int CPropertySheet::GetActiveIndex() const { return GetPageIndex(GetActivePage()); }

BOOL CPropertySheet::SetActivePage(int nPage) {
    if (nPage < 0 || nPage >= GetPageCount()) return FALSE;
    if (m_hWnd == nullptr) {
        m_psh.nStartPage = static_cast<UINT>(nPage);
        return TRUE;
    }
    return SendMessageW(m_hWnd, PSM_SETCURSEL, static_cast<WPARAM>(nPage), 0) != 0;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* pPage) { return SetActivePage(GetPageIndex(pPage)); }

CWnd* CPropertySheet::GetTabControl() const {
    return FromHandle(reinterpret_cast<HWND>(SendMessageW(m_hWnd, PSM_GETTABCONTROL, 0, 0)));
}

BOOL CPropertySheet::PressButton(int nButton) {
    if (m_hWnd == nullptr) return FALSE;
    SendMessageW(m_hWnd, PSM_PRESSBUTTON, static_cast<WPARAM>(nButton), 0);
    // TRUE says that the press was sent, not that a page accepted it.
    return TRUE;
}

void CPropertySheet::SetTitle(LPCWSTR lpszText, UINT nStyle) {
    // Kept even without a window, so the next BuildPages uses the new title.
    m_strCaption = lpszText;
    if (m_hWnd != nullptr) SendMessageW(m_hWnd, PSM_SETTITLEW, nStyle, reinterpret_cast<LPARAM>(lpszText));
}

}  // namespace mfc
