// The main dialog's offer lists: fetching a user's offer from the broker, refreshing every
// user's list at once, and turning an offer into connections.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSBrokerErrors.h"
#include "connect/app/KSThreadParam.h"
#include "connect/app/KSUserContext.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <atomic>
#include <cstdint>
#include <vector>

using namespace win;

namespace {

// The five texts are used below by number and not by these names: 71 and 72 through
// MAKEINTRESOURCEW, 38 through Loaded, 37 in Format and 23 in KSFormatBrokerCallError. A changed
// id has to be changed there as well.
const StringResource kRetrieveFailed(23, u"Unable to retrieve list of available Desktops. %s");
const StringResource kNothingForUser(37, u"No desktops or applications available for user %s.");
const StringResource kNothingOffered(38, u"No desktops or applications available.");
const StringResource kRefreshing(71, u"Refreshing resource list...");
const StringResource kSessionExpired(72, u"Your session has expired. Please login again.");

// In milliseconds. When it runs out, RefreshOfferList just checks again whether the client is
// exiting.
constexpr DWORD kUpdateWait = 5000;
constexpr DWORD kWakeMask = QS_ALLINPUT | QS_TOUCH | QS_POINTER;
// Broker error that leads to a new logon in UpdateOfferList.
constexpr std::int32_t kSessionInvalid = 1;
// Broker error that UpdateOfferList treats as an empty offer and not as a failure.
constexpr std::int32_t kNoResources = 4;
// Values of the user's USB option for connecting. With any value other than these two,
// ConnectResources passes no devices.
constexpr DWORD kUsbPassAll = 0;
constexpr DWORD kUsbAsk = 1;

CKSString Loaded(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

// Takes the context's lock itself and doesn't check for null, so callers test the pointer first.
bool HasUsbPolicy(CKSUserContext* context) {
    CKSAutoLock hold(context->GetLock());
    return (context->m_userPolicy.m_flags & CKSUserPolicy::USB_ENABLED) != 0;
}

// Runs one modal dialog while a process-wide window-open flag is held.
struct OpenFlag {
    // Sets the flag without testing it, so callers check first whether such a window is open. The
    // destructor clears it on early returns and exceptions too.
    explicit OpenFlag(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~OpenFlag() { m_flag = false; }
    std::atomic<bool>& m_flag;
};

}  // namespace

// Returns true only if the broker offered at least one resource; an unknown session, a broker
// error and an empty offer give false. An expired session and the no-resources error go on with an
// empty list that replaces the old one, while other errors return early and leave the user's last
// list as it was.
bool CKSKestrovaConnectDlg::UpdateOfferList(const WCHAR* sessionIdText, IKSStatusWindow* statusWindow,
                                            const WCHAR* reasonText, bool silent) {
    kes::TraceScope trace(u"UpdateOfferList");
    // Copies: the context's own session id is wiped below when the session expired.
    const CKSString sessionId(sessionIdText ? sessionIdText : u"");
    const CKSString reason(reasonText ? reasonText : u"");
    bool shown = false;
    // Can be called repeatedly, and does nothing when there is no status window. It runs before
    // the boxes here so that the status window doesn't stand beside them.
    auto hide = [&] {
        if (shown) statusWindow->Hide();
        shown = false;
    };
    if (statusWindow) {
        statusWindow->SetStatusText(MAKEINTRESOURCEW(71));
        statusWindow->Show();
        shown = true;
    }
    // Gives a reference that each later way out has to release.
    CKSUserContext* context = m_userContexts.FindBySession(sessionId);
    if (!context) {
        kes::Log::Err(u"Failed to get user context for session({})", sessionId);
        hide();
        return false;
    }
    CKSKestrovaConnect* app = App();
    CKSResourceList offered;
    std::int32_t invitations = 0;
    {
        // The count is copied out and back under the lock, and the broker call runs between the
        // two without it, so other threads can use the context during the request.
        CKSAutoLock hold(context->GetLock());
        invitations = context->m_invitationCount;
    }
    std::int32_t error = 0;
    CKSString errorText;
    const bool ok = app && app->m_communicator.GetResourceList(sessionId, nullptr, nullptr, nullptr, offered,
                                                               &invitations, &error, &errorText);
    if (ok) {
        CKSAutoLock hold(context->GetLock());
        context->m_invitationCount = invitations;
    } else if (error == kSessionInvalid) {
        {
            // With an empty id the context is passed over by RefreshOfferList until it has a
            // session again.
            CKSAutoLock hold(context->GetLock());
            context->m_sessionId.Empty();
        }
        hide();
        int answer = 0;
        if (!silent) answer = KSAppMessageBox(MAKEINTRESOURCEW(72), MB_ICONWARNING);
        // A silent update goes straight to the logon. Otherwise the user sees the box first, and
        // closing it with the KSMSGBOX_CLOSED answer leaves out both the invalidation and the
        // prompt.
        if (silent || answer != KSMSGBOX_CLOSED) {
            InvalidateSession(sessionId);
            PromptForLogon(nullptr);
        }
        offered.RemoveAll();
    } else if (error == kNoResources) {
        offered.RemoveAll();
    } else {
        if (!reason.IsEmpty())
            kes::Log::Err(u"Unable to get resource list, reason({}), error {}, {}", reason, error, errorText);
        else
            kes::Log::Err(u"Unable to get resource list, error {}, {}", error, errorText);
        hide();
        if (!silent) {
            // A reason given by the caller replaces the broker's message in the box; the log line
            // above has both.
            const CKSString message(reason.IsEmpty()
                                        ? CKSString(static_cast<const WCHAR*>(KSFormatBrokerCallError(23, error, errorText)))
                                        : reason);
            KSAppMessageBox(message, MB_ICONWARNING);
        }
        context->Release();
        return false;
    }

    // Running connections follow the session of the new answer.
    {
        // Connections are matched by resource id alone. If resource 42 was started under session
        // S1 and the new offer lists 42 under S2, the connection's context is moved to S2, so
        // later lookups by session still find it.
        CKSAutoLock hold(m_threadContexts.GetLock());
        for (POSITION at = offered.GetHeadPosition(); at;) {
            const CKSResourceContext& resource = offered.GetNext(at);
            for (POSITION c = m_threadContexts.GetHeadPosition(); c;) {
                const std::shared_ptr<CKSThreadContext>& running = m_threadContexts.GetNext(c);
                if (running && running->m_resourceId == resource.m_resourceInfo.m_resourceId) {
                    running->m_sessionId = resource.m_sessionId;
                    // Only the first connection found for an offered resource is updated.
                    break;
                }
            }
        }
    }
    {
        CKSAutoLock hold(context->GetLock());
        context->m_resources = offered;
    }

    bool result = false;
    if (!offered.IsEmpty()) {
        // Called without the context's lock, because the function first goes through the user list
        // and then locks the context itself.
        LogResourceList(context);
        result = true;
    } else {
        // With nothing offered the tray's default item leads where the user can go on.
        const std::int32_t users = m_userContexts.GetCount();
        CKSKestrovaConnect* app = App();
        // Logon by card counts only with one user, when the policy allows it and the card reader
        // support is running.
        const bool cardLogin = users == 1 && m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_USERID_LOGIN) && app &&
                               app->m_pRFIdeas && app->m_pRFIdeas->IsRunning();
        // Two users, or one with card logon, get the options command as default; one user without
        // it gets the command to switch the user.
        m_trayIcon.SetMenuDefaultItem(users > 1 || cardLogin ? kCommandOptions : kCommandSwitchUser, FALSE);
        bool invited = false;
        CKSString userName;
        {
            CKSAutoLock hold(context->GetLock());
            // A user who may accept invitations and has at least one isn't told that there is
            // nothing to use.
            invited = (context->m_userPolicy.m_flags & CKSUserPolicy::ALLOW_INVITATIONS) != 0 &&
                      context->m_invitationCount > 0;
            userName = context->m_userName;
        }
        if (!invited) {
            // With one user the text needs no name. With several, the message names the user whose
            // offer is empty.
            const bool oneUser = m_userContexts.GetCount() == 1;
            if (oneUser)
                kes::Log::Trc(u"No resource assigned to user");
            else
                kes::Log::Trc(u"No resource assigned to user({})", kes::Log::Obfuscate(userName));
            if (!silent) {
                CKSString message;
                if (oneUser)
                    message = Loaded(38);
                else
                    message.Format(37u, static_cast<const WCHAR*>(userName));
                hide();
                // The reason comes first and the general message on a line of its own: reason "R"
                // gives "R", a line break and "No desktops or applications available."
                if (!reason.IsEmpty()) {
                    CKSString text;
                    text.Format(u"%s\r\n%s", static_cast<const WCHAR*>(reason), static_cast<const WCHAR*>(message));
                    kes::Log::Trc(u"Displaying message: \"{}\"", text);
                    KSAppMessageBox(text, MB_ICONWARNING);
                } else {
                    KSAppMessageBox(message, MB_ICONWARNING);
                    kes::Log::Trc(u"Displaying message: \"{}\"", message);
                }
            }
        }
    }
    context->Release();
    hide();
    return result;
}

// Starts one update thread for the user. The returned handle belongs to the caller, who has to
// close it; null means that no thread was started.
HANDLE CKSKestrovaConnectDlg::StartUpdateOffer(CKSUserContext* context) {
    kes::Log::Dig(u"Starting offer update thread");
    auto* param = new KSTHREADPARAM;
    param->m_dialog = this;
    CKSString userName;
    {
        CKSAutoLock hold(context->GetLock());
        // The thread gets a copy of the session id, taken under the lock, and looks the context up
        // again by that id. It therefore needs no reference to this context.
        param->m_sessionId = context->m_sessionId;
        userName = context->m_userName;
    }
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _UpdateOfferList, param, 0, nullptr));
    if (thread) {
        kes::Log::Dig(u"Started update offer thread({:#016x}) for user({})", reinterpret_cast<std::uintptr_t>(thread),
                      kes::Log::Obfuscate(userName));
    } else {
        kes::Log::Wrn(u"Unable to start update offer thread for user({}), error {}", kes::Log::Obfuscate(userName),
                      GetLastError());
        // Freed here only when there is no thread; a started thread deletes the parameter itself.
        delete param;
    }
    return thread;
}

unsigned CKSKestrovaConnectDlg::_UpdateOfferList(void* threadParam) {
    auto* param = static_cast<KSTHREADPARAM*>(threadParam);
    unsigned result = 0;
    // An exception must not leave a thread's start function, as that would end the whole process.
    try {
        if (param && param->m_dialog) {
            CKSKestrovaConnect* app = App();
            // Not silent, so messages about a failed or empty update are shown from this worker
            // thread.
            param->m_dialog->UpdateOfferList(param->m_sessionId, app ? app->m_pStatusWindow.get() : nullptr, nullptr,
                                             false);
            // Means that the update ran to its end, whatever it returned.
            result = 1;
        }
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::UpdateOfferList exited abnormally!");
        result = 0;
    }
    // Reached after an exception too, since the handler above doesn't throw on.
    delete param;
    return result;
}

// Starts an update for each user with a session and keeps the window responsive until the first of
// them is done, the client exits or the wait fails. Updates still under way go on by themselves.
void CKSKestrovaConnectDlg::RefreshOfferList() {
    kes::TraceScope trace(u"RefreshOfferList");
    // The exchange tests and sets in one step. It is needed even on one thread, because the loop
    // below pumps messages and one of them could ask for another refresh.
    if (m_bOfferRefresh.exchange(true)) return;
    std::vector<HANDLE> threads;
    for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
        CKSUserContext* context = m_userContexts.GetAt(i);
        if (!context) continue;
        bool hasSession = false;
        {
            CKSAutoLock hold(context->GetLock());
            hasSession = !context->m_sessionId.IsEmpty();
        }
        if (hasSession)
            if (HANDLE thread = StartUpdateOffer(context)) threads.push_back(thread);
        // GetAt hands out a reference, and the started thread doesn't depend on it.
        context->Release();
    }
    kes::Log::Dig(u"Wait on update offer to finish");
    const DWORD count = static_cast<DWORD>(threads.size());
    // With no thread started the loop is passed over, as there is nothing to wait for.
    while (count > 0 && !IsExiting()) {
        const DWORD waited = MsgWaitForMultipleObjects(count, threads.data(), FALSE, kUpdateWait, kWakeMask);
        if (waited == WAIT_FAILED) {
            kes::Log::Err(u"Failed to wait for update offer threads to finish, error {}", GetLastError());
            break;
        }
        // Goes back to the loop condition, so an exit is noticed even if neither a message nor a
        // finished thread wakes the wait.
        if (waited == WAIT_TIMEOUT) continue;
        // With three threads, the results WAIT_OBJECT_0 to WAIT_OBJECT_0 + 2 stand for a finished
        // one and WAIT_OBJECT_0 + 3 for waiting messages.
        if (waited != WAIT_OBJECT_0 + count) break;  // one update is done; the others run on
        MSG msg;
        bool quit = false;
        // Only looks at the message, so that AfxPumpMessage can fetch and dispatch it.
        while (!IsExiting() && PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            // The quit message stays for the message loop, which ends with it.
            if (msg.message == WM_QUIT) {
                quit = true;
                break;
            }
            mfc::AfxPumpMessage();
        }
        if (quit) break;
        // Repeats the idle work until OnIdle reports that none is left, as the normal message loop
        // would do.
        if (mfc::CWinThread* thread = mfc::AfxGetThread()) {
            for (LONG idle = 0; thread->OnIdle(idle); ++idle) {
            }
        }
    }
    // Closing a handle doesn't end its thread, so the remaining updates aren't cut off.
    for (HANDLE thread : threads) CloseHandle(thread);
    m_bOfferRefresh = false;
}

void CKSKestrovaConnectDlg::LogResourceList(CKSUserContext* context) {
    if (!context) return;
    auto log = kes::Log::Instance();
    // Tested first so that the text isn't built and no locks are taken when information lines
    // aren't logged.
    if (!log || !log->enabled.load() || !(log->levelMask.load() & kes::Log::kInf)) return;
    // Lock order: the list (for the users' policies) before the context.
    bool usb = false;
    // One user with the USB policy is enough to turn on the longer lines, so the search stops
    // there.
    for (std::int32_t i = 0; i < m_userContexts.GetCount() && !usb; ++i) {
        if (CKSUserContext* user = m_userContexts.GetAt(i)) {
            usb = HasUsbPolicy(user);
            user->Release();
        }
    }
    CKSString text;
    CKSString sessionId;
    {
        CKSAutoLock hold(context->GetLock());
        sessionId = context->m_sessionId;
        for (POSITION at = context->m_resources.GetHeadPosition(); at;) {
            const CKSResourceContext& resource = context->m_resources.GetNext(at);
            CKSString line;
            // The USB version matters for desktops only; other resources get the short line with
            // id and name.
            if (usb && resource.m_type == CKSResourceContext::TYPE_DESKTOP) {
                const CKSVersion& version = resource.m_usbPolicy.m_usbVersion;
                CKSString versionText;
                versionText.Format(u"%d.%d.%d.%d", version.m_major, version.m_minor, version.m_build,
                                   version.m_revision);
                line.Format(u"\r\nId(%s) - name(%s), os(%s), USB version(%s) is %scompatible",
                            static_cast<const WCHAR*>(resource.m_resourceInfo.m_resourceId),
                            static_cast<const WCHAR*>(resource.m_displayName),
                            static_cast<const WCHAR*>(resource.m_resourceInfo.m_os),
                            static_cast<const WCHAR*>(versionText),
                            resource.m_usbPolicy.m_usbVersionSupported ? u"" : u"not ");
            } else {
                line.Format(u"\r\nId(%s) - name(%s)", static_cast<const WCHAR*>(resource.m_resourceInfo.m_resourceId),
                            static_cast<const WCHAR*>(resource.m_displayName));
            }
            text += line;
        }
    }
    if (text.IsEmpty())
        kes::Log::Inf(u"Session({}) resource list is empty", sessionId);
    else
        kes::Log::Inf(u"Session({}) resource list:{}", sessionId, text);
}

// Needs both ids to match. The found resource is copied out while its user is locked, so the
// caller can use it without a lock; when nothing is found, the output stays untouched.
bool CKSKestrovaConnectDlg::FindOfferedResource(const CKSString& sessionId, const CKSString& resourceId,
                                                CKSResourceContext& resource) {
    // Held across the loop so that the index and count stay in step. The order is the list first,
    // then the user.
    CKSAutoLock list(m_userContexts.GetLock());
    for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
        CKSUserContext* user = m_userContexts.GetAt(i);
        if (!user) continue;
        bool found = false;
        {
            CKSAutoLock hold(user->GetLock());
            for (POSITION at = user->m_resources.GetHeadPosition(); at && !found;) {
                const CKSResourceContext& offered = user->m_resources.GetNext(at);
                if (offered.m_sessionId == sessionId && offered.m_resourceInfo.m_resourceId == resourceId) {
                    resource = offered;
                    found = true;
                }
            }
        }
        user->Release();
        if (found) return true;
    }
    return false;
}

bool CKSKestrovaConnectDlg::LogOffShellUser() {
    CKSKestrovaConnect* app = App();
    if (!app || !app->IsShellMode() || !app->m_settings.GetSignOnEnabled()) return false;
    // Success means that the logoff has been started, not that it is finished, so the client still
    // has to close itself below.
    if (!ExitWindowsEx(EWX_LOGOFF, 0)) {
        kes::Log::Wrn(u"Unable to log user out, error {}", GetLastError());
        return false;
    }
    kes::Log::Trc(u"Logout user");
    // Posted and not called, so the caller can finish before the exit is handled.
    PostMessageW(m_hWnd, WM_COMMAND, kCommandExit, 0);
    return true;
}

// Goes from the offer to connections in steps: a resource named by a connection file, else a
// choice among what is offered, then the USB devices, then the starts. It returns false when the
// user cancels a dialog or a needed one can't be shown; true also covers an empty offer and a
// Connect dialog that is already open.
bool CKSKestrovaConnectDlg::ConnectResources(CKSUserContext* context) {
    kes::TraceScope trace(u"ConnectResources");
    CKSKestrovaConnect* app = App();
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    const DWORD usbOption = CKSUserConfig(false).GetUSBOnConnectOption();
    CKSString sessionId;
    if (context) {
        CKSAutoLock hold(context->GetLock());
        sessionId = context->m_sessionId;
    }

    // 1. The resource a connection file asked for.
    if (!m_resourceToPick.IsEmpty()) {
        CKSResourceContext resource;
        const bool found = context && FindOfferedResource(sessionId, m_resourceToPick, resource);
        // Cleared whether or not it was found, so a request is tried once and can't come back at a
        // later connect. If it wasn't found, the normal choice below follows.
        m_resourceToPick.Empty();
        if (found) {
            if (!m_machineToPick.IsEmpty()) {
                CKSResourceContext named;
                // A named machine takes precedence over the picked resource, but only if it is
                // offered; otherwise the picked resource stays and the name is kept.
                if (m_userContexts.FindResource(m_machineToPick, named)) {
                    resource = named;
                    m_machineToPick.Empty();
                }
            }
            CKSList<DWORD> deviceIds;
            if (HasUsbPolicy(context) && resource.m_type == CKSResourceContext::TYPE_DESKTOP) {
                if (usbOption == kUsbAsk) {
                    // If the device dialog is already open, no second one appears and the
                    // connection starts without devices.
                    if (app && !app->m_bAttachDevicesOpen && dialogs) {
                        OpenFlag open(app->m_bAttachDevicesOpen);
                        CKSResourceList one;
                        one.AddTail(resource);
                        auto dialog =
                            dialogs->CreateDeviceListDialog(2, m_pUSBManager, m_hUSBEventDone, one, deviceIds, this);
                        if (!dialog || dialog->DoModal() != IDOK) return false;
                    }
                } else if (usbOption == kUsbPassAll && m_pUSBManager) {
                    m_pUSBManager->GetUnsharedDevices(deviceIds);
                }
            }
            // Here even the pass-all option hands over an explicit list of device ids, so the
            // second argument stays false.
            StartConnection(resource, false, &deviceIds);
            ProcessConnectionStartedPolicy(context);
            return true;
        }
    }

    // 2. The users whose offers count.
    CKSUserContextList users;
    if (context) {
        // No release here, since the caller owns this reference; the contexts from GetAt below are
        // released once the list holds its own.
        users.Add(context);
    } else {
        for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i)
            if (CKSUserContext* user = m_userContexts.GetAt(i)) {
                users.Add(user);
                user->Release();
            }
    }
    CKSResourceList all;
    // Collects the offers of all users, even when one context was given; that context only narrows
    // what the selection dialog shows.
    m_userContexts.GetAllResources(all);
    const int offered = all.GetCount();

    // 4. The resources to connect.
    CKSResourceList chosen;
    // The flag comes first in the condition, so it is used up each time this point is reached.
    // With it set, three offered resources are connected without a question; without it, one goes
    // straight through and three lead to the dialog.
    if (m_bAnyMachine.exchange(false) || offered == 1) {
        chosen = all;
    } else if (offered > 1) {
        if (!app || app->m_bSelectDesktopOpen) return true;  // a Connect dialog is open already
        INT_PTR answer = IDCANCEL;
        std::unique_ptr<IKSSelectResourceDialog> dialog;
        {
            // The inner scope clears the flag as soon as the dialog closes, while the dialog
            // object lives on for reading the selection.
            OpenFlag open(app->m_bSelectDesktopOpen);
            dialog = dialogs ? dialogs->CreateSelectResourceDialog(users, this) : nullptr;
            if (dialog) answer = dialog->DoModal();
        }
        // The answer starts as IDCANCEL, so a dialog that couldn't be created counts as cancelled
        // and the pointer is valid after this test.
        if (answer != IDOK) {
            // In shell mode a cancelled choice may log the user off, but not while a connection is
            // active.
            if (GetActiveConnectionCount() == 0) LogOffShellUser();
            return false;
        }
        chosen = dialog->GetSelected();
    }

    // 5. The desktop that the local USB devices go to.
    CKSResourceContext target;
    bool hasTarget = false;
    CKSList<DWORD> deviceIds;
    if (context && HasUsbPolicy(context) && !chosen.IsEmpty()) {
        if (usbOption == kUsbAsk) {
            if (app && !app->m_bAttachDevicesOpen && dialogs) {
                INT_PTR answer = IDCANCEL;
                std::unique_ptr<IKSDeviceListDialog> dialog;
                {
                    OpenFlag open(app->m_bAttachDevicesOpen);
                    dialog = dialogs->CreateDeviceListDialog(2, m_pUSBManager, m_hUSBEventDone, chosen, deviceIds, this);
                    if (dialog) answer = dialog->DoModal();
                }
                // Cancelling the device question cancels the whole connect, not just the devices.
                if (answer != IDOK) return false;
                hasTarget = dialog->GetSelectedDesktop(target);
            }
        } else if (usbOption == kUsbPassAll) {
            CKSList<DWORD> unshared;
            if (m_pUSBManager) m_pUSBManager->GetUnsharedDevices(unshared);
            // Without an unshared device there is nothing to hand over, so the user isn't asked
            // for a desktop.
            if (!unshared.IsEmpty()) {
                CKSResourceList candidates;
                for (POSITION at = chosen.GetHeadPosition(); at;) {
                    const CKSResourceContext& resource = chosen.GetNext(at);
                    if (resource.m_type == CKSResourceContext::TYPE_DESKTOP && resource.m_usbPolicy.m_usbEnabled)
                        candidates.AddTail(resource);
                }
                // One suitable desktop is taken without asking; the dialog is needed only from two
                // on.
                if (candidates.GetCount() == 1) {
                    target = candidates.GetHead();
                    hasTarget = true;
                } else if (candidates.GetCount() > 1) {
                    if (!app || !dialogs) return false;
                    INT_PTR answer = IDCANCEL;
                    std::unique_ptr<IKSSelectUSBDesktopDialog> dialog;
                    {
                        // Shares the flag of the Connect dialog, so that one can't open while this
                        // question is on the screen.
                        OpenFlag open(app->m_bSelectDesktopOpen);
                        dialog = dialogs->CreateSelectUSBDesktopDialog(candidates, this);
                        if (dialog) answer = dialog->DoModal();
                    }
                    if (answer != IDOK) return false;
                    // Confirming without a selection is allowed, and the connections then start
                    // without devices.
                    if (!dialog->GetSelected().IsEmpty()) {
                        target = dialog->GetSelected().GetHead();
                        hasTarget = true;
                    }
                }
            }
        }
    }

    // 6. One connection per chosen resource; the devices go with the target only.
    const CKSList<DWORD> none;
    for (POSITION at = chosen.GetHeadPosition(); at;) {
        const CKSResourceContext& resource = chosen.GetNext(at);
        const bool isTarget = hasTarget && resource.m_resourceInfo.m_resourceId == target.m_resourceInfo.m_resourceId;
        // With pass-all the target gets true and an empty list; with ask it gets false and the
        // chosen ids. The other resources get false and the empty list in either case.
        StartConnection(resource, isTarget && usbOption == kUsbPassAll,
                        isTarget && usbOption == kUsbAsk ? &deviceIds : &none);
    }
    // The context is null here when the caller asked for the offers of all users.
    ProcessConnectionStartedPolicy(context);
    return true;
}
