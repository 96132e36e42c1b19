// The client's Options sheet: the General, Broker, Hotkeys, USB, Viewers, Log and About pages.
// Each page loads its settings when it is first shown and writes them when applied; the sheet
// decides which pages exist, keeps its placement and asks about unsaved changes on Cancel.
#pragma once
#include "connect/dialogs/options/IKSOptionsDialog.h"
#include "shared/gui/KSPropertySheet.h"

#include <memory>

class CKSAboutTab;
class CKSBrokerTab;
class CKSGeneralPolicy;
class CKSGeneralTab;
class CKSHotkeysTab;
class CKSLogTab;
class CKSMruComboBox;
class CKSPropertyPage;
class CKSUSBTab;
class CKSUserContextList;
class CKSViewersTab;
class IKSOptionsHost;

class CKSOptionsDlg : public CKSPropertySheet, public IKSOptionsDialog {
public:
    static constexpr win::UINT IDD = 44;   // the caption's string, and the open-dialog entry
    static constexpr const win::WCHAR* kPlacementName = u"OptionsWP";

    // The main dialog's broker address history, general policy and logged-in users, and the
    // program as host; all borrowed. Policy and users may be null.
    CKSOptionsDlg(CKSMruComboBox* brokerAddresses, mfc::CWnd* parent, IKSOptionsHost* host, CKSGeneralPolicy* policy,
                  CKSUserContextList* users);
    ~CKSOptionsDlg() override;

    win::INT_PTR DoModal() override { return CKSPropertySheet::DoModal(); }
    win::BOOL OnInitDialog() override;
    // The sheet's Cancel (the button, Escape, the close box): asks whether unsaved changes are
    // to be applied first.
    virtual void OnCancel();

    std::unique_ptr<CKSGeneralTab> m_pGeneralTab;
    std::unique_ptr<CKSBrokerTab> m_pBrokerTab;
    std::unique_ptr<CKSHotkeysTab> m_pHotkeysTab;
    std::unique_ptr<CKSUSBTab> m_pUSBTab;   // null without a USB-enabled user
    std::unique_ptr<CKSViewersTab> m_pViewersTab;
    std::unique_ptr<CKSLogTab> m_pLogTab;
    std::unique_ptr<CKSAboutTab> m_pAboutTab;   // null in shell mode set by the machine

protected:
    afx_msg void OnCancelCommand();
    afx_msg void OnDestroy();
    DECLARE_MESSAGE_MAP()

private:
    void Add(CKSPropertyPage* page);
    IKSOptionsHost* m_host;
};
