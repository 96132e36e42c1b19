/*
 * Makes the client's windows and managers on request, choosing the concrete class from the login
 * type or from whether a host was given at construction. Windows come back as unique_ptr that the
 * caller owns, while the two managers come back as raw pointers from new. The set keeps one login
 * host, built over the communicator, which it passes to each logon dialog it makes and which is
 * also given the proximity-card manager. Some makers look into the parent: when it is the main
 * dialog, its policy and user lists are lent to the new window. Without a host, two local classes
 * take the place of the broker prompt and the options sheet.
 */
#include "connect/dialogs/KSStandInDialogs.h"

#include "connect/dialogs/login/KSCombinedLoginDlg.h"
#include "connect/dialogs/login/KSConnectionBrokerPromptDlg.h"
#include "connect/dialogs/resource_windows/KSDeviceListDlg.h"
#include "connect/dialogs/KSDisplayMessageDlg.h"
#include "connect/dialogs/resource_windows/KSInviteDlg.h"
#include "connect/dialogs/login/KSLoginDlg.h"
#include "connect/dialogs/resource_windows/KSManageResourceDlg.h"
#include "connect/dialogs/options/KSOptionsDlg.h"
#include "connect/dialogs/login/KSPromptLoginDlg.h"
#include "connect/dialogs/login/KSRFIdeasManager.h"
#include "connect/dialogs/resource_windows/KSSelectResourceDlg.h"
#include "connect/dialogs/resource_windows/KSSelectUSBDesktop.h"
#include "connect/dialogs/KSStatusDlg.h"
#include "connect/dialogs/resource_windows/KSViewInvitationsDlg.h"
#include "connect/dialogs/login/KSXyLocManager.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/logging/Log.h"

#include <atomic>
#include <mutex>

using namespace win;

namespace {

// Says once per kind of window that it cannot run, however often it is asked for.
void SayNoHost(std::once_flag& once, const char16_t* window) {
    // The flag belongs to the caller, so each kind of window has its own single line. If two
    // threads arrive together, call_once lets one of them log and holds the other until that is
    // done.
    std::call_once(once, [window] { kes::Log::Wrn(u"{} has no program to host it; answering Cancel", window); });
}

// Made when the set has no host. DoModal opens nothing and returns at once, so a caller sees the
// same answer as from a user who pressed Cancel.
class StandInBrokerPrompt : public IKSBrokerPromptDialog {
public:
    INT_PTR DoModal() override {
        // Static, because every request makes a new object: a flag held as a member would log
        // again for each one.
        static std::once_flag once;
        SayNoHost(once, u"The broker address dialog");
        return IDCANCEL;
    }
};

// The same answer for the options sheet, with a flag of its own. A process that runs both kinds
// logs two lines, however often each is run.
class StandInOptions : public IKSOptionsDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        SayNoHost(once, u"The options sheet");
        return IDCANCEL;
    }
};

}  // namespace

// Members are built in the order of their declaration: the communicator reference, the login host
// over that same communicator, then the host pointer. The host may be null and is not changed
// afterwards, so a set either makes the hosted windows for its whole life or never does.
CKSStandInDialogs::CKSStandInDialogs(CKSBrokerCommunicator& communicator, IKSOptionsHost* host)
    : m_communicator(communicator), m_loginHost(communicator), m_host(host) {}

// The login type selects the class, and the other arguments pass through unchanged. Types 0, 1, 2
// and 4 share CKSCombinedLoginDlg, type 3 has CKSLoginDlg, and whatever is left gets
// CKSPromptLoginDlg.
std::unique_ptr<IKSLogonDialog> CKSStandInDialogs::CreateLogonDialog(std::int32_t loginType, std::int32_t mode,
                                                                     CKSGeneralPolicy* policy, HANDLE cardEvent,
                                                                     mfc::CWnd* mainDialog) {
    switch (loginType) {
    case 0:
    case 1:
    case 4:
        return std::make_unique<CKSCombinedLoginDlg>(loginType, mode, policy, cardEvent, mainDialog, m_loginHost);
    // The same class as for 0, 1 and 4, but through the constructor that takes a template id
    // first, so type 2 gets the proximity layout.
    case 2:
        return std::make_unique<CKSCombinedLoginDlg>(CKSCombinedLoginDlg::IDD_PROXIMITY, loginType, mode, policy,
                                                     cardEvent, mainDialog, m_loginHost);
    case 3:
        return std::make_unique<CKSLoginDlg>(loginType, mode, policy, cardEvent, mainDialog, m_loginHost);
    // Takes every value without a case, negative ones included: 5 and 9 both end here, so an
    // unknown type still yields a dialog and the result is never null.
    default:
        return std::make_unique<CKSPromptLoginDlg>(loginType, mode, policy, cardEvent, mainDialog, m_loginHost);
    }
}

std::unique_ptr<IKSStatusWindow> CKSStandInDialogs::CreateStatusWindow(std::int32_t showDelay, mfc::CWnd* parent) {
    return std::make_unique<CKSStatusDlg>(showDelay, parent);
}

std::unique_ptr<IKSBrokerPromptDialog> CKSStandInDialogs::CreateBrokerPromptDialog(mfc::CWnd* parent) {
    // The real prompt is given the host, so it is made only when there is one.
    if (m_host != nullptr) return std::make_unique<CKSConnectionBrokerPromptDlg>(parent, m_host);
    return std::make_unique<StandInBrokerPrompt>();
}

std::unique_ptr<IKSSelectResourceDialog> CKSStandInDialogs::CreateSelectResourceDialog(CKSUserContextList& users,
                                                                                       mfc::CWnd* parent) {
    // The list goes in by address, so the dialog is handed the caller's own list and not a copy
    // made here.
    return std::make_unique<CKSSelectResourceDlg>(parent, &users, true, false);
}

std::unique_ptr<IKSSelectUSBDesktopDialog> CKSStandInDialogs::CreateSelectUSBDesktopDialog(const CKSResourceList&,
                                                                                           mfc::CWnd* parent) {
    // The choice is made over every user's desktops, as the main window keeps them.
    auto* main = dynamic_cast<CKSKestrovaConnectDlg*>(parent);
    // The desktop list passed in is not used. The cast gives null for a null parent or one of
    // another class, and the dialog then gets no user list. Otherwise the pointer leads into the
    // main window, which has to outlive its use by the dialog.
    return std::make_unique<CKSSelectUSBDesktop>(parent, main ? &main->m_userContexts : nullptr);
}

std::unique_ptr<IKSDeviceListDialog> CKSStandInDialogs::CreateDeviceListDialog(std::int32_t mode, USBManager* manager,
                                                                               HANDLE usbEventDone,
                                                                               const CKSResourceList& resources,
                                                                               CKSList<DWORD>& deviceIds,
                                                                               mfc::CWnd* parent) {
    return std::make_unique<CKSDeviceListDlg>(mode, manager, usbEventDone, resources, deviceIds, parent);
}

std::unique_ptr<IKSDisplayMessageDialog> CKSStandInDialogs::CreateDisplayMessageDialog(mfc::CWnd* parent,
                                                                                       bool closeButton,
                                                                                       std::int32_t width,
                                                                                       std::int32_t height) {
    return std::make_unique<CKSDisplayMessageDlg>(parent, closeButton, width, height);
}

std::unique_ptr<IKSOptionsDialog> CKSStandInDialogs::CreateOptionsDialog(CKSMruComboBox& brokerAddresses,
                                                                         mfc::CWnd* parent) {
    // Tested before the parent is looked at: without a host the parent and the address box play no
    // part.
    if (m_host == nullptr) return std::make_unique<StandInOptions>();
    // The policy and the logged-in users are the main dialog's, when it is the parent.
    auto* main = dynamic_cast<CKSKestrovaConnectDlg*>(parent);
    // Both pointers are null together when the parent is not the main dialog. Otherwise they point
    // at its members, so changes made through them are changes to the main dialog itself.
    return std::make_unique<CKSOptionsDlg>(&brokerAddresses, parent, m_host, main ? &main->m_generalPolicy : nullptr,
                                           main ? &main->m_userContexts : nullptr);
}

// The manager starts with one reference, which passes to the caller, who gives it up with Release
// and not with delete.
IKSXyLocManager* CKSStandInDialogs::CreateXyLocManager() { return new CKSXyLocManager(); }

// Does more than make the object: the login host is given the same pointer before the caller gets
// it. A second call hands the host the newer manager.
IKSRFIdeasManager* CKSStandInDialogs::CreateRFIdeasManager(const WCHAR* installFolder) {
    IKSRFIdeasManager* manager = new CKSRFIdeasManager(installFolder);
    m_loginHost.SetRFIdeasManager(manager);
    return manager;
}

std::unique_ptr<IKSManageResourceDialog> CKSStandInDialogs::CreateManageResourceDialog(const CKSList<CKSString>& domains,
                                                                                       mfc::CWnd* parent) {
    return std::make_unique<CKSManageResourceDlg>(domains, parent);
}

std::unique_ptr<IKSInviteDialog> CKSStandInDialogs::CreateInviteDialog(const KSINVITECHOICES& choices) {
    return std::make_unique<CKSInviteDlg>(choices);
}

std::unique_ptr<IKSViewInvitationsDialog> CKSStandInDialogs::CreateViewInvitationsDialog(
    const WCHAR* sessionId, const WCHAR* userName, const std::vector<KSINVITATIONINFO>& invitations, mfc::CWnd* parent) {
    return std::make_unique<CKSViewInvitationsDlg>(sessionId, userName, invitations, parent);
}
