// The Backup Archive page of the "Log Settings" sheet: whether every log backup is kept or only
// the most recent ones, and how many.
#pragma once
#include "platform/mfc/controls/SpinButtonCtrl.h"
#include "shared/gui/KSPropertyPage.h"

class CArchivePage : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 300;

    CArchivePage(win::DWORD numberOfFiles, win::DWORD archiveType);
    ~CArchivePage() override;

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;
    // Label 2116, edit 1522 and up-down 2001.
    void EnableCount(bool enable);

    mfc::CSpinButtonCtrl m_spinCount;
    win::BYTE m_bChanged = 0;
    int m_nNumberOfFiles = 1;   // 1..250
    int m_nArchiveType = 1;     // 0 keep all, 1 keep a limited number

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;

private:
    bool m_ready = false;   // the fields' first showing is no change
};
