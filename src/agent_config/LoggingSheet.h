// The agent's "Log Settings" sheet: General, Backup and Backup Archive, without Help or Apply
// (OK commits). The Backup Archive tab is disabled while backups are never made (frequency 3).
#pragma once
#include "agent_config/KSTabCtrlEx.h"
#include "shared/gui/KSPropertySheet.h"

class CLoggingSheet : public CKSPropertySheet {
public:
    explicit CLoggingSheet(win::DWORD frequency);
    ~CLoggingSheet() override;

    win::BOOL OnInitDialog() override;
    // The third tab enabled unless the frequency is 3.
    void EnableArchiveTab(win::DWORD frequency);

    win::DWORD m_dwFrequency;
    CKSTabCtrlEx m_tab;

protected:
    afx_msg win::LRESULT OnFrequency(win::WPARAM wParam, win::LPARAM lParam);
    DECLARE_MESSAGE_MAP()
};
