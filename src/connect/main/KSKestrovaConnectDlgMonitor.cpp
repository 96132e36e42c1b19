// The main dialog's connection monitor, the stop operations and the broker's closed-connection notice.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSThreadParam.h"
#include "connect/app/KSUserContext.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/broker/calls/KSBrokerEvent.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace win;

namespace {

// These names carry the same ids, 170 and 173, that RemovePseudoUserEntry loads to find its users,
// so the two places must be changed together.
const StringResource kManagedResources(170, u"Managed Resources");
const StringResource kOpenInvitations(173, u"Open Invitations");

// All input, touch and pointer messages wake the monitor's wait.
constexpr DWORD kWakeMask = 0x1CFF;
// The wait takes 63 thread handles and the connection event; threads beyond them are looked at
// by their exit code each round, and a round comes at least this often while there are such.
constexpr std::size_t kMaxThreadHandles = MAXIMUM_WAIT_OBJECTS - 1;
// Milliseconds.
constexpr DWORD kOverflowRound = 500;

using Context = std::shared_ptr<CKSThreadContext>;

// The matching rule of every lookup here: resource id equal and, when a session is given, session too.
bool Matches(const CKSThreadContext& context, const WCHAR* sessionId, const WCHAR* resourceId) {
    // Matches runs once per list entry, so a null resource id throws only when the list holds
    // something; on an empty list the callers' loops never get here.
    if (!resourceId) throw std::invalid_argument("thread context lookup without a resource id");
    if (context.m_resourceId != resourceId) return false;
    // Only a null session matches every session. An empty string is compared like any other value,
    // unlike in StopAllRunningResources and AbandonConnections, which turn it into null first.
    return !sessionId || context.m_sessionId == sessionId;
}

// The monitor counts a context in one of these two states as finished before taking it out. A
// restarting context is not final and stays in the list while its thread lives.
bool IsFinal(std::int32_t state) {
    return state == CKSThreadContext::STATE_ERROR || state == CKSThreadContext::STATE_DONE;
}

// A failed query counts as still running. STILL_ACTIVE is 259, so a thread that returned 259 as
// its exit code would also look alive here.
bool ThreadEnded(HANDLE thread) {
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
}

HWND MainWindow(HWND fallback) {
    mfc::CWinApp* app = mfc::AfxGetApp();
    return app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : fallback;
}

const WCHAR* AppName() {
    const WCHAR* name = mfc::AfxGetAppName();
    return name && *name ? name : CKSKestrovaConnect::kProductName;
}

// LoadStringW writes at most 255 characters and a terminator, so longer texts are cut. A missing
// id leaves the zeroed buffer, which gives an empty string.
CKSString LoadText(UINT id) {
    WCHAR text[256] = {};
    LoadStringW(nullptr, id, text, 256);
    return CKSString(text);
}

// Appends the messages of the failed contexts (all of the list, or only those given) and clears them.
void TakeErrors(CKSThreadContextList& list, const std::vector<Context>* only, CKSString& errors) {
    // Text the caller already had in errors is dropped; the result holds only what this pass
    // collects.
    errors.Empty();
    CKSAutoLock lock(list.GetLock());
    for (POSITION at = list.GetHeadPosition(); at;) {
        const Context& context = list.GetNext(at);
        if (!context || context->m_state != CKSThreadContext::STATE_ERROR || context->m_statusText.IsEmpty())
            continue;
        // A context that failed after the caller's count keeps its text, so the next round can
        // still show it.
        if (only && std::find(only->begin(), only->end(), context) == only->end()) continue;
        // The break goes between messages only: "A" and "B" become "A\nB", with nothing before the
        // first or after the last.
        if (!errors.IsEmpty()) errors += u"\n";
        errors += context->m_statusText;
        // Clearing the text makes each message come out once, whether the monitor or
        // CollectConnectionErrors gets to it first.
        context->m_statusText.Empty();
    }
}

}  // namespace

// Keeps exceptions from leaving the thread. The result is 1 when the monitor ended on an exit
// request, and 0 for a null dialog, a failed wait or an exception.
unsigned CKSKestrovaConnectDlg::_MonitorConnections(void* dialog) {
    try {
        if (dialog) return static_cast<CKSKestrovaConnectDlg*>(dialog)->MonitorConnections() ? 1 : 0;
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::MonitorConnections exited abnormally!");
    }
    return 0;
}

// Each round counts the contexts by state, takes out the finished ones, then waits for a thread to
// end, the connection event or a message. An exit request ends the monitor only when the list is
// empty or every context is final, so running connections keep it alive. It returns true for such
// an exit and false when the wait fails.
bool CKSKestrovaConnectDlg::MonitorConnections() {
    // The contexts the last counting pass counted: only these may its removal pass take out, so
    // a connection that ends in between is counted (message shown, counter lowered) next round.
    std::vector<Context> counted;
    bool count = true;
    for (;;) {
        if (count) {
            counted.clear();
            // States without a case of their own, such as restarting, raise only the total. With
            // one done, one failed and one running of 3, the "some connections" branch applies; if
            // the third is restarting instead, neither branch does.
            int total = 0, running = 0, processing = 0, errors = 0, done = 0;
            {
                CKSAutoLock lock(m_threadContexts.GetLock());
                total = m_threadContexts.GetCount();
                for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
                    const Context& context = m_threadContexts.GetNext(at);
                    kes::Log::Dig(u"Thread context status: {}", context->m_state);
                    switch (context->m_state) {
                    case CKSThreadContext::STATE_RUNNING: ++running; break;
                    case CKSThreadContext::STATE_PROCESSING: ++processing; break;
                    case CKSThreadContext::STATE_ERROR: ++errors; counted.push_back(context); break;
                    case CKSThreadContext::STATE_DONE: ++done; counted.push_back(context); break;
                    default: break;
                    }
                }
            }
            kes::Log::Dig(u"Thread context: Total({}), Running({}), Processing({}), Errors({}), Done({})", total,
                          running, processing, errors, done);
            if (total == 0) {
                kes::Log::Dig(u"No connections processed");
                // The exit check and the clearing of m_bWaitForConnections share one hold of the
                // list's lock, so code holding that lock sees the flag either before or after this
                // step.
                CKSAutoLock lock(m_threadContexts.GetLock());
                if (IsExiting()) {
                    m_bWaitForConnections = false;
                    kes::Log::Dig(u"Exiting connection monitor thread");
                    return true;
                }
            } else {
                if (done + errors == total) {
                    kes::Log::Dig(u"Done processing all connections");
                    // The exchange uses up the request of StopAllRunningResources, so it
                    // suppresses one notice and the next batch of connections reports its end
                    // again. The call is made without the list's lock.
                    if (!m_skipLastClose.exchange(false)) OnLastConnectionClosed();
                    CKSAutoLock lock(m_threadContexts.GetLock());
                    if (IsExiting()) {
                        m_bWaitForConnections = false;
                        kes::Log::Dig(u"Exiting connection monitor thread");
                        // Leaving here skips the message box below; the error texts stay in their
                        // contexts, where CollectConnectionErrors can still take them.
                        return true;
                    }
                } else if (done + errors + running == total) {
                    kes::Log::Dig(u"Done processing some connections");
                }
                if (errors > 0) {
                    CKSString text;
                    TakeErrors(m_threadContexts, &counted, text);
                    // TakeErrors has given the list's lock back by now, so the box does not hold
                    // up other users of the list.
                    if (!text.IsEmpty()) KSMessageBox(MainWindow(m_hWnd), text, AppName(), MB_OK | MB_ICONWARNING);
                }
                // Never below 0: a XyLoc stop may have reset it while these connections ended.
                const LONG finished = done + errors;
                LONG before = m_connectionCount.load();
                // A failed exchange reloads before, so the empty body simply tries again with the
                // fresh value. With 2 finished, a counter of 3 becomes 1, and a counter of 1
                // becomes 0 instead of -1.
                while (!m_connectionCount.compare_exchange_weak(before, std::max<LONG>(0, before - finished))) {
                }
            }
        }
        // A skipped count lasts for one round only.
        count = true;

        // Removal pass. The monitor alone closes connection thread handles, here, so it never
        // waits on a handle that was closed.
        bool leftOver = false;
        bool emptied = false;
        std::vector<HANDLE> handles;
        std::vector<HANDLE> overflow;
        std::vector<Context> pseudo;  // their pseudo-user entries go once the list's lock is left
        {
            CKSAutoLock lock(m_threadContexts.GetLock());
            for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
                // GetNext moves at onwards, so the position of the current entry is kept for
                // RemoveAt.
                const POSITION here = at;
                // A copy, not a reference: RemoveAt drops the list's own pointer, and the context
                // is still needed afterwards.
                const Context context = m_threadContexts.GetNext(at);
                bool remove = false;
                if (IsFinal(context->m_state)) {
                    if (std::find(counted.begin(), counted.end(), context) == counted.end()) {
                        // Finished since the count. Its handle does not go into the wait below, so
                        // the round must start over and count it instead of waiting.
                        leftOver = true;
                    } else {
                        remove = true;
                        if (context->m_managedOrInvited) pseudo.push_back(context);
                    }
                } else {
                    // An ended thread's handle stays signalled, so leaving it in the list would
                    // make every following wait return at once.
                    remove = !context->m_thread || ThreadEnded(context->m_thread);
                }
                if (remove) {
                    // Closing the handle does not end the thread; a context may be final while its
                    // thread is still finishing.
                    if (context->m_thread) CloseHandle(context->m_thread);
                    context->m_thread = nullptr;
                    m_threadContexts.RemoveAt(here);
                } else if (context->m_thread) {
                    (handles.size() < kMaxThreadHandles ? handles : overflow).push_back(context->m_thread);
                }
            }
            emptied = m_threadContexts.GetCount() == 0;
        }
        // The user list's lock is never taken under the connection list's: disconnecting all
        // takes them the other way round.
        for (const Context& context : pseudo) RemovePseudoUserEntry(*context);
        pseudo.clear();
        // Lets go of the finished contexts before a wait that may be long. It also means that
        // after a round without a count, contexts that have turned final are left over and get
        // counted next.
        counted.clear();
        // An exit that came while the last connections were taken out would otherwise wait for
        // a wake that never comes: the counting pass ends the monitor.
        if (leftOver || (emptied && IsExiting())) continue;

        handles.push_back(m_hConnectionEvent);
        const DWORD bound = overflow.empty() ? INFINITE : kOverflowRound;
        kes::Log::Dig(u"Wait on connection events");
        // Messages are handled inside this loop without starting a new round; only a signalled
        // handle, a timeout or an error leaves it.
        for (;;) {
            const DWORD count_ = static_cast<DWORD>(handles.size());
            const DWORD waited = MsgWaitForMultipleObjects(count_, handles.data(), FALSE, bound, kWakeMask);
            // Which handle was signalled does not matter, as the next round looks at the whole
            // list. With two threads and the event, count_ is 3: results 0 to 2 start a round, and
            // 3 means messages are waiting.
            if (waited < WAIT_OBJECT_0 + count_ || waited == WAIT_TIMEOUT) break;
            if (waited == WAIT_OBJECT_0 + count_) {
                PumpMonitorMessages();
                continue;
            }
            // Read before any logging, which could change the last error.
            const DWORD error = GetLastError();
            if (error == ERROR_INVALID_HANDLE) {
                kes::Log::Wrn(u"Invalid connection thread handle, validate threads");
                // The next round goes straight to the removal pass, which checks the threads
                // again.
                count = false;
                break;
            }
            kes::Log::Err(u"Connection monitor wait failed, error {}", error);
            return false;
        }
    }
}

// Empties the thread's queue before the next wait. MsgWaitForMultipleObjects wakes only for input
// that arrived since the queue was last looked at, so a message left behind could lie there
// unnoticed.
void CKSKestrovaConnectDlg::PumpMonitorMessages() {
    mfc::CWinApp* app = mfc::AfxGetApp();
    MSG msg{};
    // Only looks; PumpMessage then takes the message out and dispatches it. A false result, which
    // MFC gives for WM_QUIT, ends the pumping and skips the idle work.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        if (!(app ? app->PumpMessage() : mfc::AfxPumpMessage())) return;
    }
    LONG idle = 0;
    // OnIdle is called with a rising count until it reports that no idle work is left.
    while (app && app->OnIdle(idle++)) {
    }
}

// Takes the connection's resource out of the users listed under the two loaded names, and drops
// such a user once its last resource is gone. The monitor calls this for managed or invited
// connections, without the connection list's lock.
void CKSKestrovaConnectDlg::RemovePseudoUserEntry(const CKSThreadContext& context) {
    for (const UINT name : {170u, 173u}) {
        const CKSString userName = LoadText(name);
        CKSUserContext* user = m_userContexts.Find(userName, u"");
        if (!user) continue;
        bool empty = false;
        {
            CKSAutoLock lock(user->GetLock());
            for (POSITION at = user->m_resources.GetHeadPosition(); at;) {
                const POSITION here = at;
                const CKSResourceContext& resource = user->m_resources.GetNext(at);
                if (resource.m_sessionId == context.m_sessionId &&
                    resource.m_resourceInfo.m_resourceId == context.m_resourceId) {
                    user->m_resources.RemoveAt(here);
                    // At most one entry goes per user. Leaving at once also matters because
                    // resource refers to the entry just removed.
                    break;
                }
            }
            empty = user->m_resources.IsEmpty();
        }
        // The user's own lock is released before the user list's is taken, so the two are not
        // nested here.
        if (empty) {
            kes::Log::Dig(u"Removed user({})", userName);
            CKSAutoLock lock(m_userContexts.GetLock());
            // Between the two locks another thread may have removed the user, so its presence is
            // checked again.
            if (m_userContexts.IndexOf(userName, u"") >= 0) m_userContexts.Remove(user);
        }
        // Gives back the reference that Find handed out, whether or not the user was removed.
        user->Release();
    }
}

// Takes the messages of all failed contexts. The monitor then shows no box for them, as their
// texts are cleared.
void CKSKestrovaConnectDlg::CollectConnectionErrors(CKSString& errors) { TakeErrors(m_threadContexts, nullptr, errors); }

bool CKSKestrovaConnectDlg::DisconnectsUSBOnTermination() {
    // A settings object of its own: stops come on several threads at once.
    CKSUserConfig config(false);
    return config.GetUSBDisconnectOnTermination();
}

// A null or empty session id stops the active connections of every session. The contexts stay in
// the list; the monitor takes them out once they are finished.
void CKSKestrovaConnectDlg::StopAllRunningResources(const WCHAR* sessionId, bool skipLastClose) {
    kes::TraceScope trace(u"KestrovaConnectDlg::StopAllRunningResources");
    if (sessionId && *sessionId) {
        kes::Log::Trc(u"Stopping running connections for session({})", sessionId);
    } else {
        kes::Log::Trc(u"Stopping all running connections");
        sessionId = nullptr;
    }
    const bool giveDevicesBack = DisconnectsUSBOnTermination();
    // Held for the whole pass: a stopping viewer is waited for while every other user waits.
    CKSAutoLock lock(m_threadContexts.GetLock());
    // The monitor uses up this flag only when it finds contexts. Set on an empty list, it would
    // linger and swallow the last-close notice of some later connection.
    if (!m_threadContexts.IsEmpty()) m_skipLastClose = skipLastClose;
    for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
        const Context context = m_threadContexts.GetNext(at);
        if (sessionId && context->m_sessionId != sessionId) continue;
        if (context->IsActive()) {
            kes::Log::Dig(u"Stopping resource({})", context->m_resourceId);
            // Set before Stop, so the request is already in place when the viewer begins to stop.
            context->m_stopRequested = true;
            if (context->m_viewer) context->m_viewer->Stop();
            if (giveDevicesBack) USBDisconnect(0, context->m_sessionId, context->m_resourceId);
        } else {
            kes::Log::Dig(u"Skipping resource({}), status({}), session({})", context->m_resourceId, context->m_state,
                          context->m_sessionId);
        }
    }
}

// Stops the first context that matches; with a null session id, that is the first one in list
// order with this resource id. Unlike StopAllRunningResources, it calls the viewer without holding
// the list's lock.
void CKSKestrovaConnectDlg::StopConnection(const WCHAR* sessionId, const WCHAR* resourceId) {
    kes::TraceScope trace(u"StopConnection");
    std::shared_ptr<IKSRemoteViewer> viewer;
    bool stop = false;
    {
        CKSAutoLock lock(m_threadContexts.GetLock());
        for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
            const Context& context = m_threadContexts.GetNext(at);
            if (!Matches(*context, sessionId, resourceId)) continue;
            if (context->m_state != CKSThreadContext::STATE_DONE) {
                stop = true;
                // Written under the lock, as the connection thread reads it.
                context->m_stopRequested = true;
                // The shared pointer keeps the viewer alive after the lock is left, even if the
                // context is removed meanwhile. It may be null, and then m_stopRequested alone
                // carries the request.
                viewer = context->m_viewer;
            }
            break;
        }
    }
    if (stop) {
        kes::Log::Dig(u"Stopping resource({})", resourceId);
        if (viewer) viewer->Stop();
    }
    // Runs even when no context matched or the connection was already done.
    if (DisconnectsUSBOnTermination()) USBDisconnect(0, sessionId, resourceId);
}

// Differs from StopAllRunningResources in marking contexts as abandoned and calling SignalStop
// instead of Stop. It neither disconnects USB devices nor touches the last-close flag.
void CKSKestrovaConnectDlg::AbandonConnections(const WCHAR* sessionId) {
    if (sessionId && *sessionId) {
        kes::Log::Trc(u"Abandoning running connections for session({})", sessionId);
    } else {
        kes::Log::Trc(u"Abandoning all running connections");
        sessionId = nullptr;
    }
    CKSAutoLock lock(m_threadContexts.GetLock());
    for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
        const Context& context = m_threadContexts.GetNext(at);
        if ((sessionId && context->m_sessionId != sessionId) || !context->IsActive()) continue;
        kes::Log::Dig(u"Abandoning resource({})", context->m_resourceId);
        context->m_abandoned = true;
        if (context->m_viewer) context->m_viewer->SignalStop();
    }
}

// With async set, true means only that a thread was started; a later broker failure shows up just
// in the log. Otherwise the call reports whether the broker took the event.
bool CKSKestrovaConnectDlg::NotifyBroker(const WCHAR* sessionId, const WCHAR* resourceId, bool async) {
    if (async) {
        // Raised before the thread exists, so WaitForNotificationThreads cannot miss it and the
        // thread's own decrement cannot come first.
        ++m_notificationCount;
        auto param = std::make_unique<KSTHREADPARAM>();
        param->m_dialog = this;
        param->m_sessionId = sessionId;
        param->m_resourceId = resourceId;
        HANDLE thread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _NotifyBroker, param.get(), 0, nullptr));
        if (!thread) {
            const DWORD error = GetLastError();
            // No thread will lower the counter, so it is taken back here; param still owns the
            // block and frees it on return.
            --m_notificationCount;
            kes::Log::Err(u"Unable to notify broker on closed connection, error {}", error);
            return false;
        }
        param.release();  // the thread's now
        // The thread runs on without this handle; m_notificationCount is what tracks it.
        CloseHandle(thread);
        return true;
    }
    CKSKestrovaConnect* app = App();
    if (!app) return false;
    CKSRpcArgs members;
    members.SetString(u"SESSION_ID", sessionId ? sessionId : u"");
    members.SetString(u"RESOURCE_ID", resourceId ? resourceId : u"");
    // The resource id serves as the connection id too.
    members.SetString(u"CONNECTION_ID", resourceId ? resourceId : u"");
    KSBrokerEvent event;
    event.eventType = AgentEventConnectionClosed;
    // The event only points to the local members, which live until this call returns.
    event.members = &members;
    std::int32_t error = 0;
    CKSString errorText;
    if (!app->m_communicator.EventNotification(event, &error, &errorText)) {
        kes::Log::Err(u"Unable to notify broker on disconnect, error {}, {}", error, errorText);
        return false;
    }
    return true;
}

// Owns the parameter block from here on and makes the notification synchronously. The result is 0
// only after an exception; a refused notification still gives 1.
unsigned CKSKestrovaConnectDlg::_NotifyBroker(void* threadParam) {
    std::unique_ptr<KSTHREADPARAM> param(static_cast<KSTHREADPARAM*>(threadParam));
    CKSKestrovaConnectDlg* dialog = param ? param->m_dialog : nullptr;
    unsigned result = 1;
    try {
        if (dialog) dialog->NotifyBroker(param->m_sessionId, param->m_resourceId, false);
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::NotifyBroker exited abnormally!");
        result = 0;
    }
    param.reset();
    // The last use of the dialog: once the counter reaches 0, a waiting thread may go on. The
    // parameter block is therefore freed before this.
    if (dialog) --dialog->m_notificationCount;
    return result;
}

// Polls every 500 ms and returns at once when nothing is pending. The limit is checked after each
// sleep, so a timeout of 1200 gives up at about 1500 ms.
void CKSKestrovaConnectDlg::WaitForNotificationThreads(DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    while (m_notificationCount.load() > 0) {
        Sleep(500);
        if (GetTickCount64() - start > timeoutMs) {
            kes::Log::Wrn(u"Timeout wating for notification threads to end");
            return;
        }
    }
}

// A null session id counts the active connections of all sessions; an empty one is compared
// literally.
int CKSKestrovaConnectDlg::GetActiveConnectionCount(const WCHAR* sessionId) {
    int active = 0;
    CKSAutoLock lock(m_threadContexts.GetLock());
    for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
        const Context& context = m_threadContexts.GetNext(at);
        if (context->IsActive() && (!sessionId || context->m_sessionId == sessionId)) ++active;
    }
    return active;
}

// The first matching context decides, even if a later one is restarting; without a match the
// answer is false.
bool CKSKestrovaConnectDlg::IsConnectionRestarting(const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSAutoLock lock(m_threadContexts.GetLock());
    for (POSITION at = m_threadContexts.GetHeadPosition(); at;) {
        const Context& context = m_threadContexts.GetNext(at);
        if (Matches(*context, sessionId, resourceId))
            return context->m_state == CKSThreadContext::STATE_RESTARTING;
    }
    return false;
}
