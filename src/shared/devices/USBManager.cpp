/*
 * Drives the USB redirector service and its API for the whole process through one
 * reference-counted manager. Initialize starts the service, sets the port and, outside agent mode,
 * fills the device cache and starts a monitor thread, which refreshes the cache on API
 * notifications and posts a window message when something changed. Share and unshare requests run
 * on detached job threads, each holding a manager reference, and report through a callback. The
 * cache and the table of callback connections are guarded by m_lock, the instance pointer by a
 * separate global lock. Uninitialize undoes the work in order: monitor, shares, connections,
 * events, records, then the API.
 */
#include "shared/devices/USBManager.h"

#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/service/Service.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "shared/devices/IKSUSBCallback.h"
#include "shared/devices/KSUSBShareRequest.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSServiceHandle.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace win;

namespace {

constexpr DWORD kErrorAddressInUse = 10048;            // WSAEADDRINUSE
constexpr DWORD kErrorEnumerationUnderWay = 1460;      // ERROR_TIMEOUT
constexpr DWORD kErrorReinitializationNeeded = 1164;   // ERROR_DEVICE_REINITIALIZATION_NEEDED
constexpr DWORD kErrorServiceAlreadyRunning = 1056;
constexpr DWORD kLimitValue = 254;
constexpr DWORD kLimitCodeAgent = 5;
constexpr DWORD kLimitCodeClient = 3;
constexpr DWORD kExtraDescriptors = 5;
// Counts the repeats after the first attempt: with 5, EnumLocalDevices tries at most 6 times and
// sleeps 350 ms between tries, which adds up to 1750 ms of sleep.
constexpr int kEnumerationRetries = 5;
constexpr DWORD kEnumerationRetryMs = 350;
// How long the monitor lets a burst of device events settle before it reads the devices again and
// posts to the window.
constexpr DWORD kCoalesceMs = 1500;
constexpr DWORD kMonitorStopWaitMs = 5000;
// Taken with the poll count below, a stop is waited for about 60 x 200 ms = 12 seconds.
constexpr DWORD kStopPollMs = 200;
constexpr int kStopPolls = 60;
constexpr ULONGLONG kDeviceWaitMs = 15000;
constexpr DWORD kDeviceRetryMs = 250;
// Checked after a sleep of kShareRetryMs, so the share loop reads the state about 90 times (45000
// / 500) before it gives up.
constexpr ULONGLONG kShareWaitMs = 45000;
constexpr DWORD kShareRetryMs = 500;
constexpr ULONGLONG kConnectWaitMs = 60000;
constexpr DWORD kConnectRetryMs = 200;
// Bounds the whole wait for the agent, connect attempts and pauses together; WaitForAgentReady
// hands each attempt just the part that is left.
constexpr ULONGLONG kAgentWaitMs = 40000;
constexpr DWORD kAgentRetryMs = 1000;
constexpr const WCHAR* kAgentName = u"Kestrova Agent";

// Creation and the last release happen under one lock, so a release to zero never races a new
// reference.
std::mutex g_instanceLock;
// Guarded by g_instanceLock. It is cleared before the object is deleted, so GetInstance cannot
// hand out a manager that is on its way out.
USBManager* g_instance = nullptr;

// A descriptor text up to its first NUL, never past its field.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

CKSString Wide(const std::string& ansi) { return CKSString(Utf8ToUtf16(ansi)); }

const WCHAR* StateName(const CKSUSBDevice& device) { return KSUSBDeviceStateName(device.GetState()); }

// Polls until the service reads stopped; how it ends is not looked at.
void WaitUntilStopped(SC_HANDLE service) {
    // A failed status query counts as "not stopped yet" and is tried again. The caller cannot tell
    // a stop from a wait that ran out after about 12 seconds.
    for (int i = 0; i < kStopPolls; ++i) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED) return;
        Sleep(kStopPollMs);
    }
}

}  // namespace

// ---- lifetime ----

USBManager* USBManager::GetInstance() {
    // Every successful call must be paired with one Release.
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (g_instance) {
        ++g_instance->m_refCount;
        return g_instance;
    }
    // The count is not raised on this path, so the value a new object starts with must already
    // stand for this caller.
    g_instance = new USBManager;
    return g_instance;
}

void USBManager::Release() {
    // The count drops and the global pointer is cleared under the same lock. Otherwise GetInstance
    // could add a reference between the two steps and return an object about to be deleted.
    std::unique_lock<std::mutex> guard(g_instanceLock);
    if (--m_refCount > 0) return;
    if (g_instance == this) g_instance = nullptr;
    guard.unlock();  // the destructor ends jobs and threads; none of them needs the lock to finish
    delete this;
}

// Callers must already hold a reference: this raises the count but cannot bring back a manager
// whose count has reached zero. StartJob uses it to keep the manager alive for a job thread.
void USBManager::AddReference() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    ++m_refCount;
}

// Reads the atomic count without the lock, so the value may be out of date by the time the caller
// looks at it.
LONG USBManager::GetReferenceCount() const { return m_refCount.load(); }

USBManager::USBManager() {
    KSInitializeCriticalSection(&m_lock);
    // The result is kept in m_installed, and Initialize refuses to run without it. When the
    // service is absent the constructor ends early and m_api stays null, which is why the methods
    // below test m_api before use.
    m_installed = KSGetUSBRedirectorVersion(&m_version);
    if (!m_installed) {
        kes::Log::Inf(u"USB redirector service not installed");
        return;
    }
    std::snprintf(m_version.m_text, sizeof m_version.m_text, "%d.%d.%d.%d", m_version.m_major, m_version.m_minor,
                  m_version.m_build, m_version.m_revision);
    kes::Log::Inf(u"USB redirector service installed, version: {}", static_cast<const char*>(m_version.m_text));
    m_api = CKSUSBApi::GetInstance();
    if (!m_api->IsLoaded()) {
        kes::Log::Err(u"Unable to load USB API");
        // The reference is given back at once and the pointer set to null, so a library that did
        // not load looks the same to the other methods as one that was never asked for.
        m_api->Release();
        m_api = nullptr;
    }
}

// Job threads hold their own references, so this cannot run while a job is still working; the last
// Release may itself come from a job thread, which then runs this destructor.
USBManager::~USBManager() {
    if (m_initialized) Uninitialize();
    StopUSBEventMonitor();  // a monitor started without a full initialisation
    // Uninitialize closes these events and sets them to null, so this loop just picks up what is
    // left when initialisation did not complete, and no handle is closed twice.
    for (HANDLE* event : {&m_notificationEvent, &m_stopEvent}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
    if (m_api) m_api->Release();
    m_api = nullptr;
    KSDeleteCriticalSection(&m_lock);
}

// ---- initialisation, port and service ----

bool USBManager::Initialize(WORD port, bool agentMode) {
    // Service, API, port, notification event, limits, cache and monitor are set up in this order.
    // A failure of the service or of urInitApi ends the call; the port result becomes the return
    // value; failures after that are logged without changing it.
    kes::TraceScope scope(u"USBManager::Initialize", true);
    if (m_initialized) {
        kes::Log::Wrn(u"USB manager already initialized");
        return true;
    }
    if (!m_installed) {
        kes::Log::Wrn(u"USB manager not installed");
        return false;
    }
    if (!m_api) {
        kes::Log::Wrn(u"USB API not loaded");
        return false;
    }
    // A false answer can also mean that the service could not be opened or queried. So a start
    // that fails with "already running" is accepted below and initialisation goes on.
    if (!IsServiceRunning()) {
        kes::Log::Trc(u"USB Redirector service is not running, reason {}, starting", win::GetLastError());
        if (!StartService()) {
            const DWORD error = win::GetLastError();
            if (error != kErrorServiceAlreadyRunning) {
                kes::Log::Err(u"Unable to start USB Redirector service, error {}", error);
                return false;
            }
        }
    }
    if (!m_api->urInitApi()) {
        DWORD extra = 0;
        // The error is read before urDeinitApi is called, so that the log shows why the
        // initialisation failed and not the outcome of the cleanup.
        const DWORD error = m_api->urGetLastError(&extra);
        kes::Log::Wrn(u"urInitApi: error {}, extra error {}", error, extra);
        // An exception from the cleanup is logged and swallowed, so the caller still gets a plain
        // false.
        try {
            m_api->urDeinitApi();
        } catch (...) {
            kes::Log::Err(u"USB deinitialization exception");
        }
        return false;
    }
    kes::Log::Dig(u"Initialized USB Redirector service");
    // m_initialized is still false here, so SetPort cannot take its shortcut for an unchanged port
    // and really passes the port to the API. Its result decides whether the manager counts as
    // initialised.
    m_initialized = SetPort(port);

    // A second Initialize after a failed port keeps the event it made the first time.
    if (!m_notificationEvent) m_notificationEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_notificationEvent) {
        kes::Log::Err(u"Unable to create USB notification event, error {}", win::GetLastError());
    } else if (!m_api->urSetNotificationEvent(m_notificationEvent)) {
        DWORD extra = 0;
        const DWORD error = m_api->urGetLastError(&extra);
        kes::Log::Wrn(u"urSetNotificationEvent: error {}, extra error {}", error, extra);
    }
    DWORD limit = kLimitValue;
    // The call code depends on the mode, the limit value does not. A refusal is logged and does
    // not stop the initialisation.
    if (!m_api->urServiceCall(agentMode ? kLimitCodeAgent : kLimitCodeClient, &limit, sizeof limit)) {
        DWORD extra = 0;
        const DWORD error = m_api->urGetLastError(&extra);
        kes::Log::Err(u"Unable to set redirector limits, error {}, extra error {}", error, extra);
    }
    if (!agentMode) {
        // The first fill runs before the monitor starts and with initial set, so devices already
        // present are not marked as changed. If the port could not be set, StartUSBEventMonitor
        // declines, because it tests m_initialized.
        UpdateUSBCache(nullptr, true);
        StartUSBEventMonitor();
    }
    return m_initialized;
}

// m_port changes after the API has accepted the port, so it holds the last port that took effect.
// The two error values are written on failure only, and both are 0 when there is no API.
bool USBManager::SetLocalTcpPort(WORD port, DWORD& error, DWORD& extraError) {
    if (m_api && m_api->urSetLocalTcpPort(port)) {
        m_port = port;
        return true;
    }
    extraError = 0;
    error = m_api ? m_api->urGetLastError(&extraError) : 0;
    return false;
}

bool USBManager::SetPort(WORD port) {
    // The comparison with m_port counts for nothing until the manager is initialised, since no
    // port may have been set yet.
    if (m_initialized && port == m_port) return true;
    kes::TraceScope scope(u"USBManager::SetPort", true);
    DWORD error = 0, extra = 0;
    if (SetLocalTcpPort(port, error, extra)) return true;
    if (error == kErrorAddressInUse) {
        kes::Log::Wrn(u"USB port {} is already in use, restarting Usb Redirector", port);
        // The port is tried a second time only after "address in use" and a successful restart of
        // the service. That second attempt overwrites error and extra, so the message below shows
        // the latest failure.
        if (RestartService() && SetLocalTcpPort(port, error, extra)) return true;
    }
    kes::Log::Err(u"Unable to set USB port to {}, error {}, extra error {}", port, error, extra);
    return false;
}

// Stops the service, waits for it to end, then starts it again. ControlService fails for a service
// that is not running, and the method then returns false without trying a start.
bool USBManager::RestartService() {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    {
        // One handle carries both the stop and the query right, because WaitUntilStopped polls the
        // service through it. The inner block closes it before the service is opened again for the
        // start.
        CKSServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
        if (!service) return false;
        SERVICE_STATUS status{};
        if (!ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) return false;
        WaitUntilStopped(service.Get());
    }
    CKSServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_START));
    return service && StartServiceW(service.Get(), 0, nullptr);
}

// False covers both "in another state" and "could not find out", such as a missing service or
// denied access. Callers must not read it as proof that the service is stopped.
bool USBManager::IsServiceInState(const WCHAR* serviceName, DWORD state) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | GENERIC_READ));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_STATUS));
    if (!service) return false;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.Get(), &status)) return false;
    return status.dwCurrentState == state;
}

bool USBManager::IsServiceRunning() { return IsServiceInState(kServiceName, SERVICE_RUNNING); }

// True means that the service manager accepted the start request; the method does not wait for the
// service to reach the running state.
bool USBManager::StartService() {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_START));
    return service && StartServiceW(service.Get(), 0, nullptr);
}

// Returns true once the stop request is accepted, even if the wait afterwards runs out or the
// service cannot be opened for the query.
bool USBManager::StopService() {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    {
        CKSServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP));
        SERVICE_STATUS status{};
        if (!service || !ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) return false;
    }
    CKSServiceHandle service(OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
    if (service) WaitUntilStopped(service.Get());
    return true;
}

// Asks for the version anew instead of returning m_version, which was read once in the
// constructor.
bool USBManager::GetRedirectorVersion(CKSVersion* version) { return KSGetUSBRedirectorVersion(version); }

// Returns the redirector API's last error, not the system's. Inside this class the plain name
// GetLastError means this method, so code that wants the Windows error must write
// win::GetLastError. Call it straight after the failed API call, before another call can replace
// the value.
DWORD USBManager::GetLastError(DWORD* extraError) {
    DWORD extra = 0;
    const DWORD error = m_api ? m_api->urGetLastError(&extra) : 0;
    if (extraError) *extraError = extra;
    return error;
}

// The monitor thread posts here after a change. A null window or a message number of 0 turns the
// posting off, while the cache is still kept up to date.
void USBManager::SetNotifyWindow(HWND window, UINT message) {
    m_notifyWindow = window;
    m_notifyMessage = message;
}

void USBManager::SetBusyWaitLimit(DWORD milliseconds) { m_busyWaitLimit = milliseconds; }
DWORD USBManager::GetBusyWaitLimit() const { return m_busyWaitLimit; }

// ---- enumerations ----

bool USBManager::EnumLocalDevices(std::unique_ptr<KSUSBDEVICEDESC[]>& devices, DWORD& count) {
    devices.reset();
    count = 0;
    if (!m_api) return false;
    // Each retry starts over with the size query, because the number of devices may have changed
    // while the enumeration was still under way.
    for (int retry = 0;;) {
        DWORD size = 0;
        DWORD extra = 0;
        if (!m_api->urEnumLocalDevices(nullptr, &size)) {
            const DWORD error = m_api->urGetLastError(&extra);
            kes::Log::Err(u"Unable to get USB devices buffer size, error {}, extra error {}", error, extra);
            return false;
        }
        if (size == 0) {
            kes::Log::Dig(u"No local USB devices found");
            return true;
        }
        // Room for five more descriptors than reported; the size passed on stays the reported one.
        const std::size_t slots = size / sizeof(KSUSBDEVICEDESC) + 1 + kExtraDescriptors;
        // For a reported size of 3 descriptors this is 3 + 1 + 5 = 9 slots. The extra 1 also
        // covers a size that is not a whole multiple of a descriptor.
        std::unique_ptr<KSUSBDEVICEDESC[]> buffer(new (std::nothrow) KSUSBDEVICEDESC[slots]);
        if (!buffer) {
            kes::Log::Err(u"EnumLocalDevices: out of memory");
            return false;
        }
        kes::Log::Dig(u"Local device buffer size({}), device count: {}", size, size / sizeof(KSUSBDEVICEDESC));
        if (m_api->urEnumLocalDevices(buffer.get(), &size)) {
            // The size written back by the second call gives the count, so fewer devices than
            // first reported yield a shorter list.
            count = static_cast<DWORD>(size / sizeof(KSUSBDEVICEDESC));
            if (count > slots) count = static_cast<DWORD>(slots);  // never past what we allocated
            devices = std::move(buffer);
            kes::Log::Dig(u"Found {} USB devices", count);
            return true;
        }
        buffer.reset();
        const DWORD error = m_api->urGetLastError(&extra);
        // Just the "still enumerating" error is worth a retry; any other error ends the call at
        // once.
        if (error != kErrorEnumerationUnderWay) {
            kes::Log::Err(u"Unable to enumarate local USB devices, error {}, extra error {}", error, extra);
            return false;
        }
        if (++retry > kEnumerationRetries) {
            kes::Log::Err(u"Timeout waiting for local USB device enumeration, extra error {}", extra);
            return false;
        }
        kes::Log::Wrn(u"Timeout waiting for local USB device enumeration, extra error {}, retry {}", extra, retry);
        Sleep(kEnumerationRetryMs);
    }
}

// Uses the same two-step query as EnumLocalDevices but without retries. Here an empty list returns
// false, so a caller sees no difference between "no clients" and an error; the log tells them
// apart.
bool USBManager::EnumClients(std::unique_ptr<KSUSBPEERDESC[]>& clients, DWORD& count) {
    kes::TraceScope scope(u"USBManager::EnumClients", true);
    clients.reset();
    count = 0;
    if (!m_api) return false;
    DWORD size = 0, extra = 0;
    if (!m_api->urEnumConnectedClients(nullptr, &size)) {
        const DWORD error = m_api->urGetLastError(&extra);
        kes::Log::Err(u"Unable to get USB clients buffer size, error {}, extra error {}", error, extra);
        return false;
    }
    DWORD slots = static_cast<DWORD>(size / sizeof(KSUSBPEERDESC));
    kes::Log::Dig(u"Allocate space for {} USB clients", slots);
    if (slots == 0) {
        kes::Log::Dig(u"No USB clients connected");
        return false;
    }
    std::unique_ptr<KSUSBPEERDESC[]> buffer(new (std::nothrow) KSUSBPEERDESC[slots]);
    if (!buffer) {
        kes::Log::Err(u"Unable to allocate client descriptor array, out of memory");
        return false;
    }
    kes::Log::Dig(u"Enumerating {} USB clients", slots);
    // Rounds the size down to whole descriptors, so the API is never told of more room than the
    // array has.
    size = static_cast<DWORD>(slots * sizeof(KSUSBPEERDESC));
    if (!m_api->urEnumConnectedClients(buffer.get(), &size)) {
        const DWORD error = m_api->urGetLastError(&extra);
        kes::Log::Err(u"Unable to retrieve USB client list, error {}, extra error {}", error, extra);
        return false;
    }
    count = static_cast<DWORD>(size / sizeof(KSUSBPEERDESC));
    // Clients may have connected between the two calls, so the reported count is capped at the
    // allocated slots.
    if (count > slots) count = slots;
    clients = std::move(buffer);
    return true;
}

// ---- the device cache ----

bool USBManager::UpdateUSBCache(bool* changed, bool initial) {
    // Merges a fresh enumeration into m_devices: known records are updated, new ones added,
    // missing ones erased. With 7 and 8 cached and 7 and 9 listed, 7 is updated, 9 added and 8
    // erased. changed may be null; it is set to true on a change and never set to false, so the
    // caller must clear it first.
    kes::TraceScope scope(u"USBManager::UpdateUSBCache", true);
    CKSAutoLock lock(&m_lock);
    std::unique_ptr<KSUSBDEVICEDESC[]> list;
    DWORD count = 0;
    // A failed enumeration must leave before the removal step, or the empty list would look as if
    // all devices had been unplugged.
    if (!EnumLocalDevices(list, count)) return false;
    auto markChanged = [changed] {
        if (changed) *changed = true;
    };
    std::vector<DWORD> listed;
    listed.reserve(count);
    int skipped = 0;
    for (DWORD i = 0; i < count; ++i) {
        const KSUSBDEVICEDESC& d = list[i];
        const DWORD id = d.deviceId;  // packed: read by value, never bound to a reference
        listed.push_back(id);
        const auto known = m_devices.find(id);
        if (known != m_devices.end()) {
            CKSUSBDevice& record = *known->second;
            // Records that cannot be redirected stay in the map as well. That way they are
            // recognised on the next pass and not logged as skipped again each time.
            if (!record.IsRedirectable()) continue;
            // The state must be read before SetDescriptor replaces it, because the pair of old and
            // new state decides below whether the share has to be ended.
            const DWORD before = record.GetState();
            record.SetDescriptor(d);
            const DWORD after = record.GetState();
            if (before == after) {
                kes::Log::Dig(u"USB device({}) state: {}", id, KSUSBDeviceStateName(after));
            } else {
                markChanged();
                kes::Log::Dig(u"USB device({}) state change: {} -> {}", id, KSUSBDeviceStateName(before),
                              KSUSBDeviceStateName(after));
            }
            // True only for the step from an active share to unplugged. A record that was already
            // unplugged on the previous pass has equal states and is not unshared again.
            const bool unplugged = after == KSUSBDeviceStateSharedUnplugged &&
                                   (before == KSUSBDeviceStateReadyToShare || before == KSUSBDeviceStateRedirected ||
                                    before == KSUSBDeviceStateConnected);
            if (unplugged) {
                if (before == KSUSBDeviceStateReadyToShare)
                    kes::Log::Dig(u"USB device({}) shared and unplugged, unshare", id);
                else if (before == KSUSBDeviceStateRedirected)
                    kes::Log::Dig(u"USB device({}) busy and unplugged, unshare", id);
                else
                    kes::Log::Dig(u"USB device({}) connected and unplugged, unshare", id);
                if (!record.Unshare()) {
                    DWORD extra = 0;
                    const DWORD error = GetLastError(&extra);
                    kes::Log::Err(u"Unable to unshare USB device({}), instance({}), error {}, internal error {}",
                                  id, Wide(record.GetInstance()), error, extra);
                }
                // The user data goes even when Unshare failed, so a device that comes back is not
                // counted as belonging to the earlier share.
                record.ClearUserData();
            } else if (before == KSUSBDeviceStateRedirected && after == KSUSBDeviceStateReadyToShare) {
                kes::Log::Dig(u"USB device({}) is not redirected and shared, unshare", id);
                if (!record.Unshare()) {
                    DWORD extra = 0;
                    const DWORD error = GetLastError(&extra);
                    kes::Log::Err(u"Unable to unshare device({}), instance({}), error {}, internal error {}",
                                  id, Wide(record.GetInstance()), error, extra);
                }
                record.ClearUserData();
            }
            continue;
        }
        auto record = std::make_shared<CKSUSBDevice>(d);
        // Devices found by the first fill are the starting point, not news; those found later
        // carry the mark until GetDeviceListSnapshot clears it.
        record->SetChanged(!initial);
        const bool redirectable = record->IsRedirectable();
        CKSString line;
        line.Format(u" USB device(%d), instance(%s), state(%s), desc(%s), class(%d), subclass(%d), protocol(%d), "
                    u"vendor(%d), product(%d)",
                    static_cast<int>(id), static_cast<const WCHAR*>(Wide(record->GetInstance())),
                    KSUSBDeviceStateName(d.state), static_cast<const WCHAR*>(record->GetDescription()),
                    static_cast<int>(d.classCode), static_cast<int>(d.subclassCode), static_cast<int>(d.protocolCode),
                    static_cast<int>(d.vendorId), static_cast<int>(d.productId));
        kes::Log::Dig(u"{}{}", redirectable ? u"Added" : u"Skipped", line);
        m_devices[id] = record;
        if (!redirectable) {
            ++skipped;
            continue;
        }
        markChanged();
        // A device can already be redirected when the manager starts. Its record then has no
        // client address yet, so the address is looked up among the connected clients.
        if (initial && d.state == KSUSBDeviceStateRedirected) FindRedirectedClient(*record);
    }
    if (skipped > 0) kes::Log::Dig(u"Skipped {} devices", skipped);
    // Drops records whose id was not in this enumeration. erase returns the next position, so the
    // loop moves on by itself in just the branch that keeps a record. A thread still holding the
    // shared pointer keeps its record alive after the erase.
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        bool present = false;
        for (DWORD id : listed) present = present || id == it->first;
        if (present) {
            ++it;
            continue;
        }
        kes::Log::Dig(u"Removed USB device({}), instance({}), {}", it->first, Wide(it->second->GetInstance()),
                      it->second->GetDescription());
        it = m_devices.erase(it);
        markChanged();
    }
    return true;
}

// Matches the device's client id against the connected clients and stores the IPv4 address found.
// An address written in the client text wins; otherwise the host name is resolved. If neither
// works, the search goes on with the next descriptor of the same id.
void USBManager::FindRedirectedClient(CKSUSBDevice& device) {
    std::unique_ptr<KSUSBPEERDESC[]> clients;
    DWORD count = 0;
    if (!EnumClients(clients, count)) return;
    const DWORD deviceId = device.GetDeviceId();
    for (DWORD i = 0; i < count; ++i) {
        if (clients[i].id != device.GetClientId()) continue;
        const std::string text = FieldText(clients[i].address);
        DWORD address = 0;
        std::string hostName, addressText;
        ParseClientText(text.c_str(), address, hostName, addressText);
        device.SetClientAddress(address);
        if (address != 0) {
            kes::Log::Dig(u"USB device({}) is already connected to {}", deviceId, Wide(text));
            return;
        }
        if (hostName.empty()) continue;
        DWORD resolved = 0, found = 0;
        // INADDR_NONE is the "no address" value, so it is not accepted as a resolved client
        // address.
        if (KSResolveIPv4Addresses(Wide(hostName), &resolved, 1, &found) && found > 0 && resolved != INADDR_NONE) {
            device.SetClientAddress(resolved);
            kes::Log::Dig(u"USB device({}) is already connected to {}, ip({})", deviceId, Wide(text),
                          KSAddressToString(resolved, nullptr, AF_INET));
            return;
        }
    }
}

// Looks in the cache only and does not enumerate, so a newly plugged device is found once
// UpdateUSBCache has added it. The returned shared pointer stays valid if the monitor erases the
// record meanwhile; an unknown id gives an empty pointer.
std::shared_ptr<CKSUSBDevice> USBManager::FindDevice(DWORD deviceId) {
    CKSAutoLock lock(&m_lock);
    const auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return {};
    it->second->Refresh();
    return it->second;
}

// Collects the ids of redirectable devices and returns whether there are any in the list. Ids are
// handed out instead of records, so callers can work without the lock and look each device up
// again.
bool USBManager::GetDeviceListSnapshot(CKSList<DWORD>& ids, bool changedOnly) {
    kes::TraceScope scope(u"USBManager::GetDeviceListSnapshot", true);
    ids.RemoveAll();
    CKSAutoLock lock(&m_lock);
    for (const auto& [id, record] : m_devices) {
        if (!record->IsRedirectable()) continue;
        if (!changedOnly || record->IsChanged()) ids.AddTail(id);
        // Reading clears the mark, and it does so on full snapshots too. After GetDeviceCount or
        // StopSharingDevices a changedOnly call therefore lists just the devices marked since
        // then.
        record->SetChanged(false);
    }
    return ids.GetCount() > 0;
}

// Counts by user data, not by device state: a device is taken as shared when it carries a tag.
// userData narrows the count to equal tags, and is ignored when shared is false.
int USBManager::GetDeviceCount(bool shared, const CKSMap<int, CKSString>* userData) {
    kes::TraceScope scope(shared ? u"USBManager::GetDeviceCount(shared)" : u"USBManager::GetDeviceCount(unshared)",
                          true);
    CKSList<DWORD> ids;
    GetDeviceListSnapshot(ids, false);
    int count = 0;
    for (POSITION position = ids.GetHeadPosition(); position;) {
        const std::shared_ptr<CKSUSBDevice> device = FindDevice(ids.GetNext(position));
        // The monitor may have removed the device since the snapshot was taken.
        if (!device) continue;
        const bool tagged = !device->IsUserDataEqual(nullptr);
        if (!shared)
            count += tagged ? 0 : 1;
        else if (userData)
            count += device->IsUserDataEqual(userData) ? 1 : 0;
        else
            count += tagged ? 1 : 0;
    }
    return count;
}

// Emptying the table after closing makes a second call harmless. Uninitialize relies on this, and
// also on m_lock allowing the same thread to enter it twice.
void USBManager::CloseCallbackConnections() {
    CKSAutoLock lock(&m_lock);
    for (POSITION position = m_callbackConnections.GetStartPosition(); position;) {
        DWORD id = 0;
        bool open = false;
        m_callbackConnections.GetNextAssoc(position, id, open);
        if (id != 0 && open && m_api) m_api->urCloseCallbackConnection(id);
    }
    m_callbackConnections.RemoveAll();
}

// Accepts a host name, a dotted IPv4 address, or a name followed by an address in brackets. The
// address is in network byte order, and 0 means none. Returns true when at least an address or a
// host name was found.
bool USBManager::ParseClientText(const char* text, DWORD& address, std::string& hostName, std::string& addressText) {
    address = 0;
    hostName.clear();
    addressText.clear();
    const std::string whole = text ? text : "";
    auto dotted = [](const std::string& candidate, DWORD& out) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, candidate.c_str(), &parsed) != 1) return false;
        out = parsed.s_addr;
        return true;
    };
    const std::size_t blank = whole.find(' ');
    if (blank != std::string::npos) {
        hostName = whole.substr(0, blank);
        const std::size_t open = whole.find('(', blank + 1);
        if (open != std::string::npos) {
            const std::size_t close = whole.find(')', open + 1);
            // For "pc (a.b.c.d)" the brackets are at 3 and 11, so 11 - 3 - 1 = 7 characters are
            // taken from position 4. Without a closing bracket the rest of the text is used.
            addressText = whole.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
            if (!dotted(addressText, address)) address = 0;
        }
    } else if (dotted(whole, address)) {
        addressText = whole;
    } else {
        hostName = whole;
    }
    return address != 0 || !hostName.empty();
}

// ---- the event monitor ----

void USBManager::CreateStopEvent() {
    if (m_stopEvent) return;
    // The event resets itself, so one SetEvent ends exactly one wait. Code that sees it signalled
    // must act on it at once, because the signal is then gone.
    m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_stopEvent) kes::Log::Err(u"Enable to create USB stop event, error {}", win::GetLastError());
}

bool USBManager::StartUSBEventMonitor() {
    kes::TraceScope scope(u"USBManager::StartUSBEventMonitor", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to StartUSBEventMonitor, USB manager uninitialized");
        return false;
    }
    // The event must exist before the thread does: MonitorUSBEvents copies both handles when it
    // begins and would not notice one created later.
    CreateStopEvent();
    // A monitor already started counts as success, so repeated calls do not create a second
    // thread.
    if (m_monitorThread) return true;
    m_monitorThread = CreateThread(nullptr, 0, &USBManager::_MonitorUSBEvents, this, 0, nullptr);
    if (!m_monitorThread) {
        kes::Log::Wrn(u"Unable to monitor USB events, error {}", win::GetLastError());
        return false;
    }
    return true;
}

// Signals the monitor and waits for it to end. Do not call this while holding m_lock, as the
// monitor may be waiting for that lock in UpdateUSBCache, nor from the monitor thread, which would
// wait for itself.
void USBManager::StopUSBEventMonitor() {
    kes::TraceScope scope(u"USBManager::StopUSBEventMonitor", true);
    if (m_stopEvent) SetEvent(m_stopEvent);
    if (!m_monitorThread) return;
    if (WaitForSingleObject(m_monitorThread, kMonitorStopWaitMs) != WAIT_OBJECT_0) {
        // Threads are never killed: the monitor's every wait includes the stop event, so it
        // ends; what it holds must not go before it does.
        kes::Log::Wrn(u"Terminating USB event thread");
        WaitForSingleObject(m_monitorThread, INFINITE);
    }
    CloseHandle(m_monitorThread);
    // Cleared so that a later StartUSBEventMonitor creates a new thread instead of taking the
    // ended one for a running one.
    m_monitorThread = nullptr;
}

DWORD USBManager::_MonitorUSBEvents(LPVOID parameter) {
    // An exception that left a thread's entry function would end the whole process, so it is
    // caught and logged here.
    try {
        static_cast<USBManager*>(parameter)->MonitorUSBEvents();
    } catch (...) {
        kes::Log::Exp(u"USBManager::_MonitorUSBEvents exited abnormally!");
    }
    return 0;
}

void USBManager::MonitorUSBEvents() {
    kes::TraceScope scope(u"USBManager::MonitorUSBEvents", true);
    // The position in this array matters: index 0 is the notification, index 1 the stop. Both
    // handles must stay open until the thread ends, which is why Uninitialize stops the monitor
    // before it closes them.
    const HANDLE events[] = {m_notificationEvent, m_stopEvent};
    for (;;) {
        // If both events are set, the lower index is returned, so the notification is handled
        // first. The stop signal stays set and is picked up by the pause below or by the next
        // wait.
        const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + 1) break;
        if (result != WAIT_OBJECT_0) {
            // An event missing or closed: waiting again would fail again at once.
            kes::Log::Err(u"Unable to wait for USB events, error {}, ending the USB monitor", win::GetLastError());
            return;
        }
        bool changed = false;
        if (!UpdateUSBCache(&changed, false)) {
            kes::Log::Err(u"Unable to refresh USB device cache");
            // Nothing is posted after a failed refresh; the thread stays alive and tries again on
            // the next notification.
            continue;
        }
        if (!changed) continue;
        // A burst of events gives one notification: pause, then read once more.
        if (WaitForSingleObject(m_stopEvent, kCoalesceMs) == WAIT_OBJECT_0) break;
        // Whatever this second read finds is covered by the one message posted below, so its own
        // change flag is not needed.
        UpdateUSBCache(nullptr, false);
        const HWND window = m_notifyWindow;
        const UINT message = m_notifyMessage;
        if (window && message != 0) PostMessageW(window, message, 0, 0);
    }
    kes::Log::Trc(u"Stopping USB monitor thread");
}

// ---- sharing ----

bool USBManager::ShareDeviceAsync(DWORD deviceId, const CKSString& clientAddress, WORD port,
                                  IKSUSBCallback* callback, const CKSUSBUserData& userData) {
    // Returns as soon as the job thread is created, so true does not mean that the device is
    // shared; the outcome arrives through the callback. The callback is kept as a raw pointer and
    // must stay valid until the job has finished with it.
    kes::TraceScope scope(u"USBManager::ShareDeviceAsync", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to ShareDeviceAsync, USB manager uninitialized");
        return false;
    }
    // The tag is copied entry by entry with its block size and its text.
    std::unique_ptr<KSUSBShareRequest> request(
        new KSUSBShareRequest{this, deviceId, clientAddress, port, callback, userData});
    return StartJob(&USBManager::ShareDeviceThread, std::move(request), true);
}

bool USBManager::UnshareDeviceAsync(DWORD deviceId, IKSUSBCallback* callback) {
    // Uses the same job mechanism as sharing, but fills in just the fields that UnshareDevice
    // reads. The callback may be null here.
    kes::TraceScope scope(u"USBManager::UnshareDeviceAsync", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to UnshareDeviceAsync, USB manager uninitialized");
        return false;
    }
    auto request = std::make_unique<KSUSBShareRequest>();
    request->manager = this;
    request->deviceId = deviceId;
    request->callback = callback;
    return StartJob(&USBManager::UnshareDeviceThread, std::move(request), false);
}

bool USBManager::StartJob(LPTHREAD_START_ROUTINE entry, std::unique_ptr<KSUSBShareRequest> request, bool share) {
    // Taken before the thread exists, because the thread may run and give its reference back
    // before CreateThread returns to this code.
    AddReference();  // the job's own, given back when its thread ends
    const HANDLE thread = CreateThread(nullptr, 0, entry, request.get(), 0, nullptr);
    if (!thread) {
        const DWORD error = win::GetLastError();
        if (share)
            kes::Log::Wrn(u"Unable to start USB share, error {}", error);
        else
            kes::Log::Wrn(u"Unable to start USB unshare, error {}", error);
        // No thread will give the job's reference back, so it is returned here; the request is
        // freed when the unique_ptr goes out of scope.
        Release();
        return false;
    }
    // The thread may already have deleted the request by now, so the pointer is given up here
    // without looking at what it points to.
    request.release();  // the thread owns it now
    CloseHandle(thread);  // detached: nobody joins a job
    return true;
}

// A job thread's frame: the request is freed and the job's manager reference given back however
// the job ends.
template <typename Job>
DWORD USBManager::RunJob(LPVOID parameter, Job job, const WCHAR* abnormal) {
    std::unique_ptr<KSUSBShareRequest> request(static_cast<KSUSBShareRequest*>(parameter));
    if (!request || !request->manager) return 1;
    // Copied out because the request is freed before the manager is released.
    USBManager* manager = request->manager;
    DWORD code = 1;
    try {
        job(*manager, *request);
    } catch (...) {
        kes::Log::Exp(abnormal);
        // The thread's exit code is 0 after an exception and 1 otherwise, whatever the job itself
        // returned.
        code = 0;
    }
    request.reset();
    // This may be the last reference and delete the manager, so nothing after it may touch the
    // manager.
    manager->Release();
    return code;
}

DWORD USBManager::ShareDeviceThread(LPVOID parameter) {
    return RunJob(
        parameter, [](USBManager& manager, KSUSBShareRequest& request) { manager.ShareDevice(request); },
        u"USBManager::ShareDevice exited abnormally!");
}

DWORD USBManager::UnshareDeviceThread(LPVOID parameter) {
    return RunJob(
        parameter,
        [](USBManager& manager, KSUSBShareRequest& request) {
            manager.UnshareDevice(request.deviceId, request.callback);
        },
        u"USBManager::UnshareDevice exited abnormally!");
}

// Takes a device from "found" to "shared and handed to the callback". It reports 0 while work is
// under way, 1 once the device is shared, and 3 when the attempt is over, whether it succeeded or
// not. Without a callback nothing is attempted.
bool USBManager::ShareDevice(KSUSBShareRequest& request) {
    kes::TraceScope scope(u"USBManager::ShareDevice", true);
    IKSUSBCallback* callback = request.callback;
    const DWORD id = request.deviceId;
    if (!callback) {
        kes::Log::Err(u"Missing USB share callback");
        return false;
    }
    auto report = [callback](DWORD code) { callback->OnShareProgress(code, 0); };

    std::shared_ptr<CKSUSBDevice> device = FindDevice(id);
    if (!device) {
        kes::Log::Dig(u"Device({}) unavailable, waiting 15 sec", id);
        const ULONGLONG start = GetTickCount64();
        // The first lookup comes without a pause; after that it looks again every 250 ms until 15
        // seconds have passed. The device can turn up here when the monitor thread adds it to the
        // cache.
        for (bool first = true; !device; first = false) {
            if (!first) {
                if (GetTickCount64() - start >= kDeviceWaitMs) break;
                Sleep(kDeviceRetryMs);
            }
            device = FindDevice(id);
        }
        if (!device) {
            kes::Log::Wrn(u"Device({}) no longer available", id);
            report(3);
            return false;
        }
    }
    device->Refresh();
    if (device->IsSharedUnplugged()) {
        kes::Log::Err(u"USB device({}) shared and unplugged, unsharing", id);
        // UnshareDevice sends the closing report 3 itself, so it is not repeated here.
        UnshareDevice(id, callback);
        return false;
    }
    if (device->IsSharing()) {
        kes::Log::Wrn(u"USB device({}) is already being shared", id);
        report(3);
        return false;
    }
    // An empty address means there is no agent to wait for. Otherwise the device is left unshared
    // until the agent's port answers.
    if (!request.clientAddress.IsEmpty()) {
        report(0);
        if (!WaitForAgentReady(request.clientAddress, request.port)) {
            report(3);
            return false;
        }
    }
    // The wait for the agent can take up to about 40 seconds, so the state is read again before
    // deciding whether the device is busy.
    device->Refresh();
    if (device->IsRedirected()) {
        kes::Log::Trc(u"USB device({}) is busy, disconnecting", id);
        if (!device->Disconnect()) {
            kes::Log::Err(u"Unable to disconnect device({})", id);
            report(3);
            return false;
        }
        if (device->IsReadyToShare()) {
            kes::Log::Trc(u"USB device({}) is disconnected and shared", id);
            report(3);
            return true;
        }
        kes::Log::Dig(u"USB device({}), disconnected and unshared", id);
    }
    report(0);
    kes::Log::Trc(u"Share USB device({}), '{}', instance({})", id, device->GetDescription(),
                  Wide(device->GetInstance()));
    // A device that is already ready needs no new Share call and goes straight to the loop below,
    // which hands it to the callback.
    if (device->IsReadyToShare()) {
        kes::Log::Trc(u"USB device({}) is already shared", id);
    } else if (device->Share()) {
        kes::Log::Trc(u"Sharing USB device({})", id);
    } else {
        DWORD extra = 0;
        const DWORD error = GetLastError(&extra);
        if (error == kErrorReinitializationNeeded) {
            kes::Log::Wrn(u"Device({}) requires reinitialization, internal error({})", id, extra);
            report(3);
            // This failure gets a second report, code 4 with the device id, after the closing 3. A
            // callback must therefore be able to take a report after 3.
            callback->OnShareProgress(4, id);
        } else {
            kes::Log::Err(u"Unable to share USB device({}), class({}), subclass({}), vendor({}), product({}), error {}, "
                          u"internal error {}",
                          id, static_cast<int>(device->GetClass()), static_cast<int>(device->GetSubclass()),
                          device->GetVendorId(), device->GetProductId(), error, extra);
            report(3);
        }
        return false;
    }

    bool outcome = false;
    // Share only begins the change, so the state is polled until it settles. The time is checked
    // after the sleep, which means that the state is read at least once.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        device->Refresh();
        const KSUSBDeviceState state = device->GetState();
        if (state == KSUSBDeviceStateNoDriver) {
            kes::Log::Wrn(u"USB device({}) is connected to this computer, but driver not installed", id);
            break;
        }
        if (state == KSUSBDeviceStateConnected) {
            kes::Log::Trc(u"USB device({}) already connected", id);
            outcome = true;
            break;
        }
        if (state == KSUSBDeviceStateRedirected) {
            kes::Log::Wrn(u"USB device({}) may alreay be connected", id);
            outcome = true;
            break;
        }
        if (state == KSUSBDeviceStateReadyToShare) {
            kes::Log::Trc(u"USB device({}) shared", id);
            report(1);
            // The callback has the last word: if it returns false, the device is unshared below
            // although sharing itself worked.
            outcome = callback->OnDeviceShared(*device, request.userData);
            break;
        }
        if (state == KSUSBDeviceStateSharedUnplugged) {
            kes::Log::Wrn(u"Unable to share USB device({}), not plugged in", id);
            break;
        }
        kes::Log::Dig(u"Waiting to share USB device({}), state({})", id, KSUSBDeviceStateName(state));
        Sleep(kShareRetryMs);
        if (GetTickCount64() - start > kShareWaitMs) {
            kes::Log::Err(u"Timeout waiting to share device({})", id);
            break;
        }
    }
    // Any failed ending, be it a missing driver, an unplugged device, a timeout or a refusal by
    // the callback, takes the share back, so the device does not stay shared without a user.
    if (!outcome && !device->Unshare()) {
        DWORD extra = 0;
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"Unable to unshare the device({}) aftewr sharing, error {}, internal error {}", id, error, extra);
    }
    report(3);
    return outcome;
}

// Ends the share and clears the tag. An unknown device or a failed Unshare is not passed on: the
// result is true and the callback gets 3 in those cases too, so it can use 3 as the end of the
// job.
bool USBManager::UnshareDevice(DWORD deviceId, IKSUSBCallback* callback) {
    kes::TraceScope scope(u"USBManager::UnshareDevice", true);
    if (const std::shared_ptr<CKSUSBDevice> device = FindDevice(deviceId)) {
        if (device->IsShared()) {
            if (!device->Unshare()) {
                DWORD extra = 0;
                const DWORD error = GetLastError(&extra);
                kes::Log::Err(u"Unable to unshare device({}), instance({}), {}, error {}, internal error {}", deviceId,
                              Wide(device->GetInstance()), device->GetDescription(), error, extra);
            }
        } else if (device->IsUnsharing()) {
            kes::Log::Trc(u"Not unsharing device({}), already unsharing", deviceId);
        }
        device->ClearUserData();
    }
    if (callback) callback->OnShareProgress(3, 0);
    return true;
}

void USBManager::UnshareDeviceByUserData(CKSUSBUserData* userData) {
    kes::TraceScope scope(u"USBManager::UnshareDeviceByUserData", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to UnshareDeviceByUserData, USB manager uninitialized");
        return;
    }
    // The joined text of the given tag, computed on a copy: the caller's tag stays as it is.
    CKSString given;
    if (userData) {
        CKSUSBUserData copy;
        copy.m_values = userData->m_values;
        given = copy.ToString();
    }
    // A null tag is passed on as null, which matches the devices that carry no user data.
    const CKSMap<int, CKSString>* wanted = userData ? &userData->m_values : nullptr;
    bool matched = false;
    // Held for the whole loop, so that the monitor cannot add or erase records while the map is
    // being walked.
    CKSAutoLock lock(&m_lock);
    for (const auto& [id, device] : m_devices) {
        if (!device->IsUserDataEqual(wanted)) continue;
        matched = true;
        device->Refresh();
        if (device->IsShared()) {
            if (device->Unshare()) {
                kes::Log::Trc(u"Unshared device({}), {}", id, device->GetDescription());
            } else {
                DWORD extra = 0;
                const DWORD error = GetLastError(&extra);
                kes::Log::Err(u"Unable to unshare device({}), state({}), {}, error {}, extra error {}", id,
                              StateName(*device), device->GetDescription(), error, extra);
            }
        } else {
            kes::Log::Dig(u"Unable to unshare device({}), {}, state({}), user data({})", id, device->GetDescription(),
                          StateName(*device), given);
        }
        // Cleared whether or not the unshare worked, so a second call with the same tag no longer
        // finds this device.
        device->ClearUserData();
    }
    if (!matched) kes::Log::Dig(u"No device found with user data({})", given);
}

// Goes through a snapshot of ids and looks each one up again, so devices that vanish meanwhile are
// passed over. Failures are logged and do not stop the loop; the result is true in any case.
bool USBManager::StopSharingDevices() {
    kes::TraceScope scope(u"USBManager::StopSharingDevices", true);
    CKSList<DWORD> ids;
    GetDeviceListSnapshot(ids, false);
    kes::Log::Trc(u"Unshare {} USB devices", ids.GetCount());
    for (POSITION position = ids.GetHeadPosition(); position;) {
        const DWORD id = ids.GetNext(position);
        const std::shared_ptr<CKSUSBDevice> device = FindDevice(id);
        if (!device) continue;
        const KSUSBDeviceState state = device->GetState();
        // A share still being set up and one whose device is unplugged count as well, not just the
        // ready and connected states, so that neither is left behind.
        const bool shared = state == KSUSBDeviceStateRedirected || state == KSUSBDeviceStateConnected ||
                            state == KSUSBDeviceStateReadyToShare || state == KSUSBDeviceStateSharedUnplugged ||
                            state == KSUSBDeviceStateSharing;
        if (!shared) {
            kes::Log::Dig(u"USB device({}) state({}), no need to unshare", id, KSUSBDeviceStateName(state));
        } else if (device->Unshare()) {
            kes::Log::Trc(u"Successfully unshared device({}), {}", id, device->GetDescription());
        } else {
            DWORD extra = 0;
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to unshare USB device({}), instance({}), state({}), {}, error {}, extra error {}", id,
                          Wide(device->GetInstance()), KSUSBDeviceStateName(state), device->GetDescription(), error,
                          extra);
        }
    }
    return true;
}

// Lists redirectable devices that are neither shared nor about to be, after refreshing each state.
// Without initialisation the caller's list is left untouched, not emptied.
void USBManager::GetUnsharedDevices(CKSList<DWORD>& ids) {
    kes::TraceScope scope(u"USBManager::GetUnsharedDevices", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to GetUnsharedDevices, USB manager uninitialized");
        return;
    }
    CKSAutoLock lock(&m_lock);
    ids.RemoveAll();
    for (const auto& [id, device] : m_devices) {
        if (!device->IsRedirectable()) continue;
        device->Refresh();
        if (device->IsShared() || device->IsSharing()) continue;
        ids.AddTail(id);
        kes::Log::Dig(u"Unshared USB Device({}), instance({}), state({}), {}", id, Wide(device->GetInstance()),
                      StateName(*device), device->GetDescription());
    }
}

bool USBManager::ConnectDevice(DWORD deviceId, const WCHAR* clientAddress, WORD port) {
    kes::TraceScope scope(u"USBManager::ConnectDevice", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to connect device, USB manager uninitialized");
        return false;
    }
    DWORD connection = 0;
    if (!CreateCallbackConnection(clientAddress, port, connection)) return false;
    {
        CKSAutoLock lock(&m_lock);
        // Recorded before the device is connected, so CloseCallbackConnections will close this
        // connection even if the next step fails.
        m_callbackConnections[connection] = true;
    }
    kes::Log::Dig(u"Redirecting USB device({}) to client({})", deviceId, connection);
    if (m_api && m_api->urConnectDeviceToClient(deviceId, connection)) {
        kes::Log::Trc(u"Redirected USB device({})", deviceId);
        return true;
    }
    DWORD extra = 0;
    const DWORD error = GetLastError(&extra);
    kes::Log::Err(u"Unable to connect USB device({}), error {}, extra error {}", deviceId, error, extra);
    return false;
}

// Opens a connection to the client and waits until it is up. On success the caller gets the id and
// has to record it for closing; on failure the id is 0 and there is nothing left to close.
bool USBManager::CreateCallbackConnection(const WCHAR* address, WORD port, DWORD& connectionId) {
    kes::TraceScope scope(u"USBManager::CreateCallbackConnection", true);
    CKSAutoLock lock(&m_lock);
    connectionId = 0;
    if (port == 0) port = kDefaultPort;
    // The log lines of this method print this form in place of the address as given.
    const std::u16string shown = kes::Log::Obfuscate(address ? address : u"");
    kes::Log::Dig(u"Connecting to USB client({}:{})", shown, port);
    if (!m_api) return false;
    const std::string ansi = Utf16ToUtf8(address ? address : u"");
    DWORD extra = 0;
    if (!m_api->urCreateCallbackConnection(ansi.c_str(), port, 0, &connectionId)) {
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"Unable to create USB client connection({}:{}), error {}, extra error {}", shown, port, error,
                      extra);
        connectionId = 0;
        return false;
    }
    kes::Log::Dig(u"Wait for connection to USB client({}:{})", shown, port);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        KSUSBPEERDESC descriptor{};
        if (!m_api->urGetServerDescriptor(connectionId, &descriptor)) {
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to retrieve USB client descriptor, error {}, extra error {}", error, extra);
            break;
        }
        // 0 is taken as "connected"; any other state means waiting another 200 ms, for about 60
        // seconds in all.
        if (descriptor.connectionState == 0) {
            kes::Log::Dig(u"Connected to USB client({}:{})", shown, port);
            return true;
        }
        Sleep(kConnectRetryMs);
        if (GetTickCount64() - start >= kConnectWaitMs) {
            kes::Log::Err(u"Timeout waiting to connect to USB client");
            break;
        }
    }
    // Reached after a descriptor error or a timeout. The connection was created but never got into
    // the table, so it has to be closed here.
    m_api->urCloseCallbackConnection(connectionId);
    connectionId = 0;
    return false;
}

// Tries to open the agent's TCP port until it answers or about 40 seconds are over. An empty
// address counts as ready.
bool USBManager::WaitForAgentReady(const CKSString& address, WORD port) {
    kes::TraceScope scope(u"USBManager::WaitForAgentReady", true);
    if (address.IsEmpty()) {
        kes::Log::Dig(u"{} address unspecified, not checking", kAgentName);
        return true;
    }
    kes::Log::Dig(u"Wait for connection with {}({}:{})", kAgentName, kes::Log::Obfuscate(address), port);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Each connect may take only the time that is left, so an address that never answers
        // cannot hold the wait past its limit.
        const ULONGLONG spent = GetTickCount64() - start;
        const ULONGLONG left = spent < kAgentWaitMs ? kAgentWaitMs - spent : 0;
        // Rounds up to whole seconds: 1500 ms left gives 2499 / 1000 = 2. With nothing left the
        // result is 0, which the call below raises to 1.
        const int seconds = static_cast<int>((left + 999) / 1000);
        int socketError = 0;
        if (KSCheckTcpPortW(address, port, seconds > 0 ? seconds : 1, &socketError)) {
            kes::Log::Dig(u"{} responds", kAgentName);
            return true;
        }
        kes::Log::Dig(u"Waiting for {}, reason {}", kAgentName, socketError);
        Sleep(kAgentRetryMs);
        if (GetTickCount64() - start > kAgentWaitMs) {
            kes::Log::Err(u"Timeout waiting for {}", kAgentName);
            return false;
        }
    }
}

// ---- ending ----

bool USBManager::Uninitialize() {
    kes::TraceScope scope(u"USBManager::Uninitialize", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"USB manager already uninitialized");
        return false;
    }
    // The monitor goes first, before m_lock is taken below, since it needs that lock to finish.
    // Unsharing and closing connections come next, because both need the API that is shut down at
    // the end.
    StopUSBEventMonitor();
    StopSharingDevices();
    CloseCallbackConnections();
    for (HANDLE* event : {&m_notificationEvent, &m_stopEvent}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
    CKSAutoLock lock(&m_lock);
    m_devices.clear();
    // Called again under the lock to catch a connection that another thread recorded after the
    // first call; those closed earlier are no longer in the table.
    CloseCallbackConnections();
    if (m_api && !m_api->urDeinitApi()) {
        DWORD extra = 0;
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"urDeinitApi: error {}, extra error {}", error, extra);
    }
    // Set even when urDeinitApi failed, so the destructor does not repeat the shutdown and a new
    // Initialize is possible.
    m_initialized = false;
    return true;
}
