// The main dialog's connection threads: from a chosen resource to a running viewer and back,
// with the broker's start, status and configuration calls, fail-overs, the VPN, the USB devices
// and the failure report; and the exit-on-connect policy.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSThreadParam.h"
#include "connect/app/KSUserContext.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "connect/launch/IKSVPNHandler.h"
#include "connect/launch/KSViewers.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "connect/main/KSStatusGuard.h"
#include "connect/main/KSStatusWatcher.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/broker/records/KSMessage.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <stdexcept>
#include <string>

using namespace win;

namespace {

const StringResource kNoConfiguration(5, u"Unable to retrieve the Remote Desktop Viewer configuration file.\r\n%s");
const StringResource kViewerNotStarted(6, u"Unable to start the %s Remote Viewer.");
const StringResource kFailedOver(8, u"The desktop (%s) you attempted to start is unavailable. A replacement desktop "
                                    u"(%s) has been provided for you.");
const StringResource kRetrieving(9, u"Retrieving '%s' remote desktop configuration...");
const StringResource kNoConfigFile(16, u"Unable to retrieve configuration file. %s.");
const StringResource kCannotSave(17, u"Unable to save configuration file on this system. Please verify that you have "
                                     u"permission to write temporary files.");
const StringResource kSessionNotStarted(18, u"Unable to start remote session. %s.");
const StringResource kWaiting(24, u"Waiting for '%s'...");
const StringResource kNoBroker(29, u"Unable to contact the Connection Broker. %s");
const StringResource kNoRestartDesktop(67, u"Unable to restart desktop. %s.");
const StringResource kNoRestartSession(68, u"Unable to restart remote session. %s.");
const StringResource kWaitingRestart(69, u"Waiting for '%s' to restart...");
const StringResource kUpdatingStatus(70, u"Updating failed status...");
const StringResource kNoViewer(135, u"Remote Viewer application not found.");
const StringResource kNoHandler(136, u"Unable to initialize %s session handler.");
const StringResource kNoVpn(139, u"Unable to connect to Desktop. VPN tunnel could not be established.");

constexpr std::int32_t kSessionInvalid = 1;
constexpr std::int32_t kStatusDone = 3;
constexpr std::int32_t kStatusError = 0;
constexpr std::int32_t kViewerRdp = 1;
constexpr std::int32_t kViewerRgs = 10;
constexpr UINT kInvalidSession = WM_USER + 504;
constexpr UINT kDisplayMessage = WM_USER + 501;
// The count starts at 0 and is tested before a fail-over is followed, so 16 replacements are
// followed and the 17th is refused.
constexpr int kMostFailovers = 16;
// Together with the 250 ms step this bounds the wait for starting connections: 480 rounds of 250
// ms are 120 seconds, plus the time the rounds themselves take.
constexpr int kStartWaitRounds = 480;
constexpr DWORD kStartWaitStep = 250;
constexpr DWORD kDeleteDelay = 2000;

CKSKestrovaConnect* App() { return static_cast<CKSKestrovaConnect*>(mfc::AfxGetApp()); }

IKSStatusWindow* StatusWindow() {
    CKSKestrovaConnect* app = App();
    return app ? app->m_pStatusWindow.get() : nullptr;
}

// Whether this connection thread still counts among the starting ones: each connection leaves
// that phase once, whichever way it ends.
thread_local std::atomic<std::int32_t>* t_startingCount = nullptr;

// Clearing the pointer makes a second call on the same thread do nothing, so error paths may call
// this without knowing whether the count was already given back. On a thread that did not come
// through _ProcessConnection the pointer is null and the count stays untouched.
void LeaveStartingPhase() {
    if (t_startingCount) --*t_startingCount;
    t_startingCount = nullptr;
}

// A loaded string with its one "%s" filled.
CKSString Formatted(UINT id, const WCHAR* text) {
    CKSString result;
    result.Format(id, text ? text : u"");
    return result;
}

CKSString Loaded(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

// Connections running or being processed.
int ActiveConnections(CKSThreadContextList& connections) {
    CKSAutoLock hold(connections.GetLock());
    int active = 0;
    for (POSITION at = connections.GetHeadPosition(); at;) {
        const std::shared_ptr<CKSThreadContext>& context = connections.GetNext(at);
        if (context && context->IsActive()) ++active;
    }
    return active;
}

// How long a restart waits for the connection it stopped: its thread, then its closing notice.
constexpr DWORD kStoppedConnectionWait = 30000;

}  // namespace

// Finds the context by its ids and changes the first match. A null session id matches any session,
// a missing resource id throws, and no match at all is passed over silently. A null message keeps
// the text that is already there.
void CKSKestrovaConnectDlg::SetThreadContextState(const WCHAR* sessionId, const WCHAR* resourceId, std::int32_t state,
                                                  const WCHAR* message) {
    if (!resourceId) throw std::invalid_argument("SetThreadContextState without a resource id");
    CKSAutoLock hold(m_threadContexts.GetLock());
    for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
        const std::shared_ptr<CKSThreadContext>& context = m_threadContexts.GetNext(at);
        if (!context || context->m_resourceId != resourceId) continue;
        if (sessionId && context->m_sessionId != sessionId) continue;
        context->m_state = state;
        if (message) context->m_statusText = message;
        return;
    }
}

// This form works on the object itself, so a connection thread still reaches its own context after
// ApplyFailover has changed the resource id. The lock is needed all the same, because other
// threads read the state under it.
void CKSKestrovaConnectDlg::SetThreadContextState(CKSThreadContext& context, std::int32_t state, const WCHAR* message) {
    CKSAutoLock hold(m_threadContexts.GetLock());
    context.m_state = state;
    if (message) context.m_statusText = message;
}

// Starts the thread that carries a connection through and returns at once. True means that the
// thread was created or that the desktop was already under way, not that a viewer is up; later
// failures show in the thread context's state.
bool CKSKestrovaConnectDlg::StartConnection(const CKSResourceContext& resource, bool shareUnsharedDevices,
                                            const CKSList<DWORD>* deviceIds, bool checkRunning) {
    kes::TraceScope trace(u"StartConnection");
    const CKSString& sessionId = resource.m_sessionId;
    const CKSString& resourceId = resource.m_resourceInfo.m_resourceId;
    // The check covers desktops alone; a second start of another resource type gets a connection
    // of its own.
    if (checkRunning && resource.m_type == CKSResourceContext::TYPE_DESKTOP) {
        bool running = false;
        std::shared_ptr<IKSRemoteViewer> viewer;
        {
            CKSAutoLock hold(m_threadContexts.GetLock());
            const auto context = m_threadContexts.Find(sessionId, resourceId);
            if (context && (context->m_state == CKSThreadContext::STATE_RUNNING ||
                            context->m_state == CKSThreadContext::STATE_PROCESSING)) {
                running = true;
                // The shared pointer is copied under the lock and used after it, so the viewer
                // stays alive while EnumWindows calls back without the list being held.
                viewer = context->m_viewer;
            }
        }
        if (running) {
            // A connection still being processed may have no viewer or no process yet. Then there
            // is no window to activate, but the request still counts as met.
            if (viewer && viewer->GetProcessId() != 0)
                EnumWindows(ActivateProcessWindow, static_cast<LPARAM>(viewer->GetProcessId()));
            kes::Log::Trc(u"Desktop connection already started");
            return true;
        }
    }

    auto context = std::make_shared<CKSThreadContext>();
    context->m_sessionId = sessionId;
    context->m_resourceId = resourceId;
    context->m_type = resource.m_type;
    context->m_state = CKSThreadContext::STATE_PROCESSING;
    context->m_managedOrInvited =
        resource.m_kind == CKSResourceContext::KIND_MANAGED || resource.m_kind == CKSResourceContext::KIND_INVITED;

    // The parameter block belongs to the new thread, which deletes it at its end. It is deleted
    // here just when the thread could not be created.
    auto* param = new KSTHREADPARAM;
    param->m_dialog = this;
    param->m_sessionId = sessionId;
    param->m_resourceId = resourceId;
    if (deviceIds)
        for (POSITION at = deviceIds->GetHeadPosition(); at;) param->m_usbDeviceIds.AddTail(deviceIds->GetNext(at));
    if (shareUnsharedDevices) param->m_flags |= KSTHREADPARAM::FLAG_SHARE_ALL_USB;
    // The thread shares ownership of the context, so the object outlives its removal from the list
    // for as long as the thread needs it.
    param->m_threadContext = context;

    // Counted before the thread runs, so that its own decrement never comes first.
    ++m_startingCount;
    // _beginthreadex reports failure with 0, not with -1 as _beginthread does, so the null test
    // below is the right one.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _ProcessConnection, param, 0, nullptr));
    if (!thread) {
        const DWORD error = GetLastError();
        // No thread exists to leave the starting phase, so the count taken above is given back
        // here; otherwise WaitForConnectionStartDone would wait for a connection that is not
        // there.
        --m_startingCount;
        delete param;
        kes::Log::Err(u"Unable to start process start connection thread, error {}", error);
        return false;
    }
    {
        // The thread may already be running before its context is listed. ProcessConnection copes
        // with that because it works on the pointer in its parameter block and does not look the
        // context up in this list.
        CKSAutoLock hold(m_threadContexts.GetLock());
        context->m_thread = thread;
        m_threadContexts.AddTail(context);
    }
    ++m_connectionCount;
    SetEvent(m_hConnectionEvent);
    return true;
}

// Thread entry point and owner of the parameter block. It returns 1 whenever ProcessConnection
// returns, even with false, and 0 for a missing block or dialog or after an exception.
unsigned CKSKestrovaConnectDlg::_ProcessConnection(void* threadParam) {
    auto* param = static_cast<KSTHREADPARAM*>(threadParam);
    if (!param || !param->m_dialog) {
        delete param;
        return 0;
    }
    CKSKestrovaConnectDlg* dialog = param->m_dialog;
    // From here on LeaveStartingPhase works on this thread. The pointer has to be set before
    // ProcessConnection runs, or the count raised in StartConnection would stay up.
    t_startingCount = &dialog->m_startingCount;
    // This reference keeps the USB manager alive for the whole thread and is released at the end,
    // after failures too.
    USBManager* usb = dialog->m_pUSBManager ? USBManager::GetInstance() : nullptr;
    unsigned result = 1;
    if (param->m_stoppedThread) {
        // A restart: the stopped connection ends and tells the broker so before the restart call.
        const ULONGLONG start = GetTickCount64();
        if (WaitForSingleObject(param->m_stoppedThread, kStoppedConnectionWait) == WAIT_TIMEOUT) {
            kes::Log::Wrn(u"Restarting resource({}) before its stopped connection ended", param->m_resourceId);
        } else {
            const ULONGLONG waited = GetTickCount64() - start;
            // Both waits share one budget of 30000 ms. If the stopped thread took 12000 ms to end,
            // the closing notices get the remaining 18000; if it used the budget up, the second
            // wait gets 0. After a timeout the notices are not waited for at all.
            dialog->WaitForNotificationThreads(
                waited < kStoppedConnectionWait ? static_cast<DWORD>(kStoppedConnectionWait - waited) : 0);
        }
        CloseHandle(param->m_stoppedThread);
        param->m_stoppedThread = nullptr;
    }
    CKSCallCut::Scope cut(param->m_threadContext ? param->m_threadContext->m_callCut : nullptr);
    try {
        dialog->ProcessConnection(param->m_sessionId, param->m_resourceId, param->m_threadContext,
                                  (param->m_flags & KSTHREADPARAM::FLAG_SHARE_ALL_USB) != 0, param->m_usbDeviceIds);
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::ProcessConnection exited abnormally!");
        // An exception may come before or after the connection left the starting phase; the call
        // covers both, since it counts down at most once.
        LeaveStartingPhase();
        // Setting the state can throw as well, for instance when the form with ids gets no
        // resource id. The inner handler keeps that from leaving the thread function and lets the
        // clean-up below run.
        try {
            if (param->m_threadContext)
                dialog->SetThreadContextState(*param->m_threadContext, CKSThreadContext::STATE_ERROR, nullptr);
            else
                dialog->SetThreadContextState(param->m_sessionId, param->m_resourceId, CKSThreadContext::STATE_ERROR,
                                              nullptr);
        } catch (...) {
        }
        result = 0;
    }
    // The pointer is dropped without counting down: by now each way through ProcessConnection, and
    // the handler above, has left the starting phase.
    t_startingCount = nullptr;
    if (usb) usb->Release();
    delete param;
    return result;
}

// Interrupts broker calls of connections that are still being processed and have no viewer. The
// cut object is the one that _ProcessConnection puts in scope around ProcessConnection, so it
// reaches calls made on that thread. Once a viewer is stored in the context, the connection is
// left alone here.
void CKSKestrovaConnectDlg::CutBrokerCalls() {
    CKSAutoLock hold(m_threadContexts.GetLock());
    for (POSITION p = m_threadContexts.GetHeadPosition(); p;) {
        const std::shared_ptr<CKSThreadContext>& connection = m_threadContexts.GetNext(p);
        if (connection && connection->m_state == CKSThreadContext::STATE_PROCESSING && !connection->m_viewer)
            connection->m_callCut->Cut();
    }
}

// Runs the connection and turns its result into a thread state, a message for the user and, for
// the client's own failures, a report to the broker. True covers a connection that ended, one that
// was abandoned and one overtaken by the exit; false means that it failed.
bool CKSKestrovaConnectDlg::ProcessConnection(const WCHAR* sessionIdText, const WCHAR* resourceIdText,
                                              const std::shared_ptr<CKSThreadContext>& threadContext,
                                              bool shareUnsharedDevices, const CKSList<DWORD>& deviceIds) {
    kes::TraceScope trace(u"ProcessConnection");
    const CKSString sessionId(sessionIdText ? sessionIdText : u"");
    const CKSString resourceId(resourceIdText ? resourceIdText : u"");
    if (!threadContext) throw std::invalid_argument("ProcessConnection without its thread context");
    CKSThreadContext& own = *threadContext;
    CKSResourceContext resource;
    // The offer is filled into a local record, so the work below holds no lock on the user's list.
    // A fail-over rewrites this record as well as the stored offer.
    if (!FindOfferedResource(sessionId, resourceId, resource)) {
        SetThreadContextState(own, CKSThreadContext::STATE_ERROR, nullptr);
        kes::Log::Err(u"Unable to process resource, missing context provided for session({}), resource({})", sessionId,
                      resourceId);
        LeaveStartingPhase();
        return false;
    }
    if (resource.m_resourceInfo.m_resourceId.IsEmpty()) {
        SetThreadContextState(own, CKSThreadContext::STATE_ERROR, nullptr);
        kes::Log::Err(u"Invalid context provided, session({}), resource({})", sessionId, resourceId);
        LeaveStartingPhase();
        return false;
    }
    UINT messageId = 0;
    std::int32_t brokerError = 0;
    CKSString messageText;
    const bool ok =
        ProcessConnectionInternal(resource, threadContext, shareUnsharedDevices, deviceIds, messageId, brokerError,
                                  messageText);
    // Success has already left the phase inside the call. A failure has not, and it must do so
    // before the message and the broker report below, which can take time.
    if (!ok) LeaveStartingPhase();
    // During an exit that does not wait for connections the outcome no longer matters: no state is
    // set, no message is made and the broker is not told, whether the attempt succeeded or not.
    if (IsExiting() && !m_bWaitForConnections) return true;
    if (ok) {
        SetThreadContextState(own, CKSThreadContext::STATE_DONE, nullptr);
        return true;
    }
    // An invalid session is no failure of this resource, so the state carries no error text and
    // the dialog is told about the user instead. The posted message takes over the reference from
    // FindBySession; without a window, or when the post fails, it is released here.
    if (brokerError == kSessionInvalid) {
        SetThreadContextState(own, CKSThreadContext::STATE_DONE, nullptr);
        if (CKSUserContext* user = m_userContexts.FindBySession(resource.m_sessionId)) {
            if (!m_hWnd || !PostMessageW(m_hWnd, kInvalidSession, 0, reinterpret_cast<LPARAM>(user))) user->Release();
        }
        return false;
    }

    // The message: a resource string filled with the detail, or without its "%s" when there is none.
    CKSString text;
    if (messageText.IsEmpty()) {
        text = Loaded(messageId);
        // The longer pattern has to go first. "Unable to start remote session. %s." becomes
        // "Unable to start remote session."; removing the bare "%s" first would leave "session. ."
        // behind. The second replacement serves texts such as "Viewer configuration file.\r\n%s",
        // where no full stop follows.
        text.Replace(u". %s.", u".");
        text.Replace(u"%s", u"");
    } else {
        text = Formatted(messageId, messageText);
    }
    CKSString full;
    // The form with the display name is for the user. The broker, which gets the resource id
    // anyway, is sent the text without the name.
    full.Format(u"%s: %s", static_cast<const WCHAR*>(resource.m_displayName), static_cast<const WCHAR*>(text));
    // For these three codes the offer list is updated first, with the message passed along. The
    // result decides the state: true keeps the error with its text, false ends the connection as
    // done without one.
    if (brokerError == 2 || brokerError == 4 || brokerError == 5) {
        if (UpdateOfferList(resource.m_sessionId, StatusWindow(), full, false))
            SetThreadContextState(own, CKSThreadContext::STATE_ERROR, full);
        else
            SetThreadContextState(own, CKSThreadContext::STATE_DONE, nullptr);
    } else {
        SetThreadContextState(own, CKSThreadContext::STATE_ERROR, full);
    }
    if (brokerError == 0) {
        // The client's own failure: the broker does not know of it yet.
        IKSStatusWindow* status = StatusWindow();
        if (status) {
            status->SetStatusText(MAKEINTRESOURCEW(70));
            status->Show();
        }
        CKSStatusGuard guard(status);
        CKSKestrovaConnect* app = App();
        std::int32_t error = 0;
        CKSString errorText;
        // A report that fails is logged and nothing more; the connection has failed either way and
        // the state set above stands.
        if (app && !app->m_communicator.SetConnectionStatus(resource.m_sessionId, resource.m_resourceInfo.m_resourceId,
                                                            kStatusError, text, &error, &errorText))
            kes::Log::Err(u"Unable to send connection status to broker, error {}, {}", error, errorText);
    }
    return false;
}

// Puts the replacement in the place of the failed resource in three spots: the user's stored
// offer, this connection's thread context and the caller's working record. The next round of the
// loop in ProcessConnectionInternal then runs for the replacement.
void CKSKestrovaConnectDlg::ApplyFailover(CKSResourceContext& resource, const CKSResourceContext& failover,
                                          const std::shared_ptr<CKSThreadContext>& threadContext) {
    const CKSString oldSession = resource.m_sessionId;
    const CKSString oldId = resource.m_resourceInfo.m_resourceId;
    {
        // The lock order is the list of users first, then the single user, as in the loop that
        // stores a configuration; taking them the other way round elsewhere could deadlock. Both
        // are released before the thread context list is locked below.
        CKSAutoLock list(m_userContexts.GetLock());
        bool replaced = false;
        for (std::int32_t i = 0; i < m_userContexts.GetCount() && !replaced; ++i) {
            CKSUserContext* user = m_userContexts.GetAt(i);
            if (!user) continue;
            {
                CKSAutoLock hold(user->GetLock());
                for (POSITION at = user->m_resources.GetHeadPosition(); at && !replaced;) {
                    CKSResourceContext& stored = user->m_resources.GetNext(at);
                    if (stored.m_sessionId == oldSession && stored.m_resourceInfo.m_resourceId == oldId) {
                        // The whole record is replaced, ids included. The flag ends both loops at
                        // the first match, and the user's reference from GetAt is still released
                        // on the way out.
                        stored = failover;
                        replaced = true;
                    }
                }
            }
            user->Release();
        }
    }
    {
        // The connection's own context, which is the one of the old ids in normal operation.
        CKSAutoLock hold(m_threadContexts.GetLock());
        // Lookups by id, such as the already-running check in StartConnection, must now find this
        // connection under the replacement's id.
        threadContext->m_resourceId = failover.m_resourceInfo.m_resourceId;
        threadContext->m_type = failover.m_type;
    }
    resource = failover;
}

// Takes one resource from the broker's start or restart call to the end of its viewer. True means
// ended, restarted or abandoned, with nothing to report. On false the three out values describe
// the failure: messageId picks the text, messageText fills its "%s", and brokerError stays 0 if
// the broker reported no error.
bool CKSKestrovaConnectDlg::ProcessConnectionInternal(CKSResourceContext& resource,
                                                      const std::shared_ptr<CKSThreadContext>& threadContext,
                                                      bool shareUnsharedDevices, const CKSList<DWORD>& deviceIds,
                                                      UINT& messageId, std::int32_t& brokerError,
                                                      CKSString& messageText) {
    kes::TraceScope trace(u"ProcessConnectionInternal");
    CKSThreadContext& own = *threadContext;
    CKSKestrovaConnect* app = App();
    if (!app) return false;
    CKSBrokerCommunicator& broker = app->m_communicator;
    IKSStatusWindow* status = StatusWindow();
    // A stop or an abandon can arrive during any long step, so this is asked again after the
    // broker calls, before the viewer is chosen, before the VPN connects and once the viewer runs.
    auto stopping = [&] {
        CKSAutoLock hold(m_threadContexts.GetLock());
        return own.m_stopRequested || own.m_abandoned;
    };
    // Giving up on request is not a failure: it returns true, so ProcessConnection shows no
    // message and sends no error status.
    auto abandon = [] {
        LeaveStartingPhase();
        return true;
    };

    // Fail-overs follow one another in this loop; each round is one attempt.
    for (int failovers = 0;; ++failovers) {
        bool restart = false;
        {
            CKSAutoLock hold(m_threadContexts.GetLock());
            restart = own.m_state == CKSThreadContext::STATE_RESTARTING;
        }
        // The session id is a reference into resource, the other two are copies. ApplyFailover
        // overwrites resource, so after that call the loop goes straight to the next round, which
        // reads all three afresh.
        const CKSString& sessionId = resource.m_sessionId;
        const CKSString resourceId = resource.m_resourceInfo.m_resourceId;
        const CKSString displayName = resource.m_displayName;
        kes::Log::Inf(u"Session({}), resource({}), {} {}", sessionId, resourceId, displayName,
                      restart ? u"restarting" : u"starting");
        if (status) {
            status->SetStatusText(Formatted(restart ? 69 : 24, displayName));
            status->Show();
        }
        CKSStatusGuard guard(status);

        KSCONNECTIONINFO config;
        const ULONGLONG now = GetTickCount64();
        // A configuration fetched earlier is used again while its lease runs. With a configuration
        // time of 1000000 and a lease of 60000 it serves up to tick 1059999 and is fetched anew
        // from 1060000. A zero in either field, a restart or a managed resource rules it out.
        const bool leased = resource.m_lease != 0 && resource.m_configurationTime != 0 && !restart &&
                            resource.m_kind != CKSResourceContext::KIND_MANAGED &&
                            now < resource.m_configurationTime + resource.m_lease;
        if (leased) {
            // The lease saves the start call, the configuration call and the USB step, but the
            // session must still be valid, since no broker start call would notice that it is not.
            if (!ValidateSession(sessionId, nullptr)) return false;
            config = resource.m_connectionInfo;
        } else {
            std::int32_t connectionStatus = 0;
            std::int32_t error = 0;
            CKSString errorText;
            const bool called =
                restart ? broker.CallConnectionMethod("Quillane.connection_restart", sessionId, resourceId,
                                                      &connectionStatus, &error, &errorText)
                        : broker.CallConnectionMethodEx("Quillane.connection_start", sessionId, resourceId,
                                                        resource.m_kind == CKSResourceContext::KIND_MANAGED,
                                                        &connectionStatus, &error, &errorText);
            if (!called) {
                brokerError = error;
                messageId = restart ? 68 : 18;
                messageText = errorText;
                kes::Log::Err(u"Connection {} failed, error {}, {}", restart ? u"restart" : u"start", error, errorText);
                return false;
            }
            CKSStatusWatcher watcher(2000, 500);
            // A status that is already done needs no watching. The checks below then depend on an
            // unused watcher giving RESULT_DONE.
            if (connectionStatus != kStatusDone) watcher.Watch(sessionId, resourceId, kStatusDone);
            if (watcher.GetResult() == CKSStatusWatcher::RESULT_ABORTED) {
                kes::Log::Trc(u"Waiting for resource {} aborted", restart ? u"restart" : u"start");
                return abandon();
            }
            if (watcher.GetResult() != CKSStatusWatcher::RESULT_DONE) {
                // The watcher's result goes into the same variable as the broker's error codes, so
                // ProcessConnection applies its tests for 1, 2, 4 and 5 to it as well.
                brokerError = watcher.GetResult();
                messageId = restart ? 67 : 16;
                messageText = watcher.GetErrorText();
                kes::Log::Err(u"Failed to get resource status, error {}, {}", brokerError, messageText);
                return false;
            }
            // A restart is complete once the status arrives: no configuration is fetched and no
            // viewer started. The state is set here because ProcessConnection returns without
            // touching it during an exit.
            if (restart) {
                SetThreadContextState(own, CKSThreadContext::STATE_DONE, nullptr);
                return abandon();
            }
            if (stopping()) return abandon();
            if (status) status->SetStatusText(Formatted(9, displayName));

            CKSResourceContext failover;
            if (!broker.GetResourceConfiguration(sessionId, resourceId, &config, &failover, &error, &errorText)) {
                brokerError = error;
                messageText = errorText;
                const std::string host = Utf16ToUtf8(static_cast<const WCHAR*>(broker.GetAddress()));
                int socketError = 0;
                // The port test decides which text the user sees. If the broker cannot be reached,
                // the message says so and its detail is emptied; if it can, the broker's own error
                // text is shown. brokerError keeps the call's error in both cases.
                if (!KSTestTcpConnection(host.c_str(), broker.GetPort(), 0, &socketError)) {
                    messageId = 29;
                    messageText.Empty();
                    kes::Log::Err(u"Port check failed, address: {}:{}, error {}, {}",
                                  kes::Log::Obfuscate(broker.GetAddress()), broker.GetPort(), brokerError, errorText);
                } else {
                    messageId = 5;
                    kes::Log::Err(u"Unable to get configuration file, error {}, {}", brokerError, errorText);
                }
                return false;
            }
            // A filled resource id in the second result means that the broker offers another
            // resource; config is then not used and the loop starts over with the replacement.
            if (!failover.m_resourceInfo.m_resourceId.IsEmpty()) {
                if (failovers >= kMostFailovers) {
                    // A broker that keeps failing over would otherwise hold this thread for ever.
                    brokerError = 0;
                    messageId = 5;
                    messageText = u"too many fail-overs";
                    kes::Log::Err(u"Unable to get configuration file, error {}, {}", 0, messageText);
                    return false;
                }
                kes::Log::Inf(u"Connection failed-over from resource({}), '{}' to resource({}), '{}'", resourceId,
                              displayName, failover.m_resourceInfo.m_resourceId, failover.m_displayName);
                // The status window goes before a prompt appears, because the prompt blocks this
                // thread until the user has answered.
                guard.Hide();
                if (failover.m_clientPrompt) {
                    CKSString text;
                    // The text has two places: the desktop that was asked for comes first, its
                    // replacement second.
                    text.Format(8u, static_cast<const WCHAR*>(displayName),
                                static_cast<const WCHAR*>(failover.m_displayName));
                    KSMessageBox(m_hWnd, text, mfc::AfxGetAppName(), MB_OK | MB_ICONINFORMATION);
                } else if (!failover.m_message.m_text.IsEmpty() && m_hWnd) {
                    // The message is not deleted here, so its ownership goes with the pointer.
                    // SendMessageW, unlike a post, holds this thread until the dialog has handled
                    // it, and the replacement starts after that.
                    auto* message = new CKSMessage(failover.m_message);
                    message->m_placementName = u"FailoverMsgWP";
                    message->m_resizable = true;
                    message->m_closeButton = true;
                    SendMessageW(m_hWnd, kDisplayMessage, 0, reinterpret_cast<LPARAM>(message));
                }
                ApplyFailover(resource, failover, threadContext);
                continue;
            }

            // No fail-over: the stored offer keeps this configuration for its lease.
            bool stored = false;
            {
                CKSAutoLock list(m_userContexts.GetLock());
                for (std::int32_t i = 0; i < m_userContexts.GetCount() && !stored; ++i) {
                    CKSUserContext* user = m_userContexts.GetAt(i);
                    if (!user) continue;
                    {
                        CKSAutoLock hold(user->GetLock());
                        for (POSITION at = user->m_resources.GetHeadPosition(); at && !stored;) {
                            CKSResourceContext& offered = user->m_resources.GetNext(at);
                            if (offered.m_sessionId != sessionId || offered.m_resourceInfo.m_resourceId != resourceId)
                                continue;
                            // The host's address is preferred; the IP stands in when the address
                            // is empty.
                            offered.m_address = config.m_hostAddress.IsEmpty() ? config.m_hostIp : config.m_hostAddress;
                            offered.m_hostAgentPort = config.m_hostAgentPort;
                            offered.m_hostUsbPort = config.m_hostUsbPort;
                            offered.m_connectionInfo = config;
                            offered.m_assigned = true;
                            // The time is taken after the broker calls, not from the value read at
                            // the start of the round, so a long wait for the desktop does not eat
                            // into the lease.
                            offered.m_configurationTime = GetTickCount64();
                            stored = true;
                        }
                    }
                    user->Release();
                }
            }
            resource.m_address = config.m_hostIp;
            resource.m_hostAgentPort = config.m_hostAgentPort;
            resource.m_hostUsbPort = config.m_hostUsbPort;
            // A vanished offer does not stop the connection, which has its configuration in hand.
            // It just means that no lease was kept with an offer.
            if (!stored)
                kes::Log::Wrn(u"Unable to find context for session({}), resource({}), name({})", sessionId, resourceId,
                              displayName);
            if (stopping()) return abandon();
            // A list of chosen devices takes precedence over sharing all the unshared ones; with
            // both given, the flag has no effect. This happens before the viewer starts.
            if (!deviceIds.IsEmpty()) {
                AttachUSBDevices(deviceIds, resource, true);
            } else if (shareUnsharedDevices) {
                kes::Log::Dig(u"Select unshared USB devices to redirect to resource({})", resourceId);
                CKSList<DWORD> unshared;
                if (m_pUSBManager) m_pUSBManager->GetUnsharedDevices(unshared);
                if (!unshared.IsEmpty()) AttachUSBDevices(unshared, resource, true);
            }
        }

        // The viewer.
        const CKSString typeName = config.m_viewerType.GetName();
        kes::Log::Inf(u"Requested remote viewer: {}", typeName);
        if (stopping()) return abandon();
        std::shared_ptr<IKSRemoteViewer> viewer = KSGetViewerForType(config.m_viewerType, false);
        {
            CKSAutoLock hold(m_threadContexts.GetLock());
            // Storing the viewer publishes it to other threads: StartConnection can then bring its
            // window forward, and CutBrokerCalls passes this connection by.
            own.m_viewer = viewer;
        }
        if (!viewer) {
            messageId = 135;
            kes::Log::Err(u"Unable to find {} connection type handler", typeName);
            return false;
        }
        kes::Log::Trc(u"Actual remote viewer: {}", viewer->GetType().GetName());
        // The state changes before the viewer process exists. A failure below is corrected by
        // ProcessConnection, which sets error or done once this function has returned.
        SetThreadContextState(own, CKSThreadContext::STATE_RUNNING, nullptr);

        std::shared_ptr<IKSVPNHandler> vpn;
        bool vpnConnected = false;
        if (config.m_vpn.m_type != KSVPNINFO::VPN_NONE) {
            const CKSString vpnName = KSVpnTypeName(config.m_vpn.m_type);
            kes::Log::Inf(u"VPN type: {}", vpnName);
            vpn = KSCreateVPNHandler(config.m_vpn.m_type);
            if (!vpn) {
                kes::Log::Wrn(u"Unable to instantiate {} VPN type handler", vpnName);
                messageId = 139;
                return false;
            }
            if (!vpn->Initialize()) {
                kes::Log::Wrn(u"Unable to initialize {} VPN handler", vpnName);
                messageId = 139;
                return false;
            }
            if (stopping()) return abandon();
            // The same lock is handed to the VPN's connect and disconnect and to the viewer's
            // start, so it must stay one object shared by the connections of this dialog.
            if (!vpn->Connect(config.m_vpn, &m_viewerStartLock)) {
                kes::Log::Wrn(u"Unable to start {} VPN", vpnName);
                messageId = 139;
                return false;
            }
            vpnConnected = true;
        }
        // Does nothing when there is no VPN or it is already down; the flag also keeps the null
        // handler from being used. Any failure exit added below this point has to call it, or the
        // tunnel stays up.
        auto disconnectVpn = [&] {
            if (vpnConnected) vpn->Disconnect(&m_viewerStartLock);
            vpnConnected = false;
        };
        if (!viewer->Initialize()) {
            disconnectVpn();
            messageId = 136;
            messageText = typeName;
            kes::Log::Err(u"Unable to initialize {} connection handler", typeName);
            return false;
        }
        if (!viewer->WriteConfigFile(config, displayName)) {
            // The error code is read first, because dropping the VPN makes calls of its own that
            // may overwrite it.
            const DWORD error = GetLastError();
            disconnectVpn();
            messageId = 17;
            kes::Log::Err(u"Unable to save {} configuration file, error {}", typeName, error);
            return false;
        }
        const bool rgs = viewer->GetType().m_type == kViewerRgs;
        // An RGS viewer given credentials keeps the window up while it starts.
        if (!rgs || config.m_userName.IsEmpty() || config.m_password.IsEmpty()) guard.Hide();
        // This has to be set before Start, which receives the configuration.
        config.m_windowsDesktop = !KSIsLinuxOsName(resource.m_resourceInfo.m_os);
        if (!viewer->Start(config, &m_viewerStartLock)) {
            const DWORD error = GetLastError();
            const DWORD viewerError = viewer->GetLastError();
            // A viewer's own error doubles as a string resource id, which is why it can go into
            // messageId and be loaded for the log. Without one the general text is used, filled
            // with the viewer type.
            if (viewerError != 0) {
                messageId = viewerError;
                kes::Log::Err(u"Unable to start {} connection. {}", typeName, Loaded(viewerError));
            } else {
                messageId = 6;
                messageText = typeName;
                kes::Log::Err(u"Unable to start {} connection, error {}", typeName, error);
            }
            // The file has been written by now, so a failed start has to remove it as well as take
            // the VPN down.
            viewer->DeleteConfigFile(config);
            disconnectVpn();
            return false;
        }
        // Viewers that do not keep the file lose it soon after the start. An RDP viewer's file
        // goes at once; others get 2000 ms first, so that the new process has time to open it.
        if (!viewer->KeepsConfigFile()) {
            if (viewer->GetType().m_type != kViewerRdp) Sleep(kDeleteDelay);
            viewer->DeleteConfigFile(config);
        }
        if (rgs) guard.Hide();
        // The viewer is up, so this connection no longer holds back an exit by policy. It comes
        // after the file is deleted, so that such an exit does not overtake that step.
        LeaveStartingPhase();

        bool stopped = false;
        {
            CKSAutoLock hold(m_threadContexts.GetLock());
            stopped = own.m_stopRequested;
        }
        // The request came while the viewer was starting, so there is no wait. A stop takes the
        // VPN down; an abandon merely signals its handler. The USB step and the broker notice
        // below are left out in both cases.
        if (stopping()) {
            if (vpn) {
                if (stopped)
                    disconnectVpn();
                else
                    vpn->SignalStop();
            }
        } else {
            kes::Log::Dig(u"Wait for resource({}: {}) to end", resourceId, displayName);
            // The thread stays here for as long as the viewer runs. A stop signal ends the wait
            // with the viewer possibly still open, so the VPN is signalled and not disconnected,
            // and the broker is not told of an end.
            if (viewer->WaitForExit(INFINITE) == IKSRemoteViewer::WAIT_STOP_SIGNALLED) {
                kes::Log::Dig(u"Connection to resource({}: {}) abandoned", resourceId, displayName);
                if (vpn) vpn->SignalStop();
            } else {
                kes::Log::Dig(u"Connection to resource({}: {}) ended", resourceId, displayName);
                disconnectVpn();
                // Devices are released if the user's configuration asks for it. After a fail-over
                // the ids here are the replacement's, since the round read them again.
                if (CKSUserConfig(false).GetUSBDisconnectOnTermination()) USBDisconnect(0, sessionId, resourceId);
                NotifyBroker(sessionId, resourceId, true);
            }
        }
        // Reached after an end, a stop and an abandon alike, so a viewer that keeps its file while
        // running does not leave it behind.
        if (viewer->KeepsConfigFile()) viewer->DeleteConfigFile(config);
        return true;
    }
}

// Acts on the user's exit-on-connect flag. The waiting is left to a thread of its own, so the
// caller is not held up for as long as connections are starting.
void CKSKestrovaConnectDlg::ProcessConnectionStartedPolicy(CKSUserContext* context) {
    if (!context) return;
    {
        CKSAutoLock hold(context->GetLock());
        if (!(context->m_userPolicy.m_flags & CKSUserPolicy::ON_CONNECT_EXIT)) return;
    }
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _WaitForConnectionStartDone, this, 0, nullptr));
    if (thread) {
        // Closing the handle does not end the thread; nobody waits for it, so the handle would
        // just leak.
        CloseHandle(thread);
        return;
    }
    const DWORD error = GetLastError();
    // Without the thread nothing can wait for connections that are starting, so the decision is
    // made at once: exit if one is active, stay open if none is.
    if (ActiveConnections(m_threadContexts) > 0) {
        kes::Log::Err(u"Unable to wait for connections to finish starting, error {}, continue application exit by policy",
                      error);
        PostMessageW(m_hWnd, WM_COMMAND, kCommandExit, 0);
    } else {
        kes::Log::Err(u"Unable to wait for connections to finish starting, error {}, no running resouces, not exiting",
                      error);
    }
}

// Thread entry point. The exception stops here, and 0 marks both a missing dialog and an abnormal
// end.
unsigned CKSKestrovaConnectDlg::_WaitForConnectionStartDone(void* dialog) {
    try {
        if (!dialog) return 0;
        static_cast<CKSKestrovaConnectDlg*>(dialog)->WaitForConnectionStartDone();
        return 1;
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::WaitForConnectionStartDone exited abnormally!");
        return 0;
    }
}

// Waits until no connection is starting any more and then asks for the exit, provided that one is
// active. If all attempts failed, the application stays open.
void CKSKestrovaConnectDlg::WaitForConnectionStartDone() {
    kes::TraceScope trace(u"WaitForConnectionStartDone");
    for (int round = 0; round < kStartWaitRounds; ++round) {
        const LONG starting = m_startingCount.load();
        // The count is checked before the sleep, so with nothing starting there is no delay.
        if (starting <= 0) break;
        kes::Log::Dig(u"Waiting for {} connection{} to finish starting", starting, starting != 1 ? u"s" : u"");
        Sleep(kStartWaitStep);
    }
    // This is also reached when the rounds run out with connections still starting; one active
    // connection is enough for the exit then. It is posted as a command, so the dialog's own
    // thread carries it out.
    if (ActiveConnections(m_threadContexts) > 0) {
        kes::Log::Trc(u"Application exit by policy");
        PostMessageW(m_hWnd, WM_COMMAND, kCommandExit, 0);
    }
}
