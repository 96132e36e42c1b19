#include "desktop/KSKestrovaDesktopDlg.h"

#include "platform/ui/Window.h"
#include "platform/ui/WinUser.h"

CKSKestrovaDesktopDlg::CKSKestrovaDesktopDlg() : mfc::CDialog(IDD, nullptr) {}

CKSKestrovaDesktopDlg::~CKSKestrovaDesktopDlg() = default;

win::BOOL CKSKestrovaDesktopDlg::OnInitDialog() {
    mfc::CDialog::OnInitDialog();
    ShowWindow(win::SW_HIDE);
    return win::TRUE;
}
