// The start-up thread: from a bare process to the first login request. It finds the network and
// the broker, reads the broker's general policy and prepares the first login's credentials.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSKscFile.h"
#include "connect/app/KSBrokerErrors.h"
#include "connect/app/KSUserContext.h"
#include "connect/dialogs/login/IKSRFIdeasCallback.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/launch/KSViewers.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/security/DataProtection.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSMessage.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/devices/KSSCReader.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/gui/KSMruComboBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <atomic>
#include <memory>

using namespace win;

namespace {

// The code below asks for these texts by number, as in SetText(status, 322), and not by the
// constants' names. An id here and the number at its call sites have to change together, and so do
// a text's placeholders and the arguments of the Format call that fills them.
const StringResource kUserPolicyFailed(34, u"Unable to obtain user policy from Connection Broker. %s");
const StringResource kUpdateQuestion(
    39, u"A new version of Kestrova Connect is available. Would you like to install it now?");
// CheckBrokerConnection fills the %d with the error of its last attempt, so error 10061 reads "is
// unreachable, error 10061".
const StringResource kUnreachable(
    49, u"The specified Connection Broker address is unreachable, error %d. Check that you can ping the Connection "
        u"Broker.");
const StringResource kEnterAddress(52, u"Please enter the Connection Broker address by right clicking on the Kestrova "
                                       u"Tool Tray icon and selecting Options.");
const StringResource kAddressNotSet(
    54, u"The Connection Broker address is not set. This will need to be done by an Administrator.");
const StringResource kForcedUpdate(
    65, u"A new version of Kestrova Connect is available. Click OK to upgrade Kestrova Connect.");
const StringResource kNoNetworkUser(76, u"No network found. Please contact your system administrator.");
const StringResource kNoNetworkAdmin(
    77, u"No network found. Please check your network settings. Once the network is available, click OK.");
// The two placeholders are filled in this order: the client's own major.minor version, then
// kMinimumBroker. A translation that swaps them would swap the versions shown.
const StringResource kBrokerTooOld(
    97, u"Kestrova Connect %s requires Connection Broker %s, or higher. Please, contact your System Administrator.");
const StringResource kCheckingBroker(322, u"Checking connection with Connection Broker...");
const StringResource kRetrievingPolicy(323, u"Retrieving policy settings from Connection Broker...");
const StringResource kDetectingAddress(347, u"Detecting Connection Broker address...");
const StringResource kWaitingForNetwork(350, u"Waiting for network connection...");

constexpr UINT IDS_NO_VALID_ADDRESS = 103;
constexpr UINT kCommandExitId = CKSKestrovaConnectDlg::kCommandExit;
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";
constexpr const char* kClientKind = "KSC";
constexpr const WCHAR* kMinimumBroker = u"8.1.44";
// Winsock's WSAEWOULDBLOCK. In shell mode CheckBrokerConnection takes it as a timeout and tries a
// second time; elsewhere it counts as a plain failure.
constexpr DWORD kWsaWouldBlock = 10035;

// GetPolicy writes the machine-wide broker address at most once per process.
std::atomic<bool> g_brokerAddressStored{false};

// Lets a log line tell whether there was a password without writing the password itself.
const WCHAR* PasswordMark(const CKSString& password) { return password.IsEmpty() ? u"<none>" : u"***"; }

// Show, Hide and SetText accept a null status window, so the start-up steps run unchanged when the
// application has none.
void Show(IKSStatusWindow* status) {
    if (status) status->Show();
}
void Hide(IKSStatusWindow* status) {
    if (status) status->Hide();
}
void SetText(IKSStatusWindow* status, UINT id) {
    if (status) status->SetStatusText(MAKEINTRESOURCEW(id));
}

// Takes no lock itself: both callers hold m_policyLock. Clearing m_valid is what makes the next
// GetPolicy ask the broker instead of returning at once.
void EmptyPolicy(CKSGeneralPolicy& policy) {
    policy.m_flags = 0;
    policy.m_valid = false;
    policy.m_domainNames.RemoveAll();
    policy.m_message.m_kind = CKSMessage::KIND_NONE;
    policy.m_message.m_width = -1;
    policy.m_message.m_height = -1;
    policy.m_message.m_text.Empty();
    policy.m_message.m_caption.Empty();
}

}  // namespace

// The thread's entry point, with the dialog as its argument. An exception that left a thread
// procedure would end the whole process, so each one stops here and is logged. The return value is
// 1 on both paths and says nothing about success.
unsigned CKSKestrovaConnectDlg::_StartUpThread(void* dialog) {
    auto* self = static_cast<CKSKestrovaConnectDlg*>(dialog);
    try {
        if (self) self->StartUpThread();
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::StartUpThread exited abnormally!");
    }
    // The exit waits on the handle itself; it is closed there.
    return 1;
}

// A wait of zero milliseconds polls the handle: WAIT_TIMEOUT means that the thread has not ended
// yet. The handle stays open after the thread is done, so the answer is then false, as it is for a
// thread that was never started.
bool CKSKestrovaConnectDlg::IsStartUpRunning() const {
    return m_hStartUpThread && WaitForSingleObject(m_hStartUpThread, 0) == WAIT_TIMEOUT;
}

// Puts the message up again each time the user answers it. It ends when the box reports
// KSMSGBOX_CLOSED or, between two boxes, when the start-up is told to stop. It is used in shell
// mode for users who are not administrators, once LogoffUser has returned false.
void CKSKestrovaConnectDlg::RepeatMessageUntilExit(UINT textId) {
    while (!IsStartUpStopping()) {
        if (KSAppMessageBox(MAKEINTRESOURCEW(textId), MB_ICONINFORMATION) == KSMSGBOX_CLOSED) return;
    }
}

// Runs the numbered steps in order on its own thread. What they find goes into the dialog's
// members, the communicator and one CKSUserContext, which is posted to the window at the end.
// Message boxes and network calls can take long, so IsStartUpStopping is asked again after the
// longer stretches. Each path returns true.
bool CKSKestrovaConnectDlg::StartUpThread() {
    kes::TraceScope trace(u"StartUpThread");
    CKSKestrovaConnect* app = App();
    if (!app) return true;
    IKSStatusWindow* status = app->m_pStatusWindow.get();
    KSCOMMANDPARAMS& params = app->m_commandLine.m_params;
    CKSConnectConfig& settings = app->m_settings;
    CKSBrokerCommunicator& communicator = app->m_communicator;

    // 1. The connection file named on the command line.
    auto file = std::make_unique<CKSKscFile>();
    // Becomes true only for a file that loads and has at least one entry. With a missing or empty
    // file the start-up goes on as if none had been named, and takes address and credentials from
    // the other sources.
    bool fileInUse = false;
    if (params.m_connectionFile[0]) {
        kes::Log::Trc(u"Started with file: {}", params.m_connectionFile);
        file->SetFileName(params.m_connectionFile);
        if (file->Load()) {
            if (file->GetCount() > 0) {
                fileInUse = true;
                m_bStartedWithKscFile = true;
            } else {
                kes::Log::Trc(u"Unable to load properties file({}), file empty", params.m_connectionFile);
            }
        } else {
            kes::Log::Wrn(u"Unable to load properties file({}), file missing", params.m_connectionFile);
        }
    }
    // Returns a copy, and an empty string for a key the file lacks, so the callers below treat a
    // missing entry and an empty one alike.
    auto entry = [&](const WCHAR* key) {
        const CKSString* value = file->GetValue(key);
        return value ? *value : CKSString();
    };

    // 2-3.
    Show(status);
    // The result is not used. The stop check that follows decides whether to go on, since outside
    // shell mode the start-up continues even without a network.
    WaitForNetwork(status);
    if (IsStartUpStopping()) return true;

    // 4.
    CKSString address;
    // Both stay 0 unless the address comes from a DNS record; SetBrokerAddress receives them
    // together with the host.
    std::int64_t ttl = 0, ttlStart = 0;
    if (fileInUse) {
        // A file without an address leaves this empty, which turns auto-discovery on in the loop
        // below whatever the settings say. The flag keeps an address that did come from the file
        // out of the machine-wide settings in GetPolicy.
        address = entry(CKSKscFile::KEY_BROKER_ADDRESS);
        m_bAddressFromKscFile = !address.IsEmpty();
    } else {
        ChooseBrokerAddress(status, address, ttl, ttlStart);
    }
    SetText(status, 322);

    // 6. The address loop: one fallback to the machine's configured address.
    bool reached = false;
    // Limits the loop to two checks. Say the file names host A and the settings hold B: A fails,
    // retried becomes true and B is checked; if B fails too, its error text is shown and the loop
    // ends. If the first host already equals the configured address, the first failure ends it.
    bool retried = false;
    for (;;) {
        CKSString host;
        // With no address chosen the communicator keeps the one it has, if it has one. That is why
        // the test for a missing address below asks the communicator and not this variable.
        if (!address.IsEmpty()) {
            CKSKestrovaConnect::GetHostFromAddress(address, host);
            communicator.SetBrokerAddress(host, ttl, ttlStart);
        }
        communicator.SetCallback(this);
        {
            // ChooseBrokerAddress has to run before this is read, because it switches
            // m_autoDiscover off when it accepts an address from the command line.
            const bool autoDiscover = fileInUse ? address.IsEmpty() : settings.m_autoDiscover;
            communicator.SetAutoDiscover(autoDiscover);
        }
        if (communicator.GetAddress().IsEmpty()) {
            Hide(status);
            if (app->m_bAdmin)
                KSAppMessageBox(MAKEINTRESOURCEW(52), MB_ICONINFORMATION);
            else
                kes::Log::Trc(u"Address not configured, non-administrator");
            break;
        }
        CKSString errorText;
        if (CheckBrokerConnection(errorText)) {
            reached = true;
            break;
        }
        const CKSString configured = settings.GetBrokerAddress();
        if (!retried && host != configured) {
            // The fallback is the machine's own address: it may be stored machine-wide again.
            address = configured;
            ttl = ttlStart = 0;
            m_bAddressFromKscFile = false;
            retried = true;
            continue;
        }
        Hide(status);
        KSAppMessageBox(errorText, MB_ICONWARNING);
        break;
    }
    // The check and its message boxes may have taken long, so a stop is honoured here, before the
    // address goes into the list of recent ones and the broker is asked for its policy.
    if (IsStartUpStopping()) return true;

    // 7.
    kes::Log::Trc(u"Using Connection Broker address({})", kes::Log::Obfuscate(static_cast<const WCHAR*>(address)));
    if (m_pBrokerAddresses) m_pBrokerAddresses->AddToMRU(address);

    // 8. The installed viewers, reported to the broker.
    {
        CKSList<KSVIEWERINFO> viewers;
        KSFindViewers(viewers);
        KSLogViewers(viewers);
        // The communicator's list is replaced, not extended, and AddTail keeps the order in which
        // the viewers were found.
        communicator.GetViewers().RemoveAll();
        for (POSITION p = viewers.GetHeadPosition(); p;) communicator.GetViewers().AddTail(viewers.GetNext(p));
    }

    // 9.
    if (reached) {
        // A failed request does not stop the start-up: GetPolicy has shown its own message, and
        // reached stays true, so step 15 may still post the login request.
        GetPolicy(status);
        Hide(status);
    } else if (app->IsShellMode()) {
        // Outside shell mode an unreachable broker needs nothing more here; reached stays false
        // and step 15 posts no login. In shell mode an administrator gets one prompt and one more
        // check, whose result becomes the new reached. Other users are logged off or held at the
        // message, and the thread ends before a user context is created.
        if (app->m_bAdmin) {
            kes::Log::Trc(u"Connection Broker address not configured, prompting user");
            if (IKSClientDialogs* dialogs = KSGetClientDialogs()) {
                if (auto prompt = dialogs->CreateBrokerPromptDialog(nullptr)) prompt->DoModal();
            }
            SetText(status, 322);
            Show(status);
            CKSString errorText;
            reached = CheckBrokerConnection(errorText);
            if (!reached) KSAppMessageBox(errorText, MB_ICONWARNING);
            Hide(status);
        } else {
            kes::Log::Trc(u"Connection Broker address not configured, non-administrator");
            KSAppMessageBox(MAKEINTRESOURCEW(54), MB_ICONINFORMATION);
            if (LogoffUser()) return true;
            RepeatMessageUntilExit(54);
            return true;
        }
    }

    // 10.
    m_silentReloginMode = (fileInUse || (params.m_userName[0] && params.m_password[0])) ? 2 : 0;

    // 11-12. The first login's user.
    CKSUserContext* context = new CKSUserContext();
    if (fileInUse) {
        context->m_userName = entry(CKSKscFile::KEY_USERNAME);
        context->m_domain = entry(CKSKscFile::KEY_DOMAIN);
        CKSString password;
        const CKSString hex = entry(CKSKscFile::KEY_PASSWORD);
        // The protected password is stored as hex text. CRYPTPROTECT_UI_FORBIDDEN makes the
        // decryption fail rather than put up a system prompt from this thread. After a failure the
        // string is emptied, so whatever it held cannot pass for a password and the test below
        // moves on to the other entry.
        if (!hex.IsEmpty()) {
            const std::string hexText = hex.ToStdString();
            if (!CKSDataProtector::UnprotectString(hexText.c_str(), password, CRYPTPROTECT_UI_FORBIDDEN))
                password.SecureEmpty();
        }
        if (password.IsEmpty()) {
            if (const CKSString* plain = file->GetValue(CKSKscFile::KEY_PLAIN_PASSWORD)) {
                password = static_cast<const WCHAR*>(*plain);
                if (!password.IsEmpty()) kes::Log::Wrn(u"The connection file holds a password in clear text");
            }
        }
        // The context has the password now, so the local copy is wiped instead of being left in
        // memory until the string is destroyed.
        context->SetPassword(password);
        password.SecureEmpty();
        // A desktop named in the file takes precedence: step 13 uses the command line's machine
        // only while this is empty.
        m_machineToPick = entry(CKSKscFile::KEY_DESKTOP_NAME);
        m_resourceToPick = entry(CKSKscFile::KEY_RESOURCE_ID);
    } else {
        FillUserCredentials(context);
    }

    // 13.
    if (m_machineToPick.IsEmpty() && params.m_machine[0])
        m_machineToPick = params.m_machine;
    else if (params.m_anyMachine)
        m_bAnyMachine = true;

    // 14. The first login's credentials.
    const bool xyLoc = settings.GetXyLocSupportEnabled();
    // Mode 2 was set in step 10, for a connection file or for a command line with both user name
    // and password; a user name alone gives 0. It comes before the other sources, which therefore
    // cannot overwrite those credentials. Sign-on and XyLoc set mode 1 when they deliver a user,
    // and otherwise leave it at 0.
    if (m_silentReloginMode == 2) {
        kes::Log::Trc(u"Using command line credentials");
    } else if (settings.GetSignOnEnabled() && !xyLoc) {
        // When this fails the context keeps what FillUserCredentials put there, and the mode stays
        // 0.
        if (GetSignOnCredentials(context)) m_silentReloginMode = 1;
    } else if (xyLoc) {
        IKSClientDialogs* dialogs = KSGetClientDialogs();
        IKSXyLocManager* manager = dialogs ? dialogs->CreateXyLocManager() : nullptr;
        if (manager) {
            // The member holds one reference, so the previous manager is released before it is
            // replaced. The new one is stored before it is initialized and stays in the member
            // even if that fails.
            if (m_pXyLocManager) m_pXyLocManager->Release();
            m_pXyLocManager = manager;
        }
        // The conditions run from left to right: Initialize is called only on a manager that
        // exists and has a library path.
        if (manager && !manager->GetLibraryPath().IsEmpty() && manager->Initialize()) {
            kes::Log::Trc(u"Using XyLoc sign on credentials");
            CKSString user, domain, password;
            if (manager->GetAuthenticatedUser(user, domain, password, settings.GetLogXyLocPassword(),
                                              params.m_xyLocIuid[0] ? params.m_xyLocIuid : nullptr)) {
                kes::Log::Trc(u"Login using XyLoc user({}), domain({}), password({})",
                              kes::Log::Obfuscate(static_cast<const WCHAR*>(user)),
                              kes::Log::Obfuscate(static_cast<const WCHAR*>(domain)), PasswordMark(password));
                manager->UpdatePassword(password);
                m_silentReloginMode = 1;
            } else {
                kes::Log::Err(u"Unable to get unlocked user credentials, prompt for credentials");
            }
            // Reached with and without an authenticated user. Both ways the three values replace
            // those in the context, and monitoring starts, so that later events arrive at
            // _OnXyLocEvent.
            context->m_userName = user;
            context->m_domain = domain;
            context->SetPassword(password);
            password.SecureEmpty();
            manager->StartMonitoring(_OnXyLocEvent);
        } else {
            kes::Log::Wrn(u"Unable to initialize XyLoc interface");
        }
    }

    // 15.
    if (reached && settings.m_userConfig.GetStartupLogin() && !params.m_noPrompt && !IsStartUpStopping()) {
        kes::Log::Trc(u"Prompt for login at startup");
        // The message is posted, not sent, so this thread can end without waiting for the login. A
        // successful post hands the context reference to the window's handler, and it must not be
        // touched here afterwards. If the post fails, nobody else will release it, so this thread
        // does.
        if (!PostMessageW(m_hWnd, WM_KS_LOGIN_REQUEST, 0, reinterpret_cast<LPARAM>(context))) context->Release();
    } else {
        // No login follows, so the password is cleared and the context released here.
        context->SetPassword(u"");
        context->Release();
    }
    // 16. The connection file goes with `file`.
    return true;
}

// Returns true when the network is there, and also when the wait runs out outside shell mode. It
// returns false when the start-up is stopping or when a shell user could not be logged off. In
// shell mode a timeout never counts as success; the loop begins another wait.
bool CKSKestrovaConnectDlg::WaitForNetwork(IKSStatusWindow* status) {
    CKSKestrovaConnect* app = App();
    kes::Log::Trc(u"Waiting for network...");
    SetText(status, 350);
    const bool shell = app && app->IsShellMode();
    // Shell mode waits 120 seconds a round, otherwise there is a single wait of 30. The callback
    // passed to KSWaitForNetwork lets the wait ask whether the start-up is stopping.
    const DWORD timeout = shell ? 120000 : 30000;
    bool loggedOff = false;
    for (;;) {
        DWORD error = 0;
        CKSString errorText;
        if (KSWaitForNetwork(timeout, &error, &errorText, [this] { return IsStartUpStopping(); })) return true;
        if (IsStartUpStopping()) return false;
        // This return also covers a null app, for which shell is false. The lines below may
        // therefore use app without a check.
        if (!shell) {
            kes::Log::Wrn(u"No network found after {} sec", timeout / 1000);
            return true;
        }
        if (loggedOff) continue;  // the client is exiting; the wait ends with it
        // An administrator can repair the network while the box is up; OK brings the status window
        // back and starts another full wait.
        if (app->m_bAdmin) {
            kes::Log::Trc(u"No network found, prompting user");
            Hide(status);
            KSAppMessageBox(MAKEINTRESOURCEW(77), MB_ICONINFORMATION);
            Show(status);
        } else {
            Hide(status);
            kes::Log::Trc(u"No network found, non-administrator");
            KSAppMessageBox(MAKEINTRESOURCEW(76), MB_ICONINFORMATION);
            if (LogoffUser()) {
                loggedOff = true;
            } else {
                RepeatMessageUntilExit(76);
                return false;
            }
        }
    }
}

// Tries the sources in a fixed order: command line, DNS, the most recent address of the list, the
// configured address. A rejected command line address skips DNS and goes on with the list. A
// failed DNS search ends the method with an empty address and false, without trying the last two.
// StartUpThread goes by the address and not by the result.
bool CKSKestrovaConnectDlg::ChooseBrokerAddress(IKSStatusWindow* status, CKSString& address, std::int64_t& ttl,
                                                std::int64_t& ttlStart) {
    CKSKestrovaConnect* app = App();
    address.Empty();
    ttl = ttlStart = 0;
    if (!app) return false;
    KSCOMMANDPARAMS& params = app->m_commandLine.m_params;
    CKSConnectConfig& settings = app->m_settings;

    bool tryDns = true;
    if (params.m_address[0]) {
        tryDns = false;
        // A command line address has to resolve, and the user must be able to write the machine's
        // key. Otherwise it is logged and dropped.
        if (!KSCanResolveHostW(params.m_address)) {
            kes::Log::Wrn(u"Unable to resolve specified broker address({})", kes::Log::Obfuscate(params.m_address));
        } else if (!CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, kClientKey)) {
            kes::Log::Wrn(u"Unable to use specified broker address({}), user cannot modify broker address",
                          kes::Log::Obfuscate(params.m_address));
        } else {
            // 443, the standard HTTPS port, is left out of the text. Host broker1 with port 443
            // gives "broker1", with port 8443 "broker1:8443".
            if (params.m_port == 443)
                address = params.m_address;
            else
                address.Format(u"%s:%d", params.m_address, static_cast<int>(params.m_port));
            settings.m_autoDiscover = false;
            kes::Log::Inf(u"Using command line specified broker({}) address",
                          kes::Log::Obfuscate(static_cast<const WCHAR*>(address)));
            return true;
        }
    }

    if (tryDns && settings.m_autoDiscover) {
        SetText(status, 347);
        // The name of a DNS service record. A hit counts only if the record names a target, and
        // its lifetime and start time go back to the caller with the address.
        CKSDns dns(u"_connection_broker._tcp");
        KSSrvRecord record{};
        const CKSString current = app->m_communicator.GetAddress();
        if (dns.FindActiveAddress(record, &app->m_communicator, current) && record.target[0]) {
            address = record.target;
            ttl = record.ttl;
            ttlStart = record.ttlStart;
            settings.SetBrokerAddress(address);
            kes::Log::Inf(u"Using auto-discovered broker({}) address",
                          kes::Log::Obfuscate(static_cast<const WCHAR*>(address)));
            return true;
        }
        kes::Log::Trc(u"Unable to auto-discover broker address");
        return false;
    }

    if (address.IsEmpty() && m_pBrokerAddresses) {
        address = m_pBrokerAddresses->GetMostRecent();
        address.Trim();
        CKSString host;
        // The lookup uses the host that GetHostFromAddress extracts, while the caller gets the
        // whole trimmed entry. An entry that does not resolve is emptied again, so that the
        // configured address takes its place.
        CKSKestrovaConnect::GetHostFromAddress(address, host);
        if (!address.IsEmpty() && KSCanResolveHostW(host)) {
            kes::Log::Inf(u"Using user configured broker({}) address",
                          kes::Log::Obfuscate(static_cast<const WCHAR*>(address)));
            return true;
        }
        address.Empty();
    }
    // The last source is taken without a lookup and may be empty, which is what the result
    // reports.
    address = settings.GetBrokerAddress();
    kes::Log::Inf(u"Using system configured broker({}) address", kes::Log::Obfuscate(static_cast<const WCHAR*>(address)));
    return !address.IsEmpty();
}

// Returns true as soon as one attempt gives error 0, and leaves errorText untouched then. After a
// failure errorText holds the text for the user, which the caller shows; this method only logs.
bool CKSKestrovaConnectDlg::CheckBrokerConnection(CKSString& errorText) {
    kes::TraceScope trace(u"Check connection");
    CKSKestrovaConnect* app = App();
    if (!app) return false;
    CKSBrokerCommunicator& communicator = app->m_communicator;
    const bool shell = app->IsShellMode();
    CKSString text;
    std::int32_t error = communicator.CheckConnection(nullptr, 0, nullptr, &text, shell ? 16 : 8, true);
    if (error == 0) return true;
    if (error == static_cast<std::int32_t>(kWsaWouldBlock) && shell) {
        kes::Log::Dig(u"Timeout checking broker connection, wait longer");
        // Emptied so that a message from the first attempt cannot end up in the report on the
        // second.
        text.Empty();
        error = communicator.CheckConnection(nullptr, 0, nullptr, &text, 0, true);
        if (error == 0) return true;
    }
    const CKSString address = communicator.GetAddress();
    const USHORT port = communicator.GetPort();
    // With a text from the communicator the message is built from "host:port", the error and that
    // text. Without one, string 49 carries just the error number.
    if (!text.IsEmpty()) {
        CKSString where;
        where.Format(u"%s:%d", static_cast<const WCHAR*>(address), static_cast<int>(port));
        errorText = KSFormatBrokerCheckError(where, error, text).GetString();
    } else {
        errorText.Format(49u, error);
    }
    kes::Log::Wrn(u"Configured CB address is unreachable: {}:{}, error {}, {}",
                  kes::Log::Obfuscate(static_cast<const WCHAR*>(address)), port, error, text);
    return false;
}

// Makes the next GetPolicy ask the broker again. It takes the lock that GetPolicy holds until it
// returns, so a reset waits for a request in progress and does not clear a policy half way
// through.
void CKSKestrovaConnectDlg::ResetGeneralPolicy() {
    std::lock_guard<std::mutex> hold(m_policyLock);
    EmptyPolicy(m_generalPolicy);
}

bool CKSKestrovaConnectDlg::GetPolicy(IKSStatusWindow* status) {
    kes::TraceScope trace(u"KestrovaConnectDlg::GetPolicy");
    CKSKestrovaConnect* app = App();
    if (!app) return false;
    // The start-up thread and a login job may both get here first: one asks, the other waits.
    std::lock_guard<std::mutex> hold(m_policyLock);
    if (m_generalPolicy.m_valid) return true;
    // Calls EmptyPolicy and not ResetGeneralPolicy: the lock is already held here, and a
    // std::mutex must not be locked twice by the same thread.
    EmptyPolicy(m_generalPolicy);

    CKSBrokerCommunicator& communicator = app->m_communicator;
    CKSConnectConfig& settings = app->m_settings;
    SetText(status, 323);
    std::int32_t error = 0;
    CKSString errorText;
    // A failure returns before the steps below, so the card monitors, the stored address and the
    // broker's message stay as they were.
    if (!communicator.GetPolicy(kClientKind, CKSKestrovaConnect::kVersion, m_generalPolicy, &error, &errorText)) {
        kes::Log::Wrn(u"Unable to get policy, error {}, {}", error, errorText);
        Hide(status);
        KSAppMessageBox(KSFormatBrokerCallError(34, error, errorText).GetString(), MB_ICONERROR);
        return false;
    }
    CKSVersion& broker = m_generalPolicy.m_brokerVersion;
    std::snprintf(broker.m_text, sizeof broker.m_text, "%d.%d.%d.%d", broker.m_major, broker.m_minor, broker.m_build,
                  broker.m_revision);
    kes::Log::Trc(u"Retrieved policy for broker({}), version({})",
                  kes::Log::Obfuscate(static_cast<const WCHAR*>(communicator.GetAddress())), broker.m_text);

    // 6. The client update the broker offers.
    const CKSString ownVersion(CKSKestrovaConnect::kVersion);
    const bool forced = m_generalPolicy.IsSet(CKSGeneralPolicy::FORCE_UPDATE);
    const bool redirector = m_pUSBManager && m_pUSBManager->IsInstalled();
    // The offered version must be newer than the client's own. An administrator is then offered it
    // in either mode. Other users get it only outside shell mode, with sign-on disabled and no USB
    // redirector installed.
    if (CKSVersion::CompareText(m_generalPolicy.m_updateVersion, ownVersion) > 0 &&
        (app->m_bAdmin || (!app->IsShellMode() && !settings.GetSignOnEnabled() && !redirector))) {
        Hide(status);
        bool update = true;
        // A forced update shows a box with just OK and goes ahead; otherwise the user may answer
        // No. After a No or a failed upgrade the method carries on with the rest of the policy.
        if (forced)
            KSAppMessageBox(MAKEINTRESOURCEW(65), MB_ICONINFORMATION);
        else
            update = KSAppMessageBox(MAKEINTRESOURCEW(39), MB_ICONQUESTION | MB_YESNO) == IDYES;
        if (update) app->Upgrade(m_generalPolicy.m_clientUrl, forced);  // returns only when it failed
    }

    // 7. The oldest broker this client works with.
    if (CKSVersion::CompareText(broker, kMinimumBroker) < 0) {
        Hide(status);
        CKSString message;
        // A broker version equal to a default CKSVersion gets message 103 instead of a comparison
        // of versions. Either way this is a warning: the steps below still run and the method
        // returns true.
        if (broker.Compare(CKSVersion()) == 0) {
            message.LoadString(IDS_NO_VALID_ADDRESS);
        } else {
            const CKSVersion& own = settings.GetClientVersion();
            CKSString ownText;
            ownText.Format(u"%d.%d", own.m_major, own.m_minor);
            message.Format(97u, static_cast<const WCHAR*>(ownText), kMinimumBroker);
        }
        kes::Log::Wrn(u"{}", message);
        KSAppMessageBox(message, MB_ICONWARNING);
    }

    // 8. Smart cards.
    if (CKSSCReader* reader = app->m_pSCReader.get()) {
        if (m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_SC_LOGIN) ||
            m_generalPolicy.IsSet(CKSGeneralPolicy::REQUIRE_SC_LOGIN)) {
            // The flag records that the monitor runs, so a repeated policy does not start it
            // twice, and a failed start is tried again with the next policy. In the other branch
            // exchange clears the flag and tells whether it was set, so StopMonitor is called only
            // for a monitor started here.
            if (!m_bSCMonitorStarted) m_bSCMonitorStarted = reader->StartMonitor();
        } else if (m_bSCMonitorStarted.exchange(false)) {
            reader->StopMonitor();
        }
    }

    // 9. Proximity cards.
    if (IKSRFIdeasManager* proximity = app->m_pRFIdeas; proximity && proximity->IsInitialized()) {
        if (m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_USERID_LOGIN)) {
            // The callback is set before the monitor starts, so that no card event comes up
            // without a receiver.
            if (proximity->Reconnect()) {
                proximity->SetCallback(this);
                proximity->StartMonitor(0);
            } else {
                kes::Log::Dig(u"RFIdeas reader not found");
            }
        } else if (proximity->IsRunning()) {
            proximity->StopMonitor();
        }
    }

    // 10. The machine's address, once per process. An address from a connection file is the
    // file's business and never redirects the machine's other users.
    if (!m_bAddressFromKscFile && CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, kClientKey) &&
        !g_brokerAddressStored.exchange(true)) {
        // The exchange stands last in the condition, so an address from a file or a key that
        // cannot be written does not use up the single chance to store. Nothing is written if the
        // communicator already recognises the configured address as its own.
        const CKSString configured = settings.GetBrokerAddress();
        if (!communicator.IsBrokerAddress(configured)) {
            settings.SetBrokerAddress(communicator.GetAddress());
            kes::Log::Trc(u"Set broker address ({}) for all users", kes::Log::Obfuscate(static_cast<const WCHAR*>(configured)));
        }
    }

    // 11. The broker's message, once per run.
    if (!m_bPolicyMessageShown && CKSMessage::HasContent(m_generalPolicy.m_message)) {
        Hide(status);
        m_bPolicyMessageShown = true;
        // A copy on the heap, because the handler frees what it receives and m_generalPolicy must
        // keep its own message. SendMessageW returns only after the handler is done, so the
        // start-up waits here.
        auto* message = new CKSMessage(m_generalPolicy.m_message);
        message->m_placementName = u"DisplayMsgWP";
        message->m_resizable = true;
        message->m_closeButton = true;
        // The handler frees it; a message that reached no window is freed here.
        HWND window = m_hWnd;
        if (!window || !IsWindow(window))
            delete message;
        else
            SendMessageW(window, WM_KS_DISPLAY_MESSAGE, 0, reinterpret_cast<LPARAM>(message));
    }
    return true;
}

// Fills the context from the stored user settings. If they cannot be read, the context stays
// unchanged and the result is false. The local password is wiped on both paths, and the log gets
// only its mark.
bool CKSKestrovaConnectDlg::GetSignOnCredentials(CKSUserContext* context) {
    CKSKestrovaConnect* app = App();
    kes::Log::Trc(u"Using single sign on credentials");
    CKSString user, domain, password;
    if (!app || !context || !app->m_settings.ReadUserSettings(user, domain, password)) {
        kes::Log::Wrn(u"Unable to get sign on credentials");
        password.SecureEmpty();
        return false;
    }
    context->m_userName = user;
    context->m_domain = domain;
    context->SetPassword(password);
    kes::Log::Trc(u"Login user({}), domain({}), password({})", kes::Log::Obfuscate(static_cast<const WCHAR*>(user)),
                  kes::Log::Obfuscate(static_cast<const WCHAR*>(domain)), PasswordMark(password));
    password.SecureEmpty();
    return true;
}
