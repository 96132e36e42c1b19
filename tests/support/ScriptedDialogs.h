// Test doubles of the client's dialogs and card managers: scripted answers per window, a
// record of what each window was given and on which thread it was made and run, and managers
// that raise XyLoc events and card reads on threads of their own. The set installs itself as
// the process's makers for its lifetime.
#pragma once
#include "connect/dialogs/KSClientDialogs.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/WinUser.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kes::test {

struct DialogCall {
    std::string window;  // "logon", "status", "brokerPrompt", "selectResource", "selectUSBDesktop",
                         // "deviceList", "displayMessage", "options", "manageResource", "invite",
                         // "viewInvitations"
    std::map<std::string, std::string> given;  // what it was made with and set to (passwords "***")
    win::DWORD madeOnThread = 0;
    win::DWORD ranOnThread = 0;  // the thread of its modal run; 0 while it has not run
    int runs = 0;
};

// One logon's script: the silent login's answer, the modal answer and what a login leaves.
struct LogonAnswer {
    bool silentLogin = false;            // Login and SmartCardLogin without a window
    win::INT_PTR modalResult = win::IDCANCEL;
    std::u16string sessionId = u"S1";
    std::u16string userName;             // empty: the preset one
    std::u16string domain;
    std::u16string userId;
    std::u16string password;
    std::int32_t certificateId = 0;
    bool certificateLogin = false;
    std::int32_t invitationCount = 0;
    std::uint32_t policyFlags = 0;
    bool switchToPassword = false;
};

class ScriptedXyLocManager : public IKSXyLocManager {
public:
    long AddRef() override;
    long Release() override;
    win::CRITICAL_SECTION* GetLock() override { return &m_lock; }
    CKSString GetLibraryPath() override;
    bool IsInitialized() override;
    bool IsMonitoring() override;
    std::int32_t GetLastError() override { return m_lastError; }
    bool Initialize() override;
    bool StartMonitoring(KSXYLOCEVENTHANDLER handler) override;
    bool StopMonitoring() override;
    bool GetAuthenticatedUser(CKSString& userName, CKSString& domain, CKSString& password, bool logPassword,
                              const win::WCHAR* excludedUser) override;
    bool UpdatePassword(const win::WCHAR* password) override;
    bool IsLockedState() override;

    // The script.
    void SetInitializeResult(bool ok);
    void SetAuthenticatedUser(const std::u16string& user, const std::u16string& domain, const std::u16string& password);
    void SetLockedState(bool locked);
    // Calls the monitoring handler on a thread of its own and waits for it; false without a
    // handler. The thread's id goes to *thread when asked.
    bool RaiseEvent(std::int32_t event, std::int32_t trigger, win::DWORD* thread = nullptr);
    long References() const { return m_references; }

private:
    friend class ScriptedDialogs;
    ScriptedXyLocManager();
    virtual ~ScriptedXyLocManager();

    std::atomic<long> m_references{1};
    win::CRITICAL_SECTION m_lock;
    std::mutex m_state;
    bool m_initializeResult = false;
    bool m_initialized = false;
    bool m_locked = false;
    KSXYLOCEVENTHANDLER m_handler = nullptr;
    std::u16string m_user, m_domain, m_password, m_remembered;
    std::atomic<std::int32_t> m_lastError{0};
};

class ScriptedRFIdeasManager : public IKSRFIdeasManager {
public:
    long AddRef() override;
    long Release() override;
    bool Initialize() override;
    bool IsInitialized() override;
    bool Reconnect() override;
    bool StartMonitor(win::DWORD waitMilliseconds) override;
    void StopMonitor() override;
    bool IsRunning() override;
    CKSString GetCardId() override;
    void ClearCardId() override;
    win::HANDLE GetCardEvent() override;
    void SetCallback(IKSRFIdeasCallback* callback) override;
    bool GetHIDGuid(win::GUID& guid) override;

    void SetReaderPresent(bool present);  // Initialize and Reconnect answer it
    // A card read on the monitor's thread: the id is kept, the card event set and the callback
    // told; waits for it and gives that thread's id. False while no monitor runs.
    bool PresentCard(const std::u16string& cardId, win::DWORD* thread = nullptr);
    std::string Folder() const { return m_folder; }
    long References() const { return m_references; }

private:
    friend class ScriptedDialogs;
    explicit ScriptedRFIdeasManager(std::string folder);
    virtual ~ScriptedRFIdeasManager();

    std::atomic<long> m_references{1};
    std::mutex m_state;
    std::string m_folder;
    bool m_present = false;
    bool m_initialized = false;
    bool m_running = false;
    std::u16string m_cardId;
    win::HANDLE m_cardEvent = nullptr;
    IKSRFIdeasCallback* m_callback = nullptr;
};

class ScriptedDialogs : public IKSClientDialogs {
public:
    ScriptedDialogs();
    ~ScriptedDialogs() override;
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    // Answers in the order the windows are made; a window without one answers IDCANCEL.
    void AnswerLogon(const LogonAnswer& answer);
    void Answer(const std::string& window, win::INT_PTR result);
    // What the Connect dialog and the USB desktop choice select, and the device list chooses.
    void SelectResources(const CKSResourceList& resources);
    void ChooseDevices(const std::vector<win::DWORD>& deviceIds, const CKSResourceContext* desktop);
    // The manage dialog's run: the change it makes to its state (after an IDOK the first selected
    // resource is the chosen one). The invite dialog's choices; the invitations dialog's choice.
    void ChangeManageState(std::function<void(KSMANAGERESOURCESTATE&)> change);
    void ChooseInvite(std::int32_t userId, std::int32_t interval, const std::u16string& notes, bool sendEmail);
    void ChooseInvitation(const KSINVITATIONINFO& invitation);

    std::vector<DialogCall> Calls() const;
    std::vector<DialogCall> Calls(const std::string& window) const;
    // The managers made so far (the set keeps a reference to each).
    ScriptedXyLocManager* XyLoc() const;
    ScriptedRFIdeasManager* RFIdeas() const;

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

    // For the scripted windows: a new record, and changes to one.
    std::size_t Record(const std::string& window, std::map<std::string, std::string> given);
    void Given(std::size_t call, const std::string& name, const std::string& value);
    void Ran(std::size_t call);
    win::INT_PTR NextAnswer(const std::string& window);
    LogonAnswer NextLogon();
    CKSResourceList Selected() const;
    std::vector<win::DWORD> ChosenDevices() const;
    bool ChosenDesktop(CKSResourceContext& desktop) const;
    void ChangeManaged(KSMANAGERESOURCESTATE& state) const;
    struct InviteChoice {
        std::int32_t userId = -1;
        std::int32_t interval = 0;
        std::u16string notes;
        bool sendEmail = false;
    };
    InviteChoice ChosenInvite() const;
    KSINVITATIONINFO ChosenInvitation() const;

private:
    mutable std::mutex m_lock;
    std::vector<DialogCall> m_calls;
    std::deque<LogonAnswer> m_logons;
    std::map<std::string, std::deque<win::INT_PTR>> m_answers;
    CKSResourceList m_selected;
    std::vector<win::DWORD> m_devices;
    bool m_hasDesktop = false;
    CKSResourceContext m_desktop;
    std::function<void(KSMANAGERESOURCESTATE&)> m_manageChange;
    InviteChoice m_invite;
    KSINVITATIONINFO m_invitation;
    ScriptedXyLocManager* m_xyloc = nullptr;
    ScriptedRFIdeasManager* m_rfideas = nullptr;
    IKSClientDialogs* m_previous = nullptr;
};

}  // namespace kes::test
