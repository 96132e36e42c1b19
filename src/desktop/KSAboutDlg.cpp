/*
 * Builds a one-page property sheet and fills its page before the window exists. The constructor
 * sets the sheet flags, copies the application's installed options into the page and adds it.
 * OnInitDialog then sets the icon, rearranges the buttons and records the window handle in a
 * shared table, which the destructor clears.
 */
#include "desktop/KSAboutDlg.h"

#include "desktop/KSKestrovaDesktop.h"
#include "desktop/KSKestrovaDesktopDlg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSList.h"

using namespace win;

CKSAboutDlg::CKSAboutDlg(mfc::CWnd* pParent) : CKSPropertySheet(kCaption, pParent) {
    m_psh.dwFlags &= ~PSH_HASHELP;
    m_psh.dwFlags |= PSH_NOAPPLYNOW;
    m_pAboutTab = std::make_unique<CKSAboutTab>(CKSKestrovaDesktop::kProductName, u"2024.1.4.0", u"2024.1", 130, 131, 0);
    m_pAboutTab->m_psp.dwFlags &= ~PSP_HASHELP;
    if (auto* app = static_cast<CKSKestrovaDesktop*>(mfc::AfxGetApp())) {
        CKSList<CKSString> options;
        app->m_settings.GetInstalledOptions(options);
        // GetNext moves position on, so the loop header has no step.
        for (auto position = options.GetHeadPosition(); position;)
            m_pAboutTab->m_installedOptions.AddTail(static_cast<const WCHAR*>(options.GetNext(position)));
    }
    AddPage(m_pAboutTab.get());
}

// The page leaves the sheet before it is freed, so the sheet never holds a pointer to a destroyed
// page.
CKSAboutDlg::~CKSAboutDlg() {
    while (GetPageCount() > 0) RemovePage(0);
    m_pAboutTab.reset();
    KSOpenWindows()[kOpenWindowNumber] = nullptr;
}

BOOL CKSAboutDlg::OnInitDialog() {
    const BOOL result = CKSPropertySheet::OnInitDialog();
    auto* app = static_cast<CKSKestrovaDesktop*>(mfc::AfxGetApp());
    HICON icon = app ? app->m_hIcon : nullptr;
    SendMessageW(m_hWnd, 0x0080 /* WM_SETICON */, 0, reinterpret_cast<LPARAM>(icon));
    SendMessageW(m_hWnd, 0x0080, 1, reinterpret_cast<LPARAM>(icon));
    if (mfc::CWnd* cancel = GetDlgItem(IDCANCEL)) cancel->ShowWindow(SW_HIDE);
    if (mfc::CWnd* ok = GetDlgItem(IDOK)) {
        RECT button{}, sheet{};
        ok->GetWindowRect(&button);
        // GetWindowRect gives screen coordinates, while MoveWindow takes the parent's client
        // coordinates.
        ScreenToClient(&button);
        GetClientRect(&sheet);
        const int width = button.right - button.left;
        // A 400 wide client area and an 80 wide button give a left edge of 160.
        ok->MoveWindow((sheet.right - sheet.left - width) / 2, button.top, width, button.bottom - button.top);
    }
    KSOpenWindows()[kOpenWindowNumber] = m_hWnd;
    return result;
}
