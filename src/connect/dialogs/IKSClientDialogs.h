// The makers of the client's dialogs and card managers: the one set of the process through
// which the client obtains every window and manager of its dialogs.
#pragma once
#include "connect/app/KSResourceList.h"
#include "connect/dialogs/login/IKSBrokerPromptDialog.h"
#include "connect/dialogs/resource_windows/IKSDeviceListDialog.h"
#include "connect/dialogs/IKSDisplayMessageDialog.h"
#include "connect/dialogs/resource_windows/IKSInviteDialog.h"
#include "connect/dialogs/login/IKSLogonDialog.h"
#include "connect/dialogs/resource_windows/IKSManageResourceDialog.h"
#include "connect/dialogs/options/IKSOptionsDialog.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/resource_windows/IKSSelectResourceDialog.h"
#include "connect/dialogs/resource_windows/IKSSelectUSBDesktopDialog.h"
#include "connect/dialogs/IKSStatusWindow.h"
#include "connect/dialogs/resource_windows/IKSViewInvitationsDialog.h"
#include "connect/dialogs/login/IKSXyLocManager.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSList.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace mfc {
class CWnd;
}
class CKSGeneralPolicy;
class CKSMruComboBox;
class CKSUserContextList;
class USBManager;

class IKSClientDialogs {
public:
    virtual ~IKSClientDialogs() = default;

    // The logon of the login type (0 to 5; template 102, 319, 320 or 332), for the mode (0 new
    // login, 1 switch user, 3 unlock). Policy, card event and main dialog are borrowed.
    virtual std::unique_ptr<IKSLogonDialog> CreateLogonDialog(std::int32_t loginType, std::int32_t mode,
                                                              CKSGeneralPolicy* policy, win::HANDLE cardEvent,
                                                              mfc::CWnd* mainDialog) = 0;
    // The please-wait window; a show delay of -1 means 0.
    virtual std::unique_ptr<IKSStatusWindow> CreateStatusWindow(std::int32_t showDelay, mfc::CWnd* parent) = 0;
    virtual std::unique_ptr<IKSBrokerPromptDialog> CreateBrokerPromptDialog(mfc::CWnd* parent) = 0;
    virtual std::unique_ptr<IKSSelectResourceDialog> CreateSelectResourceDialog(CKSUserContextList& users,
                                                                                mfc::CWnd* parent) = 0;
    virtual std::unique_ptr<IKSSelectUSBDesktopDialog> CreateSelectUSBDesktopDialog(const CKSResourceList& desktops,
                                                                                    mfc::CWnd* parent) = 0;
    // The device id list is the caller's and is filled on IDOK.
    virtual std::unique_ptr<IKSDeviceListDialog> CreateDeviceListDialog(std::int32_t mode, USBManager* manager,
                                                                        win::HANDLE usbEventDone,
                                                                        const CKSResourceList& resources,
                                                                        CKSList<win::DWORD>& deviceIds,
                                                                        mfc::CWnd* parent) = 0;
    // Template 335 when closeButton is set, else 137.
    virtual std::unique_ptr<IKSDisplayMessageDialog> CreateDisplayMessageDialog(mfc::CWnd* parent, bool closeButton,
                                                                                std::int32_t width,
                                                                                std::int32_t height) = 0;
    virtual std::unique_ptr<IKSOptionsDialog> CreateOptionsDialog(CKSMruComboBox& brokerAddresses,
                                                                  mfc::CWnd* parent) = 0;
    // The manage dialog with the domains the user may pick (copied).
    virtual std::unique_ptr<IKSManageResourceDialog> CreateManageResourceDialog(const CKSList<CKSString>& domains,
                                                                                mfc::CWnd* parent) = 0;
    virtual std::unique_ptr<IKSInviteDialog> CreateInviteDialog(const KSINVITECHOICES& choices) = 0;
    // The invitations of the session's user (copied).
    virtual std::unique_ptr<IKSViewInvitationsDialog> CreateViewInvitationsDialog(
        const win::WCHAR* sessionId, const win::WCHAR* userName, const std::vector<KSINVITATIONINFO>& invitations,
        mfc::CWnd* parent) = 0;
    // Managers with one reference, the caller's.
    virtual IKSXyLocManager* CreateXyLocManager() = 0;
    virtual IKSRFIdeasManager* CreateRFIdeasManager(const win::WCHAR* installFolder) = 0;
};
