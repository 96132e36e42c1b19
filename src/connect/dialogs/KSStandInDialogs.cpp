#include "connect/dialogs/KSStandInDialogs.h"

#include "connect/dialogs/KSCombinedLoginDlg.h"
#include "connect/dialogs/KSConnectionBrokerPromptDlg.h"
#include "connect/dialogs/KSLoginDlg.h"
#include "connect/dialogs/KSPromptLoginDlg.h"
#include "connect/dialogs/KSRFIdeasManager.h"
#include "connect/dialogs/KSStatusDlg.h"
#include "connect/dialogs/KSXyLocManager.h"
#include "platform/rt/WinError.h"
#include "platform/ui/WinUser.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/logging/Log.h"

#include <atomic>
#include <mutex>

using namespace win;

namespace {

// Says once per kind of window that it is missing, however often it is asked for.
void NotBuiltYet(std::once_flag& once, const char16_t* window) {
    std::call_once(once, [window] { kes::Log::Wrn(u"{} is not available in this build; answering Cancel", window); });
}

class StandInBrokerPrompt : public IKSBrokerPromptDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The broker address dialog");
        return IDCANCEL;
    }
};

class StandInSelectResource : public IKSSelectResourceDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The Connect dialog");
        return IDCANCEL;
    }
    const CKSResourceList& GetSelected() const override { return m_none; }

private:
    CKSResourceList m_none;
};

class StandInSelectUSBDesktop : public IKSSelectUSBDesktopDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The USB desktop choice");
        return IDCANCEL;
    }
    const CKSResourceList& GetSelected() const override { return m_none; }

private:
    CKSResourceList m_none;
};

class StandInDeviceList : public IKSDeviceListDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The USB device list");
        return IDCANCEL;
    }
    bool GetSelectedDesktop(CKSResourceContext&) const override { return false; }
};

class StandInDisplayMessage : public IKSDisplayMessageDialog {
public:
    void SetResizable(bool) override {}
    void SetPlacementKey(const WCHAR*) override {}
    void SetCaption(const WCHAR*) override {}
    void SetAddress(const WCHAR*) override {}
    void SetDelegateTable(CKSHtmlDelegateTable*) override {}
    bool WriteMessageFile(const WCHAR*) override { return false; }
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The message window");
        return RESULT_ABORT;
    }
    DWORD GetLastError() const override { return ERROR_NOT_SUPPORTED; }
};

class StandInManageResource : public IKSManageResourceDialog {
public:
    KSMANAGERESOURCESTATE& State() override { return m_state; }
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The manage-resource dialog");
        return IDCANCEL;
    }
    const CKSResourceContext& GetChosenResource() const override { return m_none; }

private:
    KSMANAGERESOURCESTATE m_state;
    CKSResourceContext m_none;
};

class StandInInvite : public IKSInviteDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The invite dialog");
        return IDCANCEL;
    }
    std::int32_t GetChosenUserId() const override { return -1; }
    std::int32_t GetChosenInterval() const override { return 0; }
    CKSString GetNotes() const override { return CKSString(); }
    bool GetSendEmail() const override { return false; }
};

class StandInViewInvitations : public IKSViewInvitationsDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The invitations dialog");
        return IDCANCEL;
    }
    const KSINVITATIONINFO& GetChosenInvitation() const override { return m_none; }

private:
    KSINVITATIONINFO m_none;
};

class StandInOptions : public IKSOptionsDialog {
public:
    INT_PTR DoModal() override {
        static std::once_flag once;
        NotBuiltYet(once, u"The options sheet");
        return IDCANCEL;
    }
};

}  // namespace

CKSStandInDialogs::CKSStandInDialogs(CKSBrokerCommunicator& communicator, IKSOptionsHost* host)
    : m_communicator(communicator), m_loginHost(communicator), m_host(host) {}

std::unique_ptr<IKSLogonDialog> CKSStandInDialogs::CreateLogonDialog(std::int32_t loginType, std::int32_t mode,
                                                                     CKSGeneralPolicy* policy, HANDLE cardEvent,
                                                                     mfc::CWnd* mainDialog) {
    switch (loginType) {
    case 0:
    case 1:
    case 4:
        return std::make_unique<CKSCombinedLoginDlg>(loginType, mode, policy, cardEvent, mainDialog, m_loginHost);
    case 2:
        return std::make_unique<CKSCombinedLoginDlg>(CKSCombinedLoginDlg::IDD_PROXIMITY, loginType, mode, policy,
                                                     cardEvent, mainDialog, m_loginHost);
    case 3:
        return std::make_unique<CKSLoginDlg>(loginType, mode, policy, cardEvent, mainDialog, m_loginHost);
    default:
        return std::make_unique<CKSPromptLoginDlg>(loginType, mode, policy, cardEvent, mainDialog, m_loginHost);
    }
}

std::unique_ptr<IKSStatusWindow> CKSStandInDialogs::CreateStatusWindow(std::int32_t showDelay, mfc::CWnd* parent) {
    return std::make_unique<CKSStatusDlg>(showDelay, parent);
}

std::unique_ptr<IKSBrokerPromptDialog> CKSStandInDialogs::CreateBrokerPromptDialog(mfc::CWnd* parent) {
    if (m_host != nullptr) return std::make_unique<CKSConnectionBrokerPromptDlg>(parent, m_host);
    return std::make_unique<StandInBrokerPrompt>();
}

std::unique_ptr<IKSSelectResourceDialog> CKSStandInDialogs::CreateSelectResourceDialog(CKSUserContextList&,
                                                                                       mfc::CWnd*) {
    return std::make_unique<StandInSelectResource>();
}

std::unique_ptr<IKSSelectUSBDesktopDialog> CKSStandInDialogs::CreateSelectUSBDesktopDialog(const CKSResourceList&,
                                                                                           mfc::CWnd*) {
    return std::make_unique<StandInSelectUSBDesktop>();
}

std::unique_ptr<IKSDeviceListDialog> CKSStandInDialogs::CreateDeviceListDialog(std::int32_t, USBManager*, HANDLE,
                                                                               const CKSResourceList&,
                                                                               CKSList<DWORD>&, mfc::CWnd*) {
    return std::make_unique<StandInDeviceList>();
}

std::unique_ptr<IKSDisplayMessageDialog> CKSStandInDialogs::CreateDisplayMessageDialog(mfc::CWnd*, bool,
                                                                                       std::int32_t,
                                                                                       std::int32_t) {
    return std::make_unique<StandInDisplayMessage>();
}

std::unique_ptr<IKSOptionsDialog> CKSStandInDialogs::CreateOptionsDialog(CKSMruComboBox&, mfc::CWnd*) {
    return std::make_unique<StandInOptions>();
}

IKSXyLocManager* CKSStandInDialogs::CreateXyLocManager() { return new CKSXyLocManager(); }

IKSRFIdeasManager* CKSStandInDialogs::CreateRFIdeasManager(const WCHAR* installFolder) {
    IKSRFIdeasManager* manager = new CKSRFIdeasManager(installFolder);
    m_loginHost.SetRFIdeasManager(manager);
    return manager;
}

std::unique_ptr<IKSManageResourceDialog> CKSStandInDialogs::CreateManageResourceDialog(const CKSList<CKSString>&,
                                                                                       mfc::CWnd*) {
    return std::make_unique<StandInManageResource>();
}

std::unique_ptr<IKSInviteDialog> CKSStandInDialogs::CreateInviteDialog(const KSINVITECHOICES&) {
    return std::make_unique<StandInInvite>();
}

std::unique_ptr<IKSViewInvitationsDialog> CKSStandInDialogs::CreateViewInvitationsDialog(
    const WCHAR*, const WCHAR*, const std::vector<KSINVITATIONINFO>&, mfc::CWnd*) {
    return std::make_unique<StandInViewInvitations>();
}
