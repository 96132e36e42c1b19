// The program's own dialog makers: every client window and the proximity-card and XyLoc
// managers. Without the program as host, the broker-address prompt and the options sheet
// answer Cancel.
#pragma once
#include "connect/dialogs/IKSClientDialogs.h"
#include "connect/dialogs/login/KSClientLoginHost.h"

class CKSBrokerCommunicator;
class IKSOptionsHost;

class CKSStandInDialogs : public IKSClientDialogs {
public:
    // The logon logs in through this communicator, which outlives the set. With the program as
    // host (borrowed) the broker-address prompt and the options sheet are the real ones.
    explicit CKSStandInDialogs(CKSBrokerCommunicator& communicator, IKSOptionsHost* host = nullptr);

    std::unique_ptr<IKSLogonDialog> CreateLogonDialog(std::int32_t loginType, std::int32_t mode,
                                                      CKSGeneralPolicy* policy, win::HANDLE cardEvent,
                                                      mfc::CWnd* mainDialog) override;
    std::unique_ptr<IKSStatusWindow> CreateStatusWindow(std::int32_t showDelay, mfc::CWnd* parent) override;
    std::unique_ptr<IKSBrokerPromptDialog> CreateBrokerPromptDialog(mfc::CWnd* parent) override;
    std::unique_ptr<IKSSelectResourceDialog> CreateSelectResourceDialog(CKSUserContextList& users,
                                                                        mfc::CWnd* parent) override;
    std::unique_ptr<IKSSelectUSBDesktopDialog> CreateSelectUSBDesktopDialog(const CKSResourceList& desktops,
                                                                            mfc::CWnd* parent) override;
    std::unique_ptr<IKSDeviceListDialog> CreateDeviceListDialog(std::int32_t mode, USBManager* manager,
                                                                win::HANDLE usbEventDone,
                                                                const CKSResourceList& resources,
                                                                CKSList<win::DWORD>& deviceIds,
                                                                mfc::CWnd* parent) override;
    std::unique_ptr<IKSDisplayMessageDialog> CreateDisplayMessageDialog(mfc::CWnd* parent, bool closeButton,
                                                                        std::int32_t width,
                                                                        std::int32_t height) override;
    std::unique_ptr<IKSOptionsDialog> CreateOptionsDialog(CKSMruComboBox& brokerAddresses,
                                                          mfc::CWnd* parent) override;
    std::unique_ptr<IKSManageResourceDialog> CreateManageResourceDialog(const CKSList<CKSString>& domains,
                                                                        mfc::CWnd* parent) override;
    std::unique_ptr<IKSInviteDialog> CreateInviteDialog(const KSINVITECHOICES& choices) override;
    std::unique_ptr<IKSViewInvitationsDialog> CreateViewInvitationsDialog(
        const win::WCHAR* sessionId, const win::WCHAR* userName, const std::vector<KSINVITATIONINFO>& invitations,
        mfc::CWnd* parent) override;
    IKSXyLocManager* CreateXyLocManager() override;
    IKSRFIdeasManager* CreateRFIdeasManager(const win::WCHAR* installFolder) override;

    // What the login dialogs use of the client.
    CKSClientLoginHost& GetLoginHost() { return m_loginHost; }

private:
    CKSBrokerCommunicator& m_communicator;
    CKSClientLoginHost m_loginHost;
    IKSOptionsHost* m_host;
};
