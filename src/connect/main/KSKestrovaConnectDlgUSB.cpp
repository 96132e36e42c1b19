// The main dialog's USB work: which local devices go to which resource, and when.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/dialogs/resource_windows/IKSDeviceListDialog.h"
#include "connect/dialogs/resource_windows/IKSSelectUSBDesktopDialog.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "shared/devices/KSSCReader.h"
#include "shared/devices/KSUSBDevice.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/TraceScope.h"
#include "platform/resources/Resources.h"
#include "shared/devices/IKSUSBCallback.h"
#include "shared/devices/KSUSBUserData.h"
#include "shared/devices/USBManager.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

// Decides which local USB devices go to which remote desktop and starts and ends their sharing. A
// plug-in event leads to the choice of a desktop, then to one sharing job for each accepted
// device; the USB manager calls back from its job threads to connect the device and report
// progress. A tag of session id and resource id marks a device as belonging to a resource, so it
// can be given back later. The app's two open-dialog flags keep selection windows from
// overlapping, and shows and hides of the status window must balance. Device changes also drive
// the smart card monitor and the proximity reader.
const StringResource kWaitAttach(345, u"Waiting for USB device to attach...");
const StringResource kWaitDetach(346, u"Waiting for USB device to detach...");
// The text takes the device's name twice, so whoever formats it must pass two strings. The code
// below asks for these texts by number, 345, 346 and 90; a number changed here must change there
// too.
const StringResource kReplug(90, u"Unable to redirect '%s'. Please unplug '%s' and plug it back in to reinitialize this device.");

// The fixed dummy desktop of the USB test mode.
constexpr const WCHAR* kTestSession = u"0123456789ABCDEF0123456789ABCDEF";
constexpr const WCHAR* kTestResource = u"9999";
constexpr DWORD kTestStep = 50;
// In milliseconds, like the step: 30000 at 50 a step allows roughly 600 looks at the device before
// the test gives up.
constexpr DWORD kTestWait = 30000;
// The proximity reader's device name part, and the last reader event passed on (1 arrival, 2 removal).
constexpr const WCHAR* kReaderName = u"VID_0C27&PID_3BFA";
constexpr UINT kQueryRemoveFailed = 0x8002;  // DBT_DEVICEQUERYREMOVEFAILED
std::atomic<WORD> g_lastReaderEvent{0};

// Falls back to the dialog's own handle while there is no app object or it has no main window, so
// messages and boxes still get a window to go to.
HWND MainWindow(HWND fallback) {
    mfc::CWinApp* app = mfc::AfxGetApp();
    return app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : fallback;
}

const WCHAR* AppName() {
    const WCHAR* name = mfc::AfxGetAppName();
    return name && *name ? name : CKSKestrovaConnect::kProductName;
}

CKSString GuidText(const GUID& guid) {
    CKSString text;
    // Fixed widths with leading zeros give each GUID exactly one spelling (a second field of 0x1A
    // becomes 001A), so two of them can be compared as text.
    text.Format(u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(guid.Data1), guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
    return text;
}

// The host's one IPv4 address (network order); false when it does not resolve.
bool ResolveHost(const CKSString& host, DWORD& address) {
    DWORD addresses[1] = {};
    DWORD count = 0;
    // There is room for one address only, so a host with several is judged by the first one
    // returned. A success without any address counts as failure, and the caller's value is then
    // left as it was.
    if (!KSResolveIPv4Addresses(host, addresses, 1, &count) || count == 0) return false;
    address = addresses[0];
    return true;
}

// A show matched by one hide on every path that does not hand the window to a job.
class StatusShow {
public:
    explicit StatusShow(IKSStatusWindow* status) : m_status(status) {
        if (m_status) m_status->Show();
    }
    ~StatusShow() { Hide(); }
    // A copy would hide the window a second time for a single show.
    StatusShow(const StatusShow&) = delete;
    StatusShow& operator=(const StatusShow&) = delete;
    // Can be called early, so that the window is gone before a message box opens; the destructor's
    // call then does nothing. Without the flag the second hide would use up somebody else's show.
    void Hide() {
        if (m_status && !m_hidden) m_status->Hide();
        m_hidden = true;
    }

private:
    IKSStatusWindow* m_status;
    bool m_hidden = false;
};

// The status window as a text id: a value below 65536 is loaded from the string table.
const WCHAR* TextId(UINT id) { return reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(id)); }

// Slots 1 and 2 are the ones OnDeviceShared reads back, so the two must agree. A null id is stored
// as an empty text.
CKSUSBUserData Tag(const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSUSBUserData tag;
    tag.m_values[1] = sessionId ? sessionId : u"";
    tag.m_values[2] = resourceId ? resourceId : u"";
    return tag;
}

}  // namespace

IKSUSBCallback* CKSKestrovaConnectDlg::UsbCallback() { return this; }

// The app owns the window and callers must not delete it. The result is null without an app or a
// window, which is why each use below is guarded.
IKSStatusWindow* CKSKestrovaConnectDlg::UsbStatusWindow() {
    CKSKestrovaConnect* app = App();
    return app ? app->m_pStatusWindow.get() : nullptr;
}

// ---- Users and resources.

bool CKSKestrovaConnectDlg::ConfirmUsbSession(const WCHAR* sessionId, IKSStatusWindow* status) {
    CKSKestrovaConnect* app = App();
    if (!app) return false;
    std::int32_t error = 0;
    CKSString errorText;
    if (app->m_communicator.ValidateSession(sessionId, &error, &errorText)) return true;
    // On failure the caller's show is taken back here, so AttachUSBDevices returns at once without
    // hiding again; a second hide would upset the balance.
    if (status) status->Hide();
    if (error == 1) {
        // The lookup hands out a counted reference. It travels with the posted message to its
        // handler, so it is released here only when the post fails and nobody will receive it.
        CKSUserContext* context = m_userContexts.FindBySession(sessionId);
        if (!PostMessageW(m_hWnd, WM_KS_INVALID_SESSION, 0, reinterpret_cast<LPARAM>(context)) && context)
            context->Release();
    } else {
        kes::Log::Err(u"Unable to validate session, error {}, {}", error, errorText);
    }
    return false;
}

// ---- Attaching and giving back.

bool CKSKestrovaConnectDlg::AttachUSBDevices(const CKSList<DWORD>& deviceIds, const CKSResourceContext& resource,
                                             bool checkPolicy) {
    if (!m_pUSBManager || !m_pUSBManager->IsInitialized()) {
        kes::Log::Wrn(u"USB manager uninitialized, not attaching USB devices");
        return false;
    }
    IKSStatusWindow* status = UsbStatusWindow();
    if (status) {
        status->SetStatusText(TextId(345));
        status->Show();
    }
    const CKSString& hostAddress = resource.m_connectionInfo.m_hostAddress;
    const CKSString& sessionId = resource.m_sessionId;
    const CKSString& resourceId = resource.m_resourceInfo.m_resourceId;
    // Without a host address the session is not checked with the broker. When the check fails no
    // device is touched, and the status window has been hidden already.
    if (!hostAddress.IsEmpty() && !ConfirmUsbSession(sessionId, status)) return false;
    const CKSString host = KSGetHostPart(hostAddress);
    const CKSUSBUserData tag = Tag(sessionId, resourceId);
    int started = 0;
    for (POSITION at = deviceIds.GetHeadPosition(); at;) {
        const DWORD id = deviceIds.GetNext(at);
        const std::shared_ptr<CKSUSBDevice> device = m_pUSBManager->FindDevice(id);
        if (!device) continue;
        // The device's state may have changed since the list was made, so it is read again before
        // the tests below rely on it.
        device->Refresh();
        if (device->IsRedirected()) {
            // A redirected device that carries a tag already belongs to a resource and is left
            // alone. Only an untagged one goes on to the address comparison.
            if (!device->IsUserDataEqual(nullptr)) {
                kes::Log::Dig(u"USB device({}) is attached, skipping", id);
                continue;
            }
            // An untagged redirected device is adopted if it is connected to this very host: it
            // gets the resource's tag, so a later disconnect by tag finds it. If the addresses
            // differ or the host does not resolve, it is skipped without a change.
            bool same = false;
            if (!hostAddress.IsEmpty()) {
                DWORD address = 0;
                if (!ResolveHost(host, address))
                    kes::Log::Wrn(u"Unable to check USB attachment, cannot resolve host address({}) for selected context",
                                  hostAddress);
                else
                    same = address == device->GetClientAddress();
            }
            if (same) {
                kes::Log::Dig(u"USB device({}) is already attached to resource({}), skipping", id, resourceId);
                device->SetUserData(tag.m_values);
            } else {
                kes::Log::Wrn(u"USB device({}) is redirected, not associatd, skipping", id);
            }
            continue;
        }
        if (checkPolicy) {
            const KSUSBDEVICEDESC d = device->GetDescriptor();
            // The policy judges by class, subclass, vendor and product, so two devices of the same
            // model get the same answer.
            if (!resource.m_usbPolicy.IsDeviceAuthorized(d.classCode, d.subclassCode, d.vendorId, d.productId)) {
                kes::Log::Trc(u"Device({}) not authorized by policy, not redirecting '{}'", id, device->GetDescription());
                continue;
            }
        }
        // Asked again for each device, because the connection may end while the earlier ones are
        // being handled.
        if (!m_threadContexts.IsConnectionActive(sessionId, resourceId)) {
            kes::Log::Trc(u"Resource({}) is no longer running or starting, not attaching USB device({})", resourceId, id);
            continue;
        }
        // This show is the job's: its end (progress code 3) hides it.
        if (status) status->Show();
        if (m_pUSBManager->ShareDeviceAsync(id, host, resource.m_connectionInfo.m_hostAgentPort, UsbCallback(), tag))
            ++started;
        else if (status)
            status->Hide();
    }
    // Takes back the show made at the top. With two jobs started there were three shows: this hide
    // removes one, and the window stays up until both jobs have reported their end.
    if (status) status->Hide();
    // True means that at least one job was started. Whether the device really gets connected is
    // settled later in OnDeviceShared.
    return started > 0;
}

bool CKSKestrovaConnectDlg::USBDisconnect(DWORD deviceId, const WCHAR* sessionId, const WCHAR* resourceId) {
    if (!m_pUSBManager || !m_pUSBManager->IsInstalled() || !m_pUSBManager->IsInitialized()) return false;
    kes::TraceScope trace(u"USB Disconnect");
    IKSStatusWindow* status = UsbStatusWindow();
    if (status) {
        status->SetStatusText(TextId(346));
        status->Show();
    }
    // A nonzero id gives back that one device in a job. An id of 0 means all devices tagged with
    // the given session and resource, which is the path below.
    if (deviceId != 0) {
        // The job's end (progress code 3) hides the window.
        const bool started = m_pUSBManager->UnshareDeviceAsync(deviceId, UsbCallback());
        if (!started && status) status->Hide();
        return started;
    }
    // No job is started on this path, so the window is hidden here and the result is false. A
    // caller can read the result only as "a job is running", not as success or failure of giving
    // back.
    CKSUSBUserData tag = Tag(sessionId, resourceId);
    m_pUSBManager->UnshareDeviceByUserData(&tag);
    if (status) status->Hide();
    return false;
}

// ---- The USB manager's callbacks, on its job threads.

bool CKSKestrovaConnectDlg::OnDeviceShared(CKSUSBDevice& device, CKSUSBUserData& userData) {
    const DWORD id = device.GetDeviceId();
    const CKSString sessionId = userData.m_values[1];
    const CKSString resourceId = userData.m_values[2];
    CKSString instance;
    instance = device.GetDescriptor().instance;
    // The session may have ended between starting the job and this callback, so the user is looked
    // up anew. The reference found must be released on each path after this point.
    CKSUserContext* context = m_userContexts.FindBySession(sessionId);
    if (!context) {
        kes::Log::Err(u"Failed to redirect USB device({}), instance({}), missing user context for session({})", id,
                      instance, sessionId);
        return false;
    }
    bool found = false;
    CKSString address;
    WORD usbPort = 0;
    {
        // The resource list can change on other threads. The address and port are copied out under
        // the lock, so nothing points into the list once the lock and the user are let go.
        CKSAutoLock hold(context->GetLock());
        for (POSITION at = context->m_resources.GetHeadPosition(); at;) {
            const CKSResourceContext& resource = context->m_resources.GetNext(at);
            if (resource.m_sessionId == sessionId && resource.m_resourceInfo.m_resourceId == resourceId) {
                found = true;
                address = resource.m_connectionInfo.m_hostAddress;
                usbPort = resource.m_connectionInfo.m_hostUsbPort;
                break;
            }
        }
    }
    context->Release();
    if (!found) {
        kes::Log::Wrn(u"Resource({}) no longer available for USB device sharing", resourceId);
        return false;
    }
    if (address.IsEmpty()) {
        kes::Log::Err(u"Failed to redirect USB device({}), instance({}), desktop address unspecified", id, instance);
        return false;
    }
    // Code 2 is neither the end nor a replug request, so this only sets the attach text again
    // before the connection is tried.
    OnShareProgress(2, 0);
    // No lock is held while the redirector connects.
    if (!m_pUSBManager || !m_pUSBManager->ConnectDevice(id, KSGetHostPart(address), usbPort)) {
        kes::Log::Err(u"Unable to redirect USB device({})", id);
        return false;
    }
    // The tag is written only after the connection succeeded, so a failed attempt leaves no device
    // marked as belonging to the resource.
    device.SetUserData(Tag(sessionId, resourceId).m_values);
    return true;
}

bool CKSKestrovaConnectDlg::OnShareProgress(DWORD code, DWORD detail) {
    IKSStatusWindow* status = UsbStatusWindow();
    // Code 3 ends a job and takes back the one show that was made for it when it was started.
    // Reporting it twice for one job would hide the window too early for the others.
    if (code == 3) {
        if (status) status->Hide();
    } else if (code == 4) {
        // Posted and not shown here, because the replug message is a modal box that would hold up
        // the job's thread. The detail is the device id, which OnUSBReplug looks up again.
        PostMessageW(MainWindow(m_hWnd), WM_KS_USB_REPLUG, 0, static_cast<LPARAM>(detail));
    } else if (status) {
        status->SetStatusText(TextId(345));
    }
    return true;
}

// ---- Devices plugged in.

LRESULT CKSKestrovaConnectDlg::OnUSBEvent(WPARAM, LPARAM) {
    kes::TraceScope trace(u"OnUSBEvent");
    if (!m_userContexts.IsUSBEnabled()) {
        kes::Log::Wrn(u"Received USB event, while USB redirection is disabled by policy");
        return 0;
    }
    if (!m_pUSBManager) {
        kes::Log::Err(u"USB manager uninitialized, while USB event processing is enabled");
        return 0;
    }
    CKSKestrovaConnect* app = App();
    CKSList<DWORD> ids;
    // Either window being open means the user is already choosing devices or a desktop, so new
    // devices are not attached behind it.
    const bool busy = app && (app->m_bUsbListOpen.load() || app->m_bSelectDesktopOpen.load());
    // The snapshot comes first in the condition and is therefore taken even while a window is
    // open; only the attaching depends on the other two tests.
    if (m_pUSBManager->GetDeviceListSnapshot(ids, true) && !busy && GetActiveConnectionCount(nullptr) > 0)
        ProcessAttachedUSBDevices(ids);
    // Set after the attaching is through. The device list dialog is given the same event handle.
    SetEvent(m_hUSBEventDone);
    return 1;
}

bool CKSKestrovaConnectDlg::ProcessAttachedUSBDevices(const CKSList<DWORD>& deviceIds) {
    kes::TraceScope trace(u"ProcessAttachedUSBDevices");
    if (GetActiveConnectionCount(nullptr) == 0) return true;
    CKSKestrovaConnect* app = App();
    // Option 0 picks a desktop by itself where it can, 1 always asks, and with another value no
    // target is found and nothing is attached.
    const DWORD option = app ? app->m_settings.m_userConfig.GetUSBOnAttachOption() : 0;
    bool ask = option == 1;
    bool haveTarget = false;
    CKSString targetSession, targetResource;
    if (option == 0) {
        const HWND foreground = GetForegroundWindow();
        if (!foreground) {
            kes::Log::Err(u"Unable to get foreground window, error {}", GetLastError());
            ask = true;
        } else {
            DWORD processId = 0;
            GetWindowThreadProcessId(foreground, &processId);
            int desktops = 0;
            CKSString firstSession, firstResource;
            // Held for the whole search, since the loop uses references into the list. The lock
            // ends with this block, before the selection dialog opens; a modal dialog under it
            // would block the connection threads.
            CKSAutoLock hold(m_threadContexts.GetLock());
            for (POSITION at = m_threadContexts.GetHeadPosition(); at && !haveTarget;) {
                const std::shared_ptr<CKSThreadContext>& context = m_threadContexts.GetNext(at);
                if (context->m_type != CKSResourceContext::TYPE_DESKTOP || !context->IsActive()) continue;
                // Counts the active desktops and remembers the first, in case none of them is in
                // front.
                if (desktops++ == 0) {
                    firstSession = context->m_sessionId;
                    firstResource = context->m_resourceId;
                }
                // The user's current window tells which desktop is meant: the viewer whose process
                // owns it wins, and the search stops there.
                if (processId != 0 && context->m_viewer && context->m_viewer->GetProcessId() == processId) {
                    kes::Log::Trc(u"Attaching USB device to active resource({})", context->m_resourceId);
                    targetSession = context->m_sessionId;
                    targetResource = context->m_resourceId;
                    haveTarget = true;
                }
            }
            // With one desktop running and a local program in front, that desktop is still the
            // only possible target. With two running and neither in front there is no fair choice,
            // so the user is asked.
            if (!haveTarget && desktops == 1) {
                targetSession = firstSession;
                targetResource = firstResource;
                haveTarget = true;
            } else if (!haveTarget) {
                kes::Log::Trc(u"Unable to find active desktop, prompting user instead");
                ask = true;
            }
        }
    }
    if (ask && app && !app->m_bUsbListOpen.load() && !app->m_bSelectDesktopOpen.load()) {
        IKSClientDialogs* dialogs = KSGetClientDialogs();
        CKSResourceList desktops;
        m_userContexts.GetAllResources(desktops);
        // Set before DoModal because the dialog's message loop can deliver further USB events;
        // OnUSBEvent then sees the flag and does not open a second one. It is cleared as soon as
        // the dialog closes, whatever the answer.
        app->m_bSelectDesktopOpen = true;
        std::unique_ptr<IKSSelectUSBDesktopDialog> choice =
            dialogs ? dialogs->CreateSelectUSBDesktopDialog(desktops, this) : nullptr;
        const bool confirmed = choice && choice->DoModal() == IDOK && !choice->GetSelected().IsEmpty();
        app->m_bSelectDesktopOpen = false;
        if (confirmed) {
            const CKSResourceContext& picked = choice->GetSelected().GetHead();
            kes::Log::Dig(u"Attaching new USB device to selected resource({})", picked.m_resourceInfo.m_resourceId);
            targetSession = picked.m_sessionId;
            targetResource = picked.m_resourceInfo.m_resourceId;
            haveTarget = true;
        }
    }
    if (!haveTarget) return true;
    CKSUserContext* user = m_userContexts.FindBySession(targetSession);
    if (!user) return true;
    bool found = false;
    // A copy, since the attaching below asks the broker and must not hold the user's lock
    // meanwhile. The copy stays valid after the user has been released.
    CKSResourceContext target;
    {
        CKSAutoLock hold(user->GetLock());
        for (POSITION at = user->m_resources.GetHeadPosition(); at;) {
            const CKSResourceContext& resource = user->m_resources.GetNext(at);
            if (resource.m_sessionId == targetSession && resource.m_resourceInfo.m_resourceId == targetResource) {
                target = resource;
                found = true;
                break;
            }
        }
    }
    user->Release();
    // The dialog is given all resources, so the type is checked again here: devices go to desktops
    // only. The policy check is on because the devices were picked up from an event and not one by
    // one by the user.
    if (found && target.m_type == CKSResourceContext::TYPE_DESKTOP && !deviceIds.IsEmpty())
        AttachUSBDevices(deviceIds, target, true);
    return true;
}

LRESULT CKSKestrovaConnectDlg::OnUSBReplug(WPARAM, LPARAM deviceId) {
    const std::shared_ptr<CKSUSBDevice> device =
        m_pUSBManager ? m_pUSBManager->FindDevice(static_cast<DWORD>(deviceId)) : nullptr;
    // The message was posted from a job thread, so the device can be unplugged by the time it
    // arrives. Once found, the shared pointer keeps it alive while the box is open.
    if (!device) {
        kes::Log::Err(u"Device requires replug, invalid device pointer");
        return 0;
    }
    WCHAR format[256] = {};
    LoadStringW(nullptr, 90, format, 256);
    const CKSString description = device->GetDescription();
    CKSString text;
    // The description goes in twice, once for each %s of text 90.
    text.Format(format, static_cast<const WCHAR*>(description), static_cast<const WCHAR*>(description));
    KSMessageBox(MainWindow(m_hWnd), text, AppName(), MB_OK | MB_ICONWARNING);
    return 1;
}

bool CKSKestrovaConnectDlg::SelectUSBDevices(const CKSResourceList& resources, std::int32_t mode,
                                             CKSResourceContext* desktop, CKSList<DWORD>& deviceIds) {
    CKSKestrovaConnect* app = App();
    // Reading and setting the flag in one step lets only one caller through. A second caller gets
    // true at once, with its device list and desktop unchanged.
    if (app && app->m_bUsbListOpen.exchange(true)) return true;  // it is open already
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    std::unique_ptr<IKSDeviceListDialog> list =
        dialogs ? dialogs->CreateDeviceListDialog(mode, m_pUSBManager, m_hUSBEventDone, resources, deviceIds, this)
                : nullptr;
    const bool confirmed = list && list->DoModal() == IDOK;
    if (app) app->m_bUsbListOpen = false;
    if (!confirmed) return false;
    // A caller that needs no desktop passes null, as the USB test does. On cancel the desktop is
    // left untouched.
    if (desktop) list->GetSelectedDesktop(*desktop);
    return true;
}

// ---- The USB test mode.

bool CKSKestrovaConnectDlg::RunUSBTest() {
    CKSKestrovaConnect* app = App();
    if (!m_pUSBManager) {
        kes::Log::Err(u"Unable to get instance of USB manager object");
        return false;
    }
    if (!m_pUSBManager->IsInitialized()) {
        kes::Log::Wrn(u"USB is not initialized by policy, aborting USB test");
        return false;
    }
    CKSResourceContext dummy;
    dummy.m_displayName = u"My Remote Desktop";
    dummy.m_sessionId = kTestSession;
    dummy.m_resourceInfo.m_resourceId = kTestResource;
    dummy.m_connectionInfo.m_hostAddress = app ? app->m_commandLine.m_params.m_usbAddress : u"";
    dummy.m_connectionInfo.m_hostAgentPort = 8080;
    dummy.m_hostAgentPort = 8080;
    dummy.m_type = CKSResourceContext::TYPE_DESKTOP;
    const HWND main = MainWindow(m_hWnd);
    // Exit is posted, so the test can return to its caller before the application starts to close.
    auto end = [&] {
        kes::Log::Trc(u"Application exit, end USB test");
        PostMessageW(main, WM_COMMAND, kCommandExit, 0);
    };
    // With errors the format needs three numbers, otherwise one, so the flag and the text must fit
    // together. The manager's last error is read here, so call this right after the step that
    // failed.
    auto report = [&](const WCHAR* format, DWORD id, bool withErrors) {
        CKSString text;
        if (withErrors) {
            DWORD extra = 0;
            const DWORD error = m_pUSBManager->GetLastError(&extra);
            text.Format(format, static_cast<int>(id), static_cast<int>(error), static_cast<int>(extra));
        } else {
            text.Format(format, static_cast<int>(id));
        }
        kes::Log::Err(u"{}", text);
        KSMessageBox(main, text, u"USB Test", MB_OK | MB_ICONERROR);
    };
    // Waits in steps until the device reads the state; false after the bound.
    auto await = [&](CKSUSBDevice& device, bool (CKSUSBDevice::*state)() const) {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            // The order matters: refresh, look, and only then check the clock. A device that is
            // ready at once costs no wait, and one that gets ready during the last sleep is still
            // accepted.
            device.Refresh();
            if ((device.*state)()) return true;
            if (GetTickCount64() - start >= kTestWait) return false;
            Sleep(kTestStep);
        }
    };

    CKSResourceList none;
    CKSList<DWORD> ids;
    if (!SelectUSBDevices(none, IKSDeviceListDialog::MODE_CONNECT, nullptr, ids)) {
        end();
        return true;
    }
    if (ids.IsEmpty()) {
        kes::Log::Err(u"No devices found, please connect a USB device");
        KSMessageBox(main, u"No devices found, please connect a USB device", u"USB Test", MB_OK | MB_ICONERROR);
        EndDialog(IDCANCEL);
        return true;
    }
    // Only the first chosen device is tested, however many were picked.
    const DWORD id = ids.GetHead();
    IKSStatusWindow* status = UsbStatusWindow();
    const std::shared_ptr<CKSUSBDevice> device = m_pUSBManager->FindDevice(id);
    if (status) status->SetStatusText(u"Sharing...");
    kes::Log::Trc(u"Sharing device({})", id);
    {
        StatusShow shown(status);
        // A device that is gone takes the same path as one that fails to share, as the null test
        // comes first.
        if (!device || !device->Share()) {
            shown.Hide();
            report(u"Failed to share device(%d), error(%d), extra error(%d)", id, true);
            end();
            return true;
        }
        if (!await(*device, &CKSUSBDevice::IsReadyToShare)) {
            shown.Hide();
            report(u"Timeout waiting to share device(%d)", id, false);
            // Sharing was already asked for, so it is withdrawn when the wait runs out; otherwise
            // the device could become shared after the test has ended.
            device->Unshare();
            end();
            return true;
        }
    }
    kes::Log::Trc(u"Device({}) shared", id);
    KSMessageBox(main, u"Device shared, click OK to connect", u"USB Test", MB_OK | MB_ICONINFORMATION);
    if (status) status->SetStatusText(u"Connecting...");
    bool redirected = false;
    {
        StatusShow shown(status);
        if (!m_pUSBManager->ConnectDevice(id, KSGetHostPart(dummy.m_connectionInfo.m_hostAddress), 0)) {
            shown.Hide();
            report(u"Failed to connect device(%d), error(%d), extra error(%d)", id, true);
        } else {
            redirected = await(*device, &CKSUSBDevice::IsRedirected);
            shown.Hide();
            if (!redirected) report(u"Timeout waiting to connect device(%d)", id, false);
        }
    }
    if (redirected) {
        // The manager's own connect call sets no tag on this path, and the disconnect below goes
        // by tag because it passes device id 0. Without this line it would have nothing to match.
        device->SetUserData(Tag(kTestSession, kTestResource).m_values);
        KSMessageBox(main, u"Device connected, click OK to unshare the device and exit", u"USB Test",
                     MB_OK | MB_ICONINFORMATION);
        USBDisconnect(0, kTestSession, kTestResource);
    } else {
        // The test leaves nothing shared behind.
        device->Unshare();
    }
    end();
    return true;
}

// ---- Device changes.

BOOL CKSKestrovaConnectDlg::OnDeviceChange(UINT event, DWORD_PTR data) {
    kes::TraceScope trace(u"OnDeviceChange");
    CKSKestrovaConnect* app = App();
    if (event == DBT_DEVNODES_CHANGED) {
        kes::TraceScope nodes(u"DBT_DEVNODES_CHANGED");
        // Either policy, smart cards allowed or required, is reason enough to watch for card
        // readers.
        const bool cards = m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_SC_LOGIN) ||
                           m_generalPolicy.IsSet(CKSGeneralPolicy::REQUIRE_SC_LOGIN);
        if (!m_bSCMonitorFailed && cards && app && app->m_pSCReader) {
            // The monitor is started by the first device change and not at launch. If that start
            // fails, the failed flag stops further attempts; once it runs, it is restarted only
            // when the set of readers has changed.
            if (!m_bSCMonitorStarted) {
                m_bSCMonitorStarted = app->m_pSCReader->StartMonitor();
                m_bSCMonitorFailed = !m_bSCMonitorStarted;
            } else if (app->m_pSCReader->IsReaderCacheChanged()) {
                kes::Log::Dig(u"Reader device cache changed, restarting SC monitor");
                app->m_pSCReader->RestartMonitor();
            } else {
                kes::Log::Dig(u"Reader device cache unchanged");
            }
        }
    }
    if (event == kQueryRemoveFailed) {
        kes::Log::Dig(u"DBT_DEVICEQUERYREMOVEFAILED");
        return TRUE;
    }
    if (!m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_USERID_LOGIN)) return TRUE;
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return TRUE;
    const WORD code = event == DBT_DEVICEARRIVAL ? 1 : 2;
    // Drops a repeat of the last event passed on, before its data is looked at. Arrival, arrival,
    // removal gives the codes 1, 1, 2, and only the first and the last go through.
    if (g_lastReaderEvent.load() == code) return TRUE;
    const WCHAR* name = event == DBT_DEVICEARRIVAL ? u"DBT_DEVICEARRIVAL" : u"DBT_DEVICEREMOVECOMPLETE";
    kes::TraceScope scope(name);
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (!header) {
        kes::Log::Wrn(u"{}, guid(unknown), skipping", name);
        return TRUE;
    }
    // Only a device interface record has the class GUID and the name read below, so the cast that
    // follows depends on this test.
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        kes::Log::Dig(u"{}, devicetype({}), skipping", name, header->dbch_devicetype);
        return TRUE;
    }
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    GUID reader{};
    IKSRFIdeasManager* rfideas = app ? app->m_pRFIdeas : nullptr;
    if (!rfideas || !rfideas->GetHIDGuid(reader))
        kes::Log::Wrn(u"RFIdeas GetHID() returned false, documented to only return true");
    const CKSString deviceGuid = GuidText(device->dbcc_classguid);
    const CKSString readerGuid = GuidText(reader);
    if (deviceGuid != readerGuid) {
        kes::Log::Dig(u"{}, guid({}) does not match RFIdeas guid({}), skipping", name, deviceGuid, readerGuid);
        return TRUE;
    }
    const CKSString deviceName(device->dbcc_name);
    // The class GUID covers a whole kind of device; the vendor and product part of the name picks
    // out the one reader model. Find gives a negative result when the text is missing.
    if (deviceName.Find(kReaderName) < 0) {
        kes::Log::Dig(u"{}, device guid({}), name({}), skipping", name, deviceGuid, deviceName);
        return TRUE;
    }
    kes::Log::Dig(u"{}, device guid({}), RFIdeas guid({}), name({})", name, deviceGuid, readerGuid, deviceName);
    // Stored only after all the filters, so other devices do not disturb the pairing of arrival
    // and removal. It is also stored before the send, which waits for its handler, so a repeat
    // coming in meanwhile is already recognised.
    g_lastReaderEvent = code;
    SendMessageW(MainWindow(m_hWnd), WM_KS_RFID_DEVICE, event, 0);
    return TRUE;
}
