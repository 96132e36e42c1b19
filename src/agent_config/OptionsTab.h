// The Options page of the configuration sheet.
#pragma once
#include "shared/gui/KSPropertyPage.h"

class COptionsTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 305;

    COptionsTab();
    ~COptionsTab() override;

    // The "Log Settings" sheet; after its OK the Backup Archive and Backup values are written
    // and told to the agent (132, then 133 and 131).
    afx_msg void OnLogSettings();

protected:
    DECLARE_MESSAGE_MAP()
};
