// The USB page of the options sheet: what happens with local USB devices when a desktop starts,
// when a device is plugged in and when the user disconnects from a desktop.
#pragma once
#include "shared/gui/KSPropertyPage.h"

#include <cstdint>

class CKSUSBTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 146;

    CKSUSBTab();

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnConnectChosen(win::UINT nID);
    afx_msg void OnAttachChosen(win::UINT nID);
    afx_msg void OnUnassignClicked();

    DECLARE_MESSAGE_MAP()

private:
    int m_onConnect = 0;   // 0 all devices, 1 the user selects, 2 none
    int m_onAttach = 0;    // 0 the active desktop, 1 the user selects, 2 none
    int m_unassignOnDisconnect = 1;
};
