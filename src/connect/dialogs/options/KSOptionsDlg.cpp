/*
 * Assembles a modal property sheet from pages chosen by the users' USB policy and the host's
 * configuration, and guards its closing. The constructor makes the pages and adds them in tab
 * order, OnInitDialog sets icon and placement once the window exists, OnDestroy stores the
 * placement, and the destructor takes the pages out again. Cancel goes through OnCancel, which
 * works from the pages' own m_bModified marks and lets the sheet close unless a page refuses its
 * changes.
 */
#include "connect/dialogs/options/KSOptionsDlg.h"

#include "connect/app/KSUserContextList.h"
#include "connect/dialogs/options/IKSOptionsHost.h"
#include "connect/dialogs/options/KSBrokerTab.h"
#include "connect/dialogs/options/KSGeneralTab.h"
#include "connect/dialogs/options/KSHotkeysTab.h"
#include "connect/dialogs/options/KSLogTab.h"
#include "connect/dialogs/options/KSUSBTab.h"
#include "connect/dialogs/options/KSViewersTab.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowPlacement.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSAboutTab.h"
#include "shared/gui/KSMessageBox.h"

#include <vector>

using namespace win;

namespace {

// The window system takes the sheet's icons by these values, as Windows does.
constexpr UINT kSetIcon = 0x0080;   // WM_SETICON
constexpr WPARAM kIconSmall = 0;
constexpr WPARAM kIconBig = 1;

// Holds the list's lock for the whole walk, so that the count and the entries belong together, and
// stops at the first user who has the flag. A null list counts as no such user.
bool AnyUserWithUsb(CKSUserContextList* users) {
    if (users == nullptr) return false;
    CKSAutoLock lock(users->GetLock());
    bool enabled = false;
    for (std::int32_t i = 0; i < users->GetCount() && !enabled; ++i) {
        if (CKSUserContext* user = users->GetAt(i)) {
            // Read before Release, which gives back the reference GetAt handed out; after it the
            // user may be gone.
            enabled = (user->m_userPolicy.m_flags & CKSUserPolicy::USB_ENABLED) != 0;
            user->Release();
        }
    }
    return enabled;
}

}  // namespace

// Command 2 is IDCANCEL; routing it here puts the question about unsaved changes before the
// closing.
BEGIN_MESSAGE_MAP(CKSOptionsDlg, CKSPropertySheet)
ON_COMMAND(2, OnCancelCommand)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CKSOptionsDlg::CKSOptionsDlg(CKSMruComboBox* brokerAddresses, mfc::CWnd* parent, IKSOptionsHost* host,
                             CKSGeneralPolicy* policy, CKSUserContextList* users)
    : CKSPropertySheet(IDD, parent, 0, FALSE), m_host(host) {
    m_psh.dwFlags &= ~PSH_HASHELP;
    // The order of these Add calls is the order of the tabs: General is 0, Broker 1, Hotkeys 2,
    // and Viewers 3, or 4 when the USB page comes in before it. The host is dereferenced below, so
    // it may not be null.
    m_pGeneralTab = std::make_unique<CKSGeneralTab>(policy, host);
    Add(m_pGeneralTab.get());
    m_pBrokerTab = std::make_unique<CKSBrokerTab>(brokerAddresses, host);
    Add(m_pBrokerTab.get());
    m_pHotkeysTab = std::make_unique<CKSHotkeysTab>(host);
    Add(m_pHotkeysTab.get());
    if (AnyUserWithUsb(users)) {
        m_pUSBTab = std::make_unique<CKSUSBTab>();
        Add(m_pUSBTab.get());
    }
    m_pViewersTab = std::make_unique<CKSViewersTab>(host);
    Add(m_pViewersTab.get());
    m_pLogTab = std::make_unique<CKSLogTab>(host->GetConfig(), host->GetLog(), host);
    Add(m_pLogTab.get());
    // The "shell" switch alone keeps the About page; only the machine's setting takes it away.
    if (!host->GetConfig().GetRunAsShell()) {
        m_pAboutTab = std::make_unique<CKSAboutTab>(u"Kestrova Connect", u"2024.1.3.0", u"2024.1", 130, 131, 51);
        Add(m_pAboutTab.get());
        std::vector<UINT> options;
        host->GetInstalledOptions(options);
        for (UINT id : options) {
            CKSString text;
            text.LoadString(id);
            m_pAboutTab->m_installedOptions.AddTail(mfc::CString(static_cast<const WCHAR*>(text)));
        }
    }
}

// Empties the sheet first, so that it holds no pointer to a page by the time the page is deleted.
CKSOptionsDlg::~CKSOptionsDlg() {
    while (GetPageCount() > 0) RemovePage(0);
    m_pAboutTab.reset();
    m_pLogTab.reset();
    m_pViewersTab.reset();
    m_pUSBTab.reset();
    m_pHotkeysTab.reset();
    m_pBrokerTab.reset();
    m_pGeneralTab.reset();
    KSRemoveOpenDialog(IDD);
}

// Hands the sheet a bare pointer; the unique_ptr member stays the owner.
void CKSOptionsDlg::Add(CKSPropertyPage* page) {
    page->m_psp.dwFlags &= ~PSP_HASHELP;
    AddPage(page);
}

BOOL CKSOptionsDlg::OnInitDialog() {
    CKSPropertySheet::OnInitDialog();
    if (HICON icon = m_host->GetProgramIcon()) {
        SendMessage(kSetIcon, kIconSmall, reinterpret_cast<LPARAM>(icon));
        SendMessage(kSetIcon, kIconBig, reinterpret_cast<LPARAM>(icon));
    }
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    CKSUserConfig config(false);
    // A placement that can't be read and one that RestoreWindowPlacement turns down both end in
    // centring.
    if (!config.ReadWindowPlacement(kPlacementName, &placement) || !RestoreWindowPlacement(&placement, true))
        CenterOnCursorMonitor();
    ::win::SetForegroundWindow(m_hWnd);
    KSAddOpenDialog(IDD, m_hWnd);
    return TRUE;
}

// The handle is still valid during WM_DESTROY, so the last position can be read from it here,
// whichever way the sheet was closed.
void CKSOptionsDlg::OnDestroy() {
    CKSUserConfig::SaveWindowPlacementOf(m_hWnd, kPlacementName);
    Default();
}

void CKSOptionsDlg::OnCancelCommand() { OnCancel(); }

void CKSOptionsDlg::OnCancel() {
    std::vector<CKSPropertyPage*> modified;
    for (int i = 0; i < GetPageCount(); ++i) {
        auto* page = static_cast<CKSPropertyPage*>(GetPage(i));
        if (page != nullptr && page->m_bModified) modified.push_back(page);
    }
    if (!modified.empty()) {
        CKSString question;
        question.LoadString(47);
        const HWND owner = m_hWnd != nullptr ? m_hWnd : mfc::CWnd::SafeHwnd(mfc::AfxGetMainWnd());
        if (KSMessageBox(owner, question, mfc::AfxGetAppName(), MB_ICONQUESTION | MB_YESNO) == IDYES) {
            bool refused = false;
            for (CKSPropertyPage* page : modified) {
                // A refusal doesn't stop the loop. If General applies and Broker refuses, General
                // loses its mark and stays written, Broker keeps its mark, and the next Cancel
                // asks again.
                const BOOL applied = page->OnApply();
                page->SetModified(!applied);
                if (!applied) refused = true;
            }
            if (refused) return;   // the refusing page said why; the sheet stays
        }
    }
    // Reached when nothing was modified, when the answer was not Yes, or when each modified page
    // was applied.
    PressButton(PSBTN_CANCEL);
}
