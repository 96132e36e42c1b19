// The session program's main window: a hidden dialog that receives the session's messages.
#pragma once
#include "platform/mfc/Dialog.h"

class CKSKestrovaDesktopDlg : public mfc::CDialog {
public:
    static constexpr win::UINT IDD = 313;

    CKSKestrovaDesktopDlg();
    ~CKSKestrovaDesktopDlg() override;

    win::BOOL OnInitDialog() override;
};
