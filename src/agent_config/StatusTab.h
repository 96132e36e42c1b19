// The Status page of the configuration sheet: whether the agent service runs, and its start and
// stop. The display follows the service with two timers: 2 while shown running, 3 while not.
#pragma once
#include "platform/mfc/controls/AnimateCtrl.h"
#include "shared/gui/KSPropertyPage.h"

class CStatusTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 306;

    CStatusTab();
    ~CStatusTab() override;

    win::BOOL OnInitDialog() override;
    void ShowState(bool running);

    win::BYTE m_bStarting = 0;   // a start of this page is under way
    mfc::CAnimateCtrl m_animation;

protected:
    afx_msg void OnTimer(win::UINT_PTR nIDEvent);
    afx_msg void OnDestroy();
    afx_msg void OnStart();
    afx_msg void OnStop();
    DECLARE_MESSAGE_MAP()
};
