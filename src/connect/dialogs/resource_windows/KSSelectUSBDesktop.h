// The choice of the one desktop that local USB devices go to: the Connect window's list, running
// desktops included, with single selection.
#pragma once
#include "connect/dialogs/resource_windows/IKSSelectUSBDesktopDialog.h"
#include "connect/dialogs/resource_windows/KSSelectResourceDlg.h"

class CKSSelectUSBDesktop : public CKSSelectResourceDlg, public IKSSelectUSBDesktopDialog {
public:
    static constexpr win::UINT IDD = 312;

    CKSSelectUSBDesktop(mfc::CWnd* parent, CKSUserContextList* users);
    ~CKSSelectUSBDesktop() override;

    win::UINT GetTemplateId() const override { return IDD; }
    win::INT_PTR DoModal() override { return CKSSelectResourceDlg::DoModal(); }
    const CKSResourceList& GetSelected() const override { return CKSSelectResourceDlg::GetSelected(); }
};
