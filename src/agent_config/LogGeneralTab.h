// The General page of the agent's "Log Settings" sheet: log folder, time base, obfuscation of
// identifiable information and the Events dialog, told to the running agent on the sheet's OK
// (the Events dialog's choice at once).
#pragma once
#include "agent_config/KSLogGeneralPage.h"
#include "shared/gui/KSCheckListDlg.h"

class CKSConfig;

class CLogGeneralTab : public CKSLogGeneralPage {
public:
    static constexpr win::UINT IDD = 302;
    // The event categories of the agent's log, in display order.
    static const KSCHECKLISTITEM kEvents[];
    // The category bits the Events dialog decides.
    static constexpr win::DWORD kEventBits = 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x80;

    CLogGeneralTab();
    ~CLogGeneralTab() override;

    CKSString GetCurrentLogFolder() override;
    CKSString GetCurrentLogFilePath() override;
    win::DWORD GetCurrentTimeZone() override;
    int GetBrowseButtonId() override { return 1100; }
    int GetFolderEditId() override { return 2144; }
    int GetFileNameTextId() override { return 1507; }
    win::UINT GetBrowsePromptId() override { return 10061; }
    int GetTimeZoneComboId() override { return 5078; }

    win::BOOL OnInitDialog() override;
    void OnOK() override;

protected:
    afx_msg void OnEvents();
    DECLARE_MESSAGE_MAP()
};
