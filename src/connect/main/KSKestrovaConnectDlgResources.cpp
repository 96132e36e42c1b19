// The tray's commands on resources and sessions. Each looks its records up under the list's lock,
// copies what it needs and works on the copies: no broker call, dialog or message box runs while
// a lock is held.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSKscFile.h"
#include "connect/app/KSThreadParam.h"
#include "connect/app/KSUserContext.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "connect/launch/KSHPRgsViewer.h"
#include "connect/launch/KSInvitationDelegate.h"
#include "connect/launch/KSTotalInvitationsDelegate.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/file/Path.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/security/DataProtection.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/WinUser.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/gui/KSHtmlDelegateTable.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <memory>

using namespace win;

namespace {

// Each constant pairs a resource number with its text. The commands below pass the bare numbers to
// Formatted and MAKEINTRESOURCEW, so a number changed here has to change at its use as well. A
// text with %s goes through Formatted, one without can go to the message box directly.
const StringResource kAskDisconnect(32, u"Do you wish to disconnect from '%s'?");
const StringResource kAskRestart(33, u"Do you wish to restart '%s'?");
const StringResource kAskStopForRestart(41, u"Do you wish to restart? This will disconnect your '%s' session?");
const StringResource kAskDisconnectRelease(60, u"Do you wish to disconnect and release '%s'?");
const StringResource kAskRelease(61, u"Do you wish to release '%s'?");
const StringResource kConfigureFailed(83, u"Unable to configure resource. %s.");
const StringResource kAskDisconnectAll(93, u"Do you wish to disconnect all managed resources?");
const StringResource kInviteFailed(95, u"Unable to invite users. %s.");
const StringResource kViewInvitationsFailed(96, u"Unable to view invitations. %s.");
const StringResource kManagedResources(170, u"Managed Resources");
const StringResource kSaveAsTitle(172, u"Save %s As");
const StringResource kOpenInvitations(173, u"Open Invitations");
const StringResource kNoCollaborationRole(355, u"User does not have proper role to collaborate");
const StringResource kInvitationExists(356, u"An invitation already exists");
const StringResource kSmtpNotConfigured(357, u"SMTP is not properly configured");
const StringResource kEmailNotAllowed(358, u"Email is not allowed");
const StringResource kDataProblem(359, u"Error due to problem with data");

// The same number as kManagedResources, as a plain UINT for Text. ManageMenuCommand uses the
// loaded text as the user name of a pseudo context, so desktops picked for another user gather in
// one context under that name.
constexpr UINT kManagedResourcesName = 170;
constexpr UINT kOpenInvitationsName = 173;
// The broker's answer when it does not know a method.
constexpr std::int32_t kUnknownMethod = -506;

CKSString Text(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

// The text behind the id must hold exactly one %s, since one string argument is passed. With 172,
// "Save %s As", and the value "Desk 1" the result is "Save Desk 1 As". The value is an argument
// and not part of the format, so a percent sign in a resource name does no harm; null gives an
// empty name.
CKSString Formatted(UINT id, const WCHAR* value) {
    CKSString text;
    text.Format(static_cast<const WCHAR*>(Text(id)), value ? value : u"");
    return text;
}

// The collaboration failures the user is told about, by the broker's code; 0 for the others.
UINT CollaborationText(std::int32_t code) {
    // InviteMenuCommand uses the result both as a condition and as a resource number, so 0 has to
    // stay the value for "no text". Code 30 shows text 356, while a code such as 10 is only
    // logged.
    switch (code) {
    case 20: return 355;
    case 30: return 356;
    case 40: return 357;
    case 50: return 358;
    case 60: return 359;
    default: return 0;
    }
}

// Released when the scope ends.
struct ContextRef {
    // Holds the reference handed out by GetAt or FindBySession, and null is allowed. Build it in
    // place and do not copy it, because each copy would release the same context again. Code that
    // releases early must also set the pointer to null, as ManageMenuCommand does.
    CKSUserContext* context;
    ~ContextRef() {
        if (context) context->Release();
    }
};

// Both ids have to match. The same resource id under another session counts as a different record,
// and the name, type and kind play no part.
bool SameResource(const CKSResourceContext& resource, const CKSString& sessionId, const CKSString& resourceId) {
    return resource.m_sessionId == sessionId && resource.m_resourceInfo.m_resourceId == resourceId;
}

// Under the context's lock: a copy of its record of that session and resource.
bool FindInContext(CKSUserContext& context, const CKSString& sessionId, const CKSString& resourceId,
                   CKSResourceContext& resource) {
    // The candidate is a reference into the list and is good only while this lock is held, which
    // is why the record is copied out before returning. The first match wins, and without a match
    // the caller's resource stays as it was.
    CKSAutoLock lock(context.GetLock());
    for (POSITION at = context.m_resources.GetHeadPosition(); at;) {
        const CKSResourceContext& candidate = context.m_resources.GetNext(at);
        if (SameResource(candidate, sessionId, resourceId)) {
            resource = candidate;
            return true;
        }
    }
    return false;
}

// Turns a null id into an empty string, so that the menu's raw pointers can be compared and logged
// without a test at every use.
CKSString Safe(const WCHAR* text) { return CKSString(text ? text : u""); }

// A handle of its own to the thread of the resource's connection that was asked to stop, or null
// when that thread has already gone.
HANDLE StoppedConnectionThread(CKSThreadContextList& connections, const CKSString& sessionId,
                               const CKSString& resourceId) {
    // Works only after the stop has been requested, because entries without m_stopRequested are
    // passed over. That keeps a connection which is still meant to run from being taken for the
    // one that is ending.
    CKSAutoLock lock(connections.GetLock());
    for (POSITION at = connections.GetHeadPosition(); at;) {
        const std::shared_ptr<CKSThreadContext>& context = connections.GetNext(at);
        if (!context || !context->m_stopRequested || !context->m_thread || context->m_sessionId != sessionId ||
            context->m_resourceId != resourceId)
            continue;
        HANDLE own = nullptr;
        // The duplicate stays valid when the connection's own handle is closed, so it can be
        // waited on after this lock is gone. Whoever receives it has to close it. If duplication
        // fails the search goes on, and the caller may end up with null, the same answer as for a
        // thread that has gone.
        if (DuplicateHandle(GetCurrentProcess(), context->m_thread, GetCurrentProcess(), &own, 0, FALSE,
                            DUPLICATE_SAME_ACCESS))
            return own;
    }
    return nullptr;
}

}  // namespace

// ---- Look-ups and the ways into the other parts of the main window ----------------------------

bool CKSKestrovaConnectDlg::FindResource(const WCHAR* sessionId, const WCHAR* resourceId,
                                         CKSResourceContext& resource) {
    // Searches every context and not just the session's own, because AddToPseudoContext files
    // records under another user name while they keep the session id they came with. A managed or
    // invited desktop is found only this way.
    const CKSString session = Safe(sessionId), id = Safe(resourceId);
    // The list's lock is taken first and each context's lock inside it, in FindInContext.
    // AddToPseudoContext and ReleaseMenuCommand nest them in the same order; taking them the other
    // way round could deadlock. The lock also keeps the count and the indexes valid for the whole
    // loop.
    CKSAutoLock lock(m_userContexts.GetLock());
    const std::int32_t count = m_userContexts.GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        ContextRef context{m_userContexts.GetAt(i)};
        if (context.context && FindInContext(*context.context, session, id, resource)) return true;
    }
    return false;
}

bool CKSKestrovaConnectDlg::StartResourceConnection(const CKSResourceContext& resource,
                                                    const CKSList<DWORD>* usbDeviceIds, bool reuse) {
    return StartConnection(resource, false, usbDeviceIds, reuse);
}

void CKSKestrovaConnectDlg::AddToPseudoContext(const WCHAR* userName, const CKSResourceContext& resource) {
    // Held from the look-up to the Add, so that two callers with the same name cannot both miss
    // the context and create two. Pseudo contexts have an empty domain, and the name alone tells
    // them apart here.
    CKSAutoLock lock(m_userContexts.GetLock());
    if (CKSUserContext* context = m_userContexts.Find(userName, u"")) {
        {
            // The inner scope frees the context's lock before Release below, as the lock belongs
            // to the context and must not be touched once the reference is given up. The record is
            // appended without a check for duplicates; look-ups return the earliest one.
            CKSAutoLock contextLock(context->GetLock());
            context->m_resources.AddTail(resource);
        }
        context->Release();
        return;
    }
    // No other thread can reach the new context until Add, so its list is filled and its login
    // state set without taking its lock. Keep both steps before Add, or another thread could see a
    // context that is only half set up.
    auto* context = new CKSUserContext(userName, u"", nullptr);
    context->m_resources.AddTail(resource);
    context->SetLoginState(CKSUserContext::LOGIN_DONE);
    m_userContexts.Add(context);
    // Gives up the creator's reference. From here on the context lives by the reference the list
    // holds.
    context->Release();
}

// A USB command applies to a desktop, while a logged-in user's policy enables USB, and only when
// USB is enabled for that desktop.
static bool TakesUSBCommands(CKSUserContextList& users, const CKSResourceContext& resource, const WCHAR* resourceId) {
    // A resource that is not a desktop, or a missing user policy, is turned down silently. Only a
    // desktop whose own policy has USB switched off leaves a line in the log.
    if (!users.IsUSBEnabled() || resource.m_type != CKSResourceContext::TYPE_DESKTOP) return false;
    if (!resource.m_usbPolicy.m_usbEnabled) {
        kes::Log::Err(u"USB support disabled for resource({})", Safe(resourceId));
        return false;
    }
    return true;
}

// ---- The commands ------------------------------------------------------------------------------

void CKSKestrovaConnectDlg::ConnectMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    // Looks only at the context that owns the session, unlike FindResource, and keeps the
    // reference to the end because ProcessConnectionStartedPolicy needs that same context after
    // the start.
    ContextRef context{m_userContexts.FindBySession(sessionId)};
    if (!context.context) {
        kes::Log::Err(u"Invalid user session({}) specified)", Safe(sessionId));
        return;
    }
    CKSResourceContext resource;
    if (!FindInContext(*context.context, Safe(sessionId), Safe(resourceId), resource)) {
        kes::Log::Err(u"Unable to start resource, missing context for session({}), resource({})", Safe(sessionId),
                      Safe(resourceId));
        return;
    }
    // Tested before any USB dialog, so that choosing a running desktop again neither asks about
    // devices nor opens a second connection.
    if (m_threadContexts.IsConnectionActive(sessionId, Safe(resourceId))) {
        kes::Log::Trc(u"Ignore attempt to connect a running resource({})", Safe(resourceId));
        return;
    }
    CKSList<DWORD> devices;
    bool usbEnabled = false;
    {
        CKSAutoLock lock(m_userContexts.GetLock());
        const std::int32_t count = m_userContexts.GetCount();
        // The policy of any one user in the list is enough, and the loop ends at the first that
        // enables USB. The flag is all that leaves the locked scope, so the device dialog below
        // runs without the list's lock.
        for (std::int32_t i = 0; i < count && !usbEnabled; ++i) {
            ContextRef user{m_userContexts.GetAt(i)};
            usbEnabled = user.context && user.context->m_userPolicy.IsSet(CKSUserPolicy::USB_ENABLED);
        }
    }
    if (usbEnabled && resource.m_type == CKSResourceContext::TYPE_DESKTOP) {
        CKSKestrovaConnect* app = App();
        // Option 1 asks the user which devices to connect, option 0 takes all unshared devices
        // without asking, and any other value connects with an empty list. Without the application
        // object the value 2 stands in, which leads to that last case.
        const DWORD option = app ? app->m_settings.m_userConfig.GetUSBOnConnectOption() : 2;
        if (option == 1) {
            CKSResourceList one;
            one.AddTail(resource);
            // Cancelling the device choice cancels the whole connection, not just the USB part.
            if (!SelectUSBDevices(one, IKSDeviceListDialog::MODE_CONNECT, nullptr, devices)) return;
        } else if (option == 0 && m_pUSBManager) {
            m_pUSBManager->GetUnsharedDevices(devices);
        }
    }
    StartResourceConnection(resource, &devices, true);
    ProcessConnectionStartedPolicy(context.context);
}

void CKSKestrovaConnectDlg::DisconnectMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) return;
    // Only a desktop with an active connection leads to the question. Everything else falls
    // through to the trace at the end and changes nothing.
    if (resource.m_type == CKSResourceContext::TYPE_DESKTOP && m_threadContexts.IsConnectionActive(sessionId, Safe(resourceId))) {
        if (KSAppMessageBox(Formatted(32, resource.m_displayName), MB_ICONQUESTION | MB_YESNO, GetSafeHwnd()) !=
            IDYES)
            return;
        StopConnection(sessionId, Safe(resourceId));
        kes::Log::Inf(u"User manually disconnected from resource({}), {}", Safe(resourceId), resource.m_displayName);
        return;
    }
    kes::Log::Trc(u"Ignore attempt to disconnect a non-running resource({})", Safe(resourceId));
}

void CKSKestrovaConnectDlg::DisconnectAllMenuCommand(UINT, const WCHAR* sessionId, const WCHAR*) {
    // Asked before the context is looked up, so that the box is open with neither a reference nor
    // a lock held.
    if (KSAppMessageBox(MAKEINTRESOURCEW(93), MB_ICONQUESTION | MB_YESNO, GetSafeHwnd()) != IDYES) return;
    ContextRef context{m_userContexts.FindBySession(sessionId)};
    if (!context.context) {
        kes::Log::Err(u"Invalid user context specified");
        return;
    }
    CKSKestrovaConnect* app = App();
    // Read once before the loop, so one setting applies to all the resources stopped by this
    // command.
    const bool giveBackUsb = app && app->m_settings.m_userConfig.GetUSBDisconnectOnTermination();
    CKSAutoLock contextLock(context.context->GetLock());
    for (POSITION at = context.context->m_resources.GetHeadPosition(); at;) {
        const CKSResourceContext& resource = context.context->m_resources.GetNext(at);
        std::shared_ptr<IKSRemoteViewer> viewer;
        CKSString stoppedId;
        {
            // Covers just the look-up and the marking. The continue below leaves this scope too
            // and so frees the lock before the next resource. The id and the viewer are copied out
            // because the thread's context may leave the list once the lock is free.
            CKSAutoLock lock(m_threadContexts.GetLock());
            const auto thread = m_threadContexts.Find(resource.m_sessionId, resource.m_resourceInfo.m_resourceId);
            if (!thread || !thread->IsActive()) continue;
            stoppedId = thread->m_resourceId;
            kes::Log::Dig(u"Disconnecting resource({})", stoppedId);
            // Set under the lock and before the viewer is stopped, so that code reacting to the
            // closing viewer already finds the end marked as requested.
            thread->m_stopRequested = true;
            viewer = thread->m_viewer;
        }
        // The viewer waits for its windows to close; the list stays free meanwhile.
        if (viewer) viewer->Stop();
        // Here the device id is 0 and the session and resource say what to give back.
        // DetachMenuCommand does the reverse, with a device id and null for both names.
        if (giveBackUsb) USBDisconnect(0, resource.m_sessionId, stoppedId);
    }
}

void CKSKestrovaConnectDlg::ReleaseMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) return;
    // Read once, so that the question and the action agree: an active connection gets text 60 and
    // is stopped, any other gets text 61 and goes straight to the release.
    const bool active = m_threadContexts.IsConnectionActive(sessionId, Safe(resourceId));
    if (KSAppMessageBox(Formatted(active ? 60 : 61, resource.m_displayName), MB_ICONQUESTION | MB_YESNO,
                        GetSafeHwnd()) != IDYES)
        return;
    if (active) {
        StopConnection(sessionId, Safe(resourceId));
        kes::Log::Inf(u"User manually disconnected from resource({}), {}", Safe(resourceId), resource.m_displayName);
    }
    CKSKestrovaConnect* app = App();
    if (!app) return;
    std::int32_t code = 0;
    CKSString error;
    // The connection is stopped before the broker is asked to release. If the broker refuses, the
    // local record keeps its assigned mark, but a connection stopped above stays stopped.
    if (!app->m_communicator.CallResourceMethod("Quillane.release", sessionId, resourceId, &code, &error)) {
        kes::Log::Err(u"Unable to release connection, error {}, {}", 0, error);
        return;
    }
    const CKSString session = Safe(sessionId), id = Safe(resourceId);
    CKSAutoLock lock(m_userContexts.GetLock());
    const std::int32_t count = m_userContexts.GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        ContextRef user{m_userContexts.GetAt(i)};
        if (!user.context) continue;
        // Declared after the ContextRef, so it is destroyed first: the context is unlocked before
        // its reference is dropped. The early return below relies on that order as well.
        CKSAutoLock contextLock(user.context->GetLock());
        for (POSITION at = user.context->m_resources.GetHeadPosition(); at;) {
            // A reference into the list, not a copy, since the assigned mark has to change in the
            // stored record. The copy made at the start of the command would not carry the change
            // back.
            CKSResourceContext& candidate = user.context->m_resources.GetNext(at);
            if (SameResource(candidate, session, id)) {
                candidate.m_assigned = false;
                return;
            }
        }
    }
}

void CKSKestrovaConnectDlg::RestartMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    kes::TraceScope trace(u"RestartMenuCommand");
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) {
        kes::Log::Err(u"Unable to restart resource, missing context for session({}), resource({})", Safe(sessionId),
                      Safe(resourceId));
        return;
    }
    // A restart in progress is caught before any question is asked, so choosing the command again
    // does not start a second restart thread for the same resource.
    if (IsConnectionRestarting(sessionId, Safe(resourceId))) {
        kes::Log::Trc(u"Resource({}), '{}' is already restarting, session({})", Safe(resourceId),
                      resource.m_displayName, Safe(sessionId));
        return;
    }
    // The stopped connection's thread, which the restart's thread lets end first, so that its
    // closing notice reaches the broker before the restart does.
    HANDLE stopped = nullptr;
    if (m_threadContexts.IsConnectionActive(sessionId, Safe(resourceId))) {
        if (KSAppMessageBox(Formatted(41, resource.m_displayName), MB_ICONQUESTION | MB_YESNO, GetSafeHwnd()) !=
            IDYES) {
            kes::Log::Inf(u"User cancelled stop during restart request, resource({}), {}", Safe(resourceId),
                          resource.m_displayName);
            return;
        }
        StopConnection(sessionId, Safe(resourceId));
        kes::Log::Inf(u"User manually disconnected from resource({}), {}", Safe(resourceId), resource.m_displayName);
        // Must come after StopConnection, because StoppedConnectionThread accepts only entries
        // whose stop has been requested. Null means there is no thread to wait for, and the
        // restart goes ahead at once.
        stopped = StoppedConnectionThread(m_threadContexts, Safe(sessionId), Safe(resourceId));
    } else {
        if (KSAppMessageBox(Formatted(33, resource.m_displayName), MB_ICONQUESTION | MB_YESNO, GetSafeHwnd()) !=
            IDYES) {
            kes::Log::Inf(u"User cancelled restart request, resource({}), {}", Safe(resourceId),
                          resource.m_displayName);
            return;
        }
        kes::Log::Inf(u"User manually restarted resource({}), {}", Safe(resourceId), resource.m_displayName);
    }
    // Shared by the list and the thread's parameter block, so it lasts as long as either still
    // needs it. STATE_RESTARTING is set before the context is published, so nobody sees it in the
    // list in another state first.
    auto thread = std::make_shared<CKSThreadContext>();
    thread->m_sessionId = Safe(sessionId);
    thread->m_resourceId = Safe(resourceId);
    thread->m_type = resource.m_type;
    thread->m_state = CKSThreadContext::STATE_RESTARTING;
    // Owned here until the thread exists. If the thread cannot be created, the early return frees
    // the block.
    auto param = std::make_unique<KSTHREADPARAM>();
    param->m_dialog = this;
    param->m_sessionId = thread->m_sessionId;
    param->m_resourceId = thread->m_resourceId;
    param->m_threadContext = thread;
    param->m_flags = 0;
    param->m_stoppedThread = stopped;
    // Registered as every start is, before the thread runs, so that the thread finds its context
    // in the list with its handle and its own decrement of the starting count never comes first.
    ++m_startingCount;
    // Held from creating the thread until it is resumed. Another thread that takes this lock sees
    // the list either without the restart or with a complete entry, handle included.
    CKSAutoLock lock(m_threadContexts.GetLock());
    const HANDLE handle = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, _ProcessConnection, param.get(), CREATE_SUSPENDED, nullptr));
    // _beginthreadex reports failure with 0. Nothing has been added to the list at that point, so
    // only the starting count has to be taken back.
    if (!handle) {
        const DWORD error = GetLastError();
        --m_startingCount;
        kes::Log::Err(u"Unable to start 'restart resource' thread, error {}", error);
        return;
    }
    // Ownership is given up only once the thread is known to exist. Done earlier, a failed start
    // would leak the block; left out, it would be freed here while the thread uses it.
    param.release();  // the thread's now
    thread->m_thread = handle;
    m_threadContexts.AddTail(thread);
    ++m_connectionCount;
    // Signalled after the list and the count include the new entry, so whoever the event wakes
    // finds both up to date. Only then is the suspended thread allowed to run.
    SetEvent(m_hConnectionEvent);
    ResumeThread(handle);
}

void CKSKestrovaConnectDlg::ConfigureMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) {
        kes::Log::Err(u"Unable to configure, missing context for session({}), resource({})", Safe(sessionId),
                      Safe(resourceId));
        return;
    }
    CKSKestrovaConnect* app = App();
    if (!app) return;
    CKSMessage message;
    std::int32_t code = 0;
    CKSString error;
    // On success the broker's answer is in message, which is then shown as a page. On failure its
    // error text completes text 83: "timed out" gives "Unable to configure resource. timed out."
    if (!app->m_communicator.GetURL("Quillane.configure_connection", resource.m_sessionId,
                                    resource.m_resourceInfo.m_resourceId, &message, &code, &error)) {
        kes::Log::Err(u"Unable to get configuration URL, error {}, {}", code, error);
        KSAppMessageBox(Formatted(83, error), MB_ICONWARNING, GetSafeHwnd());
        return;
    }
    app->DisplayMessage(this, message, false, false, nullptr, nullptr);
}

void CKSKestrovaConnectDlg::AttachMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    kes::TraceScope trace(u"AttachMenuCommand");
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) return;
    if (!TakesUSBCommands(m_userContexts, resource, resourceId)) return;
    // SelectUSBDevices works on a list of resources, so the single desktop is wrapped in one. The
    // devices are used only if the choice is confirmed.
    CKSResourceList one;
    one.AddTail(resource);
    CKSList<DWORD> devices;
    if (SelectUSBDevices(one, IKSDeviceListDialog::MODE_ATTACH, nullptr, devices))
        AttachUSBDevices(devices, resource, true);
}

void CKSKestrovaConnectDlg::DetachMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    kes::TraceScope trace(u"DetachMenuCommand");
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) return;
    if (!TakesUSBCommands(m_userContexts, resource, resourceId)) return;
    if (!m_pUSBManager || !m_pUSBManager->IsInitialized()) return;
    CKSResourceList one;
    one.AddTail(resource);
    CKSList<DWORD> devices;
    if (!SelectUSBDevices(one, IKSDeviceListDialog::MODE_DETACH, nullptr, devices)) return;
    // The devices are in a local list, so this loop needs no lock. Each one is named by its id
    // alone, with no session or resource.
    for (POSITION at = devices.GetHeadPosition(); at;) USBDisconnect(devices.GetNext(at), nullptr, nullptr);
}

void CKSKestrovaConnectDlg::RGSUSBMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) {
        kes::Log::Err(u"Unable to enable USB redirect for RGS, missing context for session({}), resource({})",
                      Safe(sessionId), Safe(resourceId));
        return;
    }
    std::shared_ptr<IKSRemoteViewer> viewer;
    {
        CKSAutoLock lock(m_threadContexts.GetLock());
        // The shared pointer keeps the viewer alive after the lock is freed, even if the
        // connection ends meanwhile. Without a connection, or before it has a viewer, the command
        // ends silently.
        if (const auto thread = m_threadContexts.Find(sessionId, resourceId)) viewer = thread->m_viewer;
    }
    if (!viewer) return;
    kes::Log::Trc(u"Turn on USB on RGS resource({})", resource.m_displayName);
    // Any viewer other than the RGS one fails the cast and is left alone.
    if (auto rgs = std::dynamic_pointer_cast<CKSHPRgsViewer>(viewer)) rgs->SetActiveUsbSession();
}

void CKSKestrovaConnectDlg::InviteMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) {
        kes::Log::Err(u"Unable to invite users, missing context for session({}), resource({})", Safe(sessionId),
                      Safe(resourceId));
        return;
    }
    CKSKestrovaConnect* app = App();
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    if (!app || !dialogs) return;
    KSINVITECHOICES choices;
    std::int32_t code = 0;
    CKSString error;
    if (!app->m_communicator.GetInviteUserList(sessionId, resourceId, choices.m_userNames, choices.m_userIds,
                                               choices.m_intervals, choices.m_intervalTexts, choices.m_allowEmail,
                                               &code, &error)) {
        // Only the unknown method code leads to the web page below. Any other failure is a real
        // error, is shown to the user and ends the command.
        if (code != kUnknownMethod) {
            kes::Log::Err(u"Unable to retrieve invite user list, error {}, {}", code, error);
            KSAppMessageBox(Formatted(95, error), MB_ICONWARNING, GetSafeHwnd());
            return;
        }
        // A broker without the invite dialog's calls shows its own invitation page.
        CKSMessage message;
        // Cleared so that a failure of the next call is not reported with the code and text of the
        // first.
        code = 0;
        error.Empty();
        if (!app->m_communicator.GetURL("Quillane.invite_users", sessionId, resourceId, &message, &code, &error)) {
            kes::Log::Err(u"Unable to get invitation URL, error {}, {}", code, error);
            KSAppMessageBox(Formatted(95, error), MB_ICONWARNING, GetSafeHwnd());
            return;
        }
        app->DisplayMessage(this, message, false, false, nullptr, nullptr);
        return;
    }
    std::int32_t userId = -1, interval = 0;
    CKSString notes;
    bool sendEmail = false;
    {
        std::unique_ptr<IKSInviteDialog> dialog = dialogs->CreateInviteDialog(choices);
        // Everything needed is copied out inside this scope, so the dialog is destroyed before the
        // request goes to the broker. Cancelling, or having no dialog, sends nothing.
        if (!dialog || dialog->DoModal() != IDOK) return;
        userId = dialog->GetChosenUserId();
        interval = dialog->GetChosenInterval();
        notes = dialog->GetNotes();
        sendEmail = dialog->GetSendEmail();
    }
    CKSString userText, intervalText;
    // The request takes its numbers as decimal text, so user id 17 is sent as "17".
    userText.Format(u"%d", userId);
    intervalText.Format(u"%d", interval);
    code = 0;
    error.Empty();
    if (!app->m_communicator.CollaborationRequest(sessionId, resourceId, userText, intervalText, notes, sendEmail,
                                                  resource.m_displayName, &code, &error)) {
        kes::Log::Err(u"Unable to send collaboration request, error {}, {}", code, error);
        if (const UINT text = CollaborationText(code))
            KSAppMessageBox(MAKEINTRESOURCEW(text), MB_ICONWARNING, GetSafeHwnd());
    }
}

void CKSKestrovaConnectDlg::SaveAsMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSResourceContext resource;
    if (!FindResource(sessionId, resourceId, resource)) {
        kes::Log::Err(u"Unable to save resource, missing context for session({}), resource({})", Safe(sessionId),
                      Safe(resourceId));
        return;
    }
    CKSKestrovaConnect* app = App();
    if (!app) return;
    // The first save proposes the install folder, later ones the folder chosen last.
    if (m_connectionFileFolder.IsEmpty()) m_connectionFileFolder = app->m_settings.GetInstallFolder();
    const CKSString title = Formatted(172, resource.m_displayName);
    CKSString path;
    // Folder and name are joined without a separator, so the folder must end in one: "C:\Files\"
    // and "Desk" give "C:\Files\Desk.ksc". The dialog starts from this path, and the chosen one is
    // read from the same variable.
    path.Format(u"%s%s.%s", static_cast<const WCHAR*>(m_connectionFileFolder),
                static_cast<const WCHAR*>(resource.m_displayName), u"ksc");
    if (!app->BrowseSaveConnectionFile(title, path)) {
        kes::Log::Err(u"Failed to prompt to to save configuration file, error {}", GetLastError());
        return;
    }
    // The folder of the chosen file, with its trailing separator, proposes the next save.
    const int separator = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
    // For "C:\Files\Desk.ksc" the last separator is at index 8, so Left(9) keeps "C:\Files\" with
    // its separator. With no separator both searches give -1 and the folder becomes empty, so the
    // next save proposes the install folder again.
    CKSString folder = separator >= 0 ? path.Left(separator + 1) : CKSString();
    if (folder.GetLength() > MAX_PATH) folder = folder.Left(MAX_PATH);
    m_connectionFileFolder = folder;

    ContextRef context{m_userContexts.FindBySession(sessionId)};
    if (!context.context) {
        kes::Log::Err(u"Failed to get user context fo rsession({})", Safe(sessionId));
        return;
    }
    CKSKscFile file(path);
    file.SetHeader(CKSKscFile::HEADER);
    file.SetValue(CKSKscFile::KEY_BROKER_ADDRESS, app->m_communicator.GetAddress());
    CKSString password, protectedPassword;
    {
        // Name, domain and password are read under one lock, so they belong together even if the
        // context is being changed. Protecting the password and writing the file happen after the
        // lock is freed.
        CKSAutoLock lock(context.context->GetLock());
        file.SetValue(CKSKscFile::KEY_USERNAME, context.context->m_userName);
        file.SetValue(CKSKscFile::KEY_DOMAIN, context.context->m_domain);
        context.context->GetPassword(password);
    }
    // The file carries the password protected for this Windows user, never in the clear.
    if (CKSDataProtector::ProtectPassword(password, protectedPassword, CRYPTPROTECT_UI_FORBIDDEN))
        file.SetValue(CKSKscFile::KEY_PASSWORD, protectedPassword);
    // Both buffers are wiped whether or not the protection worked. If it failed, the file is still
    // saved, only without a password entry.
    password.SecureEmpty();
    protectedPassword.SecureEmpty();
    file.SetValue(CKSKscFile::KEY_RESOURCE_ID, resource.m_resourceInfo.m_resourceId);
    file.SetValue(CKSKscFile::KEY_DESKTOP_NAME, resource.m_displayName);
    if (!file.Save()) kes::Log::Err(u"Failed to save configuration file({}), error {}", path, GetLastError());
}

void CKSKestrovaConnectDlg::ManageMenuCommand(UINT, const WCHAR* sessionId, const WCHAR*) {
    CKSKestrovaConnect* app = App();
    if (app && app->IsDialogOpen()) {
        KSBringOpenDialogForward();
        return;
    }
    if (m_manageBusy) return;
    // Keeps a second call out while this one is working, since a modal dialog goes on handling
    // messages. Every way out from here on must clear the flag, or the command stays dead.
    m_manageBusy = true;
    ContextRef context{m_userContexts.FindBySession(sessionId)};
    if (!context.context) {
        kes::Log::Wrn(u"Unable to find user context for session({})", Safe(sessionId));
        m_manageBusy = false;
        return;
    }
    CKSString contextUser, contextDomain;
    {
        CKSAutoLock lock(context.context->GetLock());
        contextUser = context.context->m_userName;
        contextDomain = context.context->m_domain;
        // These members carry the dialog's contents from one opening to the next, and the
        // context's values fill only what is still empty. The resource list is taken only if the
        // remembered user is this one; otherwise another user would be shown this user's desktops.
        if (m_manageUserName.IsEmpty()) m_manageUserName = contextUser;
        if (m_manageDomain.IsEmpty()) m_manageDomain = contextDomain;
        if (m_manageResources.IsEmpty() && m_manageUserName == contextUser)
            m_manageResources = context.context->m_resources;
    }
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    INT_PTR result = IDCANCEL;
    // Separates a cancelled dialog from one that never opened. The result is IDCANCEL in both
    // cases, and without this flag a missing dialog could be taken for a lost session and lead to
    // a new logon.
    bool ran = false;
    CKSResourceContext chosen;
    KSMANAGERESOURCESTATE state;
    if (dialogs) {
        std::unique_ptr<IKSManageResourceDialog> dialog =
            dialogs->CreateManageResourceDialog(m_generalPolicy.m_domainNames, this);
        if (dialog) {
            KSMANAGERESOURCESTATE& given = dialog->State();
            given.m_sessionId = Safe(sessionId);
            given.m_userName = m_manageUserName;
            given.m_domain = m_manageDomain;
            given.m_locationId = m_manageLocationId;
            given.m_resources = m_manageResources;
            given.m_locations = m_manageLocations;
            given.m_loadOnOpen = false;
            result = dialog->DoModal();
            ran = true;
            // Copied while the dialog still exists, because it is destroyed at the end of this
            // block and the code below works on the copy.
            state = dialog->State();
            if (result == IDOK) chosen = dialog->GetChosenResource();
        }
    }
    // Without this test a dialog that never opened would overwrite the remembered user, location
    // and lists with a blank state.
    if (ran) {
        m_manageUserName = state.m_userName;
        m_manageDomain = state.m_domain;
        m_manageLocationId = state.m_locationId;
        m_manageResources = state.m_resources;
        m_manageLocations = state.m_locations;
    }
    bool own = false;
    {
        CKSAutoLock lock(context.context->GetLock());
        own = m_manageUserName == context.context->m_userName && m_manageDomain == context.context->m_domain;
    }
    context.context->Release();
    // Set to null so that the scope's end does not release the context a second time. The
    // reference goes early because the steps below may invalidate this very session.
    context.context = nullptr;
    m_manageBusy = false;

    if (result == IDOK && own) {
        CKSResourceContext resource;
        // The choice is looked up again because the record may have gone while the dialog was
        // open. The connection then starts from the stored record and not from the dialog's copy.
        if (FindResource(chosen.m_sessionId, chosen.m_resourceInfo.m_resourceId, resource))
            StartResourceConnection(resource, nullptr, false);
        else
            kes::Log::Wrn(u"Resource({}) is no longer available", chosen.m_resourceInfo.m_resourceId);
    } else if (result == IDOK) {
        chosen.m_kind = CKSResourceContext::KIND_MANAGED;
        // Stored before the start, so that FindResource can find the desktop when a later command
        // names it.
        AddToPseudoContext(Text(kManagedResourcesName), chosen);
        StartResourceConnection(chosen, nullptr, false);
    } else if (result == IDCANCEL && state.m_sessionId.IsEmpty() && ran) {
        // An emptied session id in a cancelled dialog means the session is no longer usable, so it
        // is dropped and the user is asked to log on again. Cancelling with the id still there
        // changes nothing more.
        InvalidateSession(sessionId);
        PromptForLogon(nullptr);
    }
}

void CKSKestrovaConnectDlg::ViewInvitationsMenuCommand(UINT, const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSKestrovaConnect* app = App();
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    if (!app || !dialogs) return;
    std::vector<KSINVITATIONINFO> invitations;
    std::int32_t code = 0;
    CKSString error;
    if (app->m_communicator.GetInviteList(sessionId, invitations, &code, &error)) {
        ContextRef context{m_userContexts.FindBySession(sessionId)};
        if (!context.context) return;
        CKSString userName;
        {
            CKSAutoLock lock(context.context->GetLock());
            userName = context.context->m_userName;
        }
        KSINVITATIONINFO chosen;
        {
            std::unique_ptr<IKSViewInvitationsDialog> dialog =
                dialogs->CreateViewInvitationsDialog(sessionId, userName, invitations, this);
            if (!dialog) return;
            dialog->DoModal();
            chosen = dialog->GetChosenInvitation();
        }
        // The choice is judged by the invitation's id and not by how the dialog was closed; an id
        // of 0 or less means that nothing was chosen.
        if (chosen.nInviteId <= 0) return;
        CKSResourceContext resource;
        resource.m_displayName = chosen.strDesktopName;
        // The invitation carries a number while records hold text, so 42 becomes "42". The session
        // is that of the user who opened the list, not one of the inviting user.
        resource.m_resourceInfo.m_resourceId.Format(u"%d", chosen.nResourceId);
        resource.m_sessionId = Safe(sessionId);
        resource.m_type = CKSResourceContext::TYPE_DESKTOP;
        resource.m_kind = CKSResourceContext::KIND_INVITED;
        // Filed under the invited user's name and before the start, so that later commands on this
        // desktop find its record through FindResource.
        AddToPseudoContext(chosen.strInvitedUserName, resource);
        StartResourceConnection(resource, nullptr, true);
        return;
    }
    // A broker without the invitation list shows its own page, whose links reach the delegates.
    CKSMessage message;
    code = 0;
    error.Empty();
    if (!app->m_communicator.GetURL("Quillane.view_invitations", sessionId, nullptr, &message, &code, &error)) {
        kes::Log::Err(u"Unable to get view invitations URL, error {}, {}", code, error);
        KSAppMessageBox(Formatted(96, error), MB_ICONWARNING, GetSafeHwnd());
        return;
    }
    ContextRef context{m_userContexts.FindBySession(sessionId)};
    if (!context.context) {
        CKSString missing;
        missing.Format(u"Missing user context for session(%s), resource(%s)", static_cast<const WCHAR*>(Safe(sessionId)),
                       static_cast<const WCHAR*>(Safe(resourceId)));
        kes::Log::Err(u"{}", missing);
        KSAppMessageBox(Formatted(96, missing), MB_ICONWARNING, GetSafeHwnd());
        return;
    }
    // The delegates are locals working on this context, whose reference is declared before them
    // and so released after them. This relies on DisplayMessage being finished with them when it
    // returns.
    CKSInvitationDelegate invite(this, context.context);
    CKSTotalInvitationsDelegate total(context.context);
    CKSHtmlDelegateTable table(10);
    table[invite.GetName()] = static_cast<IKSHtmlCommandDelegate*>(&invite);
    table[total.GetName()] = static_cast<IKSHtmlCommandDelegate*>(&total);
    app->DisplayMessage(this, message, false, false, &table, nullptr);
    // Takes the delegates' addresses out of the table as soon as the page is done, before the
    // objects themselves go out of scope.
    table.RemoveAll();
}

void CKSKestrovaConnectDlg::CloseSessionMenuCommand(UINT, const WCHAR* sessionId, const WCHAR*) {
    // Ends the session without asking first and ignores the resource. ManageMenuCommand makes the
    // same call when its dialog is cancelled with the session id emptied, but then also prompts
    // for a new logon.
    InvalidateSession(sessionId);
}
