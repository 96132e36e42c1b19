// The Options page of the configuration sheet: the agent's listen port, the trusted broker
// addresses and their auto-detection, the logging switch, the broker test, the log files and
// the "Log Settings" sheet.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSPropertyPage.h"

#include <vector>

class COptionsTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 305;

    COptionsTab();
    ~COptionsTab() override;

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;

    // The broker text split at commas (or blanks without one), ports cut off; false after
    // showing the first address that does not resolve.
    bool ParseBrokerList(std::vector<CKSString>& list);
    bool ValidateBrokerList();
    // Opens the file in the registered text viewer; the messages for a missing file and for a
    // viewer that could not be started.
    void OpenLogFile(const win::WCHAR* path, win::UINT missingId, win::UINT failedId);
    void EnableBrokerEdit();
    void ToggleLogging();

    // The "Log Settings" sheet; after its OK the Backup Archive and Backup values are written
    // and told to the agent (132, then 133 and 131).
    afx_msg void OnLogSettings();

    mfc::CString m_strBrokers;
    win::BYTE m_bBrokersChanged = 0;
    win::UINT m_nListenPort = 0;
    win::BYTE m_bPortChanged = 0;
    int m_nLogging = 0;
    win::BYTE m_bLoggingChanged = 0;
    int m_nAutoDetect = 0;
    win::BYTE m_bAutoDetectChanged = 0;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnPortChanged();
    afx_msg void OnBrokersChanged();
    afx_msg void OnLoggingClicked();
    afx_msg void OnAutoDetectClicked();
    afx_msg void OnViewAgentLog();
    afx_msg void OnViewSignOnLog();
    afx_msg void OnTestBrokers();
    DECLARE_MESSAGE_MAP()

private:
    void EnableLoggingButtons();
    void FocusBrokerEdit();
    void ShowFields();
    static CKSString StoredBrokers(win::WCHAR separator);
    bool m_ready = false;   // the fields' first showing is no change
};
