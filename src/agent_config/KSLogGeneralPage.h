// The general page of a log settings sheet: the log folder (checked, and made when missing, on
// leaving the page), the log file's name and the time base of log lines. What the settings are
// and which controls show them is the derived page's.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSPropertyPage.h"

class CKSLogGeneralPage : public CKSPropertyPage {
public:
    explicit CKSLogGeneralPage(win::UINT nIDTemplate);
    ~CKSLogGeneralPage() override;

    virtual CKSString GetCurrentLogFolder() = 0;
    virtual CKSString GetCurrentLogFilePath() = 0;
    virtual win::DWORD GetCurrentTimeZone() = 0;
    virtual int GetBrowseButtonId() = 0;
    virtual int GetFolderEditId() = 0;
    virtual int GetFileNameTextId() = 0;
    virtual win::UINT GetBrowsePromptId() = 0;
    virtual int GetTimeZoneComboId() = 0;

    win::BOOL OnInitDialog() override;
    // A missing folder is offered to be made; the page stays until it exists or is emptied.
    win::BOOL OnKillActive() override;
    // The folder picker; a chosen folder replaces the folder text.
    void BrowseForFolder();

    win::BYTE m_bFolderChanged = 0;
    win::BYTE m_bTimeZoneChanged = 0;
    int m_nObfuscate = 0;   // check box 1516
    mfc::CString m_strFolder;
    int m_nTimeZone = 0;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
};
