/*
 * Keeps the third tab's state in step with the backup frequency. The constructor's value is
 * applied in OnInitDialog, once the tab control exists; after that, CBackupTab::WM_FREQUENCY
 * messages bring new values in lParam. Both go through EnableArchiveTab, and m_dwFrequency keeps
 * the starting value.
 */
#include "agent_config/LoggingSheet.h"

#include "agent_config/BackupTab.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

using namespace win;

BEGIN_MESSAGE_MAP(CLoggingSheet, CKSPropertySheet)
ON_MESSAGE(CBackupTab::WM_FREQUENCY, OnFrequency)
END_MESSAGE_MAP()

CLoggingSheet::CLoggingSheet(DWORD frequency) : CKSPropertySheet(10062u, nullptr, 0, FALSE), m_dwFrequency(frequency) {
    m_psh.dwFlags |= PSH_NOAPPLYNOW;
    m_psh.dwFlags &= ~PSH_HASHELP;
}

CLoggingSheet::~CLoggingSheet() {
    // m_tab is a member and is destroyed right after this body, so a window still attached to it
    // is released first.
    if (m_tab.m_hWnd != nullptr) m_tab.UnsubclassWindow();
}

BOOL CLoggingSheet::OnInitDialog() {
    const BOOL result = CKSPropertySheet::OnInitDialog();
    RECT r{};
    win::GetWindowRect(m_hWnd, &r);
    const int shift = GetSystemMetrics(SM_CYCAPTION);
    // Moves the sheet right and down by one caption height; SWP_NOSIZE makes the two zero sizes
    // ignored.
    win::SetWindowPos(m_hWnd, nullptr, r.left + shift, r.top + shift, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Must come before EnableArchiveTab, which does nothing while m_tab has no window.
    m_tab.SubclassSheetTab(this);
    EnableArchiveTab(m_dwFrequency);
    return result;
}

void CLoggingSheet::EnableArchiveTab(DWORD frequency) {
    // Tabs count from 0 in the order of the AddPage calls, so the archive page has to be added
    // third.
    if (m_tab.m_hWnd != nullptr) m_tab.EnableItem(2, frequency != 3);
}

LRESULT CLoggingSheet::OnFrequency(WPARAM, LPARAM lParam) {
    EnableArchiveTab(static_cast<DWORD>(lParam));
    return 0;
}
