// The Log page of the options sheet: logging on and off, the log folder, the log file in the
// text viewer, the logged event kinds and the time the log's lines are written in.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "shared/gui/KSCheckListDlg.h"
#include "shared/gui/KSPropertyPage.h"

class CKSConfig;
class CKSLog;
class IKSOptionsHost;

class CKSLogTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 303;
    // The event kinds of the client's log, in display order.
    static const KSCHECKLISTITEM kEvents[];

    // The client's machine settings and its running log (may be null) are borrowed.
    CKSLogTab(CKSConfig& config, CKSLog* log, IKSOptionsHost* host);

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;
    // A missing folder is offered to be made; the page stays until it exists or is emptied.
    win::BOOL OnKillActive() override;

    // The check list the Events button runs; a test may answer it.
    virtual win::INT_PTR RunEventsDialog(CKSCheckListDlg& dialog) { return dialog.DoModal(); }

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnEnableLogging();
    afx_msg void OnTimeZoneChanged();
    afx_msg void OnFolderChanged();
    afx_msg void OnBrowse();
    afx_msg void OnEvents();
    afx_msg void OnView();

    DECLARE_MESSAGE_MAP()

private:
    void EnableLoggingControls();
    mfc::CString LogFileToView() const;

    CKSConfig& m_config;
    CKSLog* m_log;
    IKSOptionsHost* m_host;
    mfc::CString m_folder;
    bool m_folderChanged = false;
    int m_loggingOn = 0;
    bool m_loggingOnChanged = false;
    int m_timeZone = 0;
    bool m_timeZoneChanged = false;
    bool m_ready = false;
};
