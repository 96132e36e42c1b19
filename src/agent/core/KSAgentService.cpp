/*
 * Runs the agent as a Windows service: it builds the settings, the log and the agent, answers the
 * service control manager and takes the agent down again in a fixed order. After Init, Start hands
 * the process to the control dispatcher, which calls back into ServiceMain, and that stays in
 * Run's message loop until a WM_QUIT arrives. Controls come in through Handler, which changes the
 * log, the ports or the brokers in place, or tells the brokers of a stop and posts the WM_QUIT.
 * The status record and its handle are shared under m_statusLock, the agent pointer under
 * m_agentLock.
 */
#include "agent/core/KSAgentService.h"

#include "agent/core/KSAgent.h"
#include "agent/core/RegisteredBrokerList.h"
#include "platform/com/Com.h"
#include "platform/process/Process.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Exception.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/Display.h"
#include "platform/sysinfo/Domain.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSBrokerEvent.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/foundation/KSNamedCriticalSectionFactory.h"
#include "shared/foundation/KSServiceHandle.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <cstdlib>
#include <new>

using namespace win;

namespace {

// The program's message table: the event-log messages of source "KestrovaAgent".
const MessageResource kMsgInformation(0x60000001, u"%1");
const MessageResource kMsgWarning(0xA0000002, u"%1");
const MessageResource kMsgError(0xE0000003, u"%1");
// %1 and %2 are filled from the insertion strings passed with an event, in their order, so a
// caller must supply as many strings as the text uses.
const MessageResource kMsgStarting(0x60000004, u"Starting %1 Service.");
const MessageResource kMsgStopped(0x60000005, u"%1 Service Stopped.");
const MessageResource kMsgStartFailed(0xE0000006, u"The %1 service failed to start for the following reason: %2.");
const MessageResource kMsgStarted(0x60000007, u"The %1 Service Started.");
const MessageResource kMsgLogOpenFailed(0xE0000008, u"Failed to open log file(%1), error %2.");

// Has to stay equal to the id of kMsgStarted, as kEventLogOpenFailed has to match
// kMsgLogOpenFailed: the event carries just the number, and the viewer finds the text by it.
constexpr DWORD kEventStarted = 0x60000007;
constexpr DWORD kEventLogOpenFailed = 0xE0000008;
constexpr DWORD kEventTypesSupported = 7;  // error, warning, information
constexpr DWORD kEventLogMask = 142;       // 0x8E
constexpr const WCHAR* kServiceName = u"KestrovaAgent";
constexpr const WCHAR* kLogMutex = u"KSALogMutex";
constexpr DWORD kConfigChangedFlag = 0x20;
// Added to the level that ChangeTraceLevel hands to the log. Old and new levels are compared
// without it, so it never counts as a change.
constexpr DWORD kTraceLevelAlways = 0x8000;
// Class-object registration: CLSCTX_REMOTE_SERVER and REGCLS_MULTIPLEUSE.
constexpr DWORD kClassContextRemoteServer = 0x10;
constexpr DWORD kClassMultipleUse = 1;
// What a C++ exception reads as to the structured-exception machinery.
constexpr DWORD kCppExceptionCode = 0xE06D7363;

// Lets the static callbacks find the object when no context pointer reaches them. The constructor
// sets it and the destructor clears it.
std::atomic<CKSAgentService*> g_service{nullptr};

// Gives null for a state it doesn't know, and the caller then logs the number instead.
const WCHAR* StateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return u"STOPPED";
    case SERVICE_START_PENDING: return u"START_PENDING";
    case SERVICE_STOP_PENDING: return u"STOP_PENDING";
    case SERVICE_RUNNING: return u"RUNNING";
    case SERVICE_CONTINUE_PENDING: return u"CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return u"PAUSE_PENDING";
    default: return nullptr;
    }
}

// A processor fault on a guarded entry, with its code, so that the stop can carry it.
struct ServiceFault {
    unsigned int code;
};

// Runs on the faulting thread and turns the fault into a C++ exception, so that the catch blocks
// of Guarded can see it.
void TranslateServiceFault(unsigned int code, EXCEPTION_POINTERS*) { throw ServiceFault{code}; }

// The guard of the entries the service control manager calls: an exception that escapes is a
// crash. It is logged, the service reads stopped with ERROR_SERVICE_SPECIFIC_ERROR and the
// exception's code, and the process ends with 1 so that recovery can restart it.
template <class Body>
void Guarded(CKSAgentService* service, const WCHAR* line, Body&& body) noexcept {
    // The translator belongs to the calling thread, so each guarded entry installs it anew and
    // puts the previous one back on a normal return. The failing path doesn't restore it, as the
    // process ends there.
    const _se_translator_function previous = _set_se_translator(TranslateServiceFault);
    DWORD code = 0;
    try {
        body();
        _set_se_translator(previous);
        return;
    } catch (const ServiceFault& fault) {
        code = fault.code;
    } catch (...) {
        code = kCppExceptionCode;
    }
    kes::Log::Exp(line);
    if (service) service->ReportCrash(code);
    // Ends at once, without destructors or exit handlers, which could hang or fail again on the
    // state the exception left behind.
    std::_Exit(1);
}

// A frequency of 1 takes the day of the week, and other values take the day of the month. With a
// day of week of 3 and a day of month of 15, frequency 1 gives 3 and frequency 2 gives 15.
int BackupDay(CKSServiceConfig& settings) {
    return static_cast<int>(settings.GetLogBackupFrequency() == 1 ? settings.GetLogDayOfWeek()
                                                                   : settings.GetLogDayOfMonth());
}

}  // namespace

// The log's arguments are read from m_settings, so the class must declare the settings before the
// log: members are constructed in declaration order, whatever the order of this list.
CKSAgentService::CKSAgentService()
    : m_settings(),
      m_log(m_settings.m_logFilePath, CKSLog::MaxFileSizeFromMegabytes(m_settings.GetTraceFileSize()),
            m_settings.GetTraceLevel(), m_settings.m_shortName,
            static_cast<int>(m_settings.GetLogNumberOfFilesToKeep()), kLogMutex,
            static_cast<int>(m_settings.GetLogBackupFrequency()), m_settings.GetLogBackupTime(), BackupDay(m_settings),
            kEventLogMask, static_cast<int>(m_settings.GetLogTimeZone())) {
    g_service.store(this);
    m_pFactory = CKSNamedCriticalSectionFactory::GetInstance();
    m_status = SERVICE_STATUS{};
    // The extra character is the terminating null. The name is kept in a writable member because
    // the dispatcher's table takes a non-const pointer.
    std::char_traits<WCHAR>::copy(m_szServiceName, kServiceName, std::char_traits<WCHAR>::length(kServiceName) + 1);

    m_log.SetArchiveType(static_cast<int>(m_settings.GetLogArchiveType()));
    const CKSString messageFile = m_settings.m_installFolder + u"KestrovaAgent.exe";
    // Done before Start, so that the log already has its event source and the id of the
    // open-failure message when it begins.
    m_log.RegisterEventSource(kServiceName, messageFile, kEventLogOpenFailed, kEventTypesSupported);
    m_log.Start(u"Kestrova Agent", u"2024.1.4.0", (m_settings.m_traceLevel & CKSLog::kOverwrite) != 0, kLogMutex);
    m_log.LogSystemInfo();
    m_log.LogNetworkInfo();

    // The call allocates the buffer and the caller frees it with DsRoleFreeMemory, which is needed
    // on success alone. A machine that is no domain controller logs nothing here.
    BYTE* buffer = nullptr;
    const DWORD role = DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer);
    if (role != ERROR_SUCCESS) {
        kes::Log::Wrn(u"Unable to determine if running on domain controller, error {}", role);
    } else {
        const auto* info = reinterpret_cast<const DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
        if (info->MachineRole == DsRole_RolePrimaryDomainController)
            kes::Log::Inf(u"Running on Primary Domain Controller");
        else if (info->MachineRole == DsRole_RoleBackupDomainController)
            kes::Log::Inf(u"Running on Backup Domain Controller");
        DsRoleFreeMemory(buffer);
    }

    kes::Log::Inf(u"Agent UUID({})", m_settings.GetAgentID());
    // Made anew for each construction, so it tells one run of the service from the next, while the
    // agent id comes from the settings.
    KSCreateGuidString(m_instanceId);
    kes::Log::Inf(u"Agent instance UUID({})", m_instanceId);
    if (m_settings.GetAutoDiscover())
        kes::Log::Inf(u"Agent using DNS auto discovery");
    else
        kes::Log::Inf(u"Connection Broker at {}", kes::Log::Obfuscate(m_settings.GetBrokerAddress()));

    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Without COM the security setup and the display report are skipped, but the agent is still
    // built below.
    if (com < 0) {
        kes::Log::Err(u"AgentService CoInitializeEx failed, error {:#010x}", static_cast<std::uint32_t>(com));
    } else {
        // Remembers that the destructor owes a CoUninitialize. S_FALSE, for COM already being on,
        // is a success too and has to be balanced in the same way.
        m_bComInitialized = true;
        // Applies to the whole process and can be set once, before COM first marshals an
        // interface. A failure is logged and the start goes on.
        const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        if (security < 0)
            kes::Log::Err(u"CoInitializeSecurity failed, error {:#010x}", static_cast<std::uint32_t>(security));

        int attached = 0;
        DISPLAY_DEVICEW device{};
        device.cb = sizeof device;
        for (DWORD n = 0; EnumDisplayDevicesW(nullptr, n, &device, 0); ++n) {
            if (device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) {
                ++attached;
                m_log.LogDisplaySettings(device.DeviceName);
            }
            // The structure is cleared and its size set again for each call, since the function
            // checks cb and old text must not carry over to the next device.
            device = DISPLAY_DEVICEW{};
            device.cb = sizeof device;
        }
        kes::Log::Inf(u"Number of attached displays: {}", attached);
        kes::Log::Inf(u"Virtual Display width({}), height({})", GetSystemMetrics(SM_CXVIRTUALSCREEN),
                      GetSystemMetrics(SM_CYVIRTUALSCREEN));
    }

    try {
        m_pAgent = std::make_unique<CKSAgent>(*this);
        kes::Log::Inf(u"Log timing is in {}", CKSLog::GetTimeZoneText(static_cast<int>(m_settings.m_logTimeZone)));
        // Only a lack of memory is caught: m_pAgent then stays empty, which the users of the
        // pointer test for. Other exceptions leave the constructor.
        kes::Log::Trc(u"Completed CKSAgentService construction");
    } catch (const std::bad_alloc&) {
        kes::Log::Err(u"Allocation for Agent: Out of memory");
    }
}

// The agent was given a reference to this object, so it goes first, while the log, the settings
// and COM are still up. After a normal Run the pointer is already empty and the reset does
// nothing.
CKSAgentService::~CKSAgentService() {
    kes::Log::Trc(u"Service shutting down");
    {
        std::lock_guard<std::recursive_mutex> hold(m_agentLock);
        m_pAgent.reset();
    }
    m_log.Close();
    if (m_bComInitialized) CoUninitialize();
    if (m_pFactory) m_pFactory->Release();
    if (m_pInstanceMutex) {
        if (m_pInstanceMutex->mutex) CloseHandle(m_pInstanceMutex->mutex);
        m_pInstanceMutex.reset();
    }
    // The exchange needs a variable it can write to. The global is cleared only if it still points
    // to this object, so a later instance would keep its place.
    CKSAgentService* self = this;
    g_service.compare_exchange_strong(self, nullptr);
}

CKSAgentService* CKSAgentService::GetInstance() { return g_service.load(); }

// Prepares the status record that later reports are sent from. Nothing is reported yet, as there
// is no status handle before ServiceMain.
bool CKSAgentService::Init(KSObjectMapEntry* objectMap, HINSTANCE instance) {
    CKSModule::Init(objectMap, instance);
    m_hInstance = instance;
    std::lock_guard<std::mutex> hold(m_statusLock);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = kControlsAccepted;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = kWaitHint;
    return true;
}

void CKSAgentService::Start() {
    kes::TraceScope scope(u"AgentService::Start");
    // In debug mode the loop runs on the calling thread without the control manager. No status
    // handle exists then, so SetServiceStatus returns early throughout Run.
    if (m_bDebug) {
        Run();
        return;
    }
    // The null entry ends the table. The dispatcher call keeps this thread until the service has
    // stopped, and it fails at once if the process wasn't started by the control manager.
    SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, _ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        {
            std::lock_guard<std::mutex> hold(m_statusLock);
            // There is no handle to report with at this point, so the failure is kept in the
            // record, where GetStatus can read it.
            m_status.dwWin32ExitCode = kServiceSpecificError;
            m_status.dwServiceSpecificExitCode = 1;
        }
        kes::Log::Err(u"StartServiceCtrlDispatcher: failed to connect to Service Control Manager, error {}", error);
    }
}

void CKSAgentService::_ServiceMain(DWORD argc, LPWSTR* argv) {
    CKSAgentService* service = GetInstance();
    if (!service) return;
    Guarded(service, u"_Module::ServiceMain exited abnormally!", [&] { service->ServiceMain(argc, argv); });
}

void CKSAgentService::ServiceMain(DWORD, LPWSTR*) {
    kes::TraceScope scope(u"ServiceMain");
    // The handler must be registered before any status is sent, because the registration yields
    // the handle for it. Passing this as the context is what leads _Handler back to the object.
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(m_szServiceName, _Handler, this);
    if (!handle) {
        kes::Log::Err(u"Failed to register Kestrova Agent handler, error {}", GetLastError());
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_hServiceStatus = handle;
    }
    SetServiceStatus(SERVICE_START_PENDING, false);
    Run();
    // Must stay the last report: once the control manager reads STOPPED, the dispatcher call in
    // Start can return and the process can end.
    SetServiceStatus(SERVICE_STOPPED, false);
}

// Keeps the not-implemented result unless Handler returns one of its own. A fault doesn't come
// back here, as Guarded ends the process.
DWORD CKSAgentService::_Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    auto* service = static_cast<CKSAgentService*>(context);
    if (!service) service = GetInstance();
    if (!service) return ERROR_CALL_NOT_IMPLEMENTED;
    DWORD result = ERROR_CALL_NOT_IMPLEMENTED;
    Guarded(service, u"CKSAgentService::Handler exited abnormally!",
            [&] { result = service->Handler(control, eventType, eventData); });
    return result;
}

// Puts the exception's code into the service-specific field, which is valid only along with the
// exit code set beside it. An access violation thus reads as 0xC0000005, a C++ exception as
// 0xE06D7363.
void CKSAgentService::ReportCrash(DWORD code) {
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    {
        // The fault may have come while this thread reported a status: the report goes out
        // without the lock then, as the process ends anyway.
        std::unique_lock<std::mutex> hold(m_statusLock, std::try_to_lock);
        m_status.dwCurrentState = SERVICE_STOPPED;
        m_status.dwWin32ExitCode = kServiceSpecificError;
        m_status.dwServiceSpecificExitCode = code;
        m_status.dwCheckPoint = 0;
        handle = m_hServiceStatus;
        status = m_status;
    }
    // The qualifier picks the system function over the member of the same name. A copy is sent, so
    // the call needs no lock.
    if (handle) win::SetServiceStatus(handle, &status);
}

SERVICE_STATUS CKSAgentService::GetStatus() {
    std::lock_guard<std::mutex> hold(m_statusLock);
    return m_status;
}

// The lock covers just the reading of the pointer, and ownership stays here. A thread other than
// the service's must hold m_agentLock for as long as it uses the agent, as Handler does, or Run
// may delete it meanwhile.
CKSAgent* CKSAgentService::GetAgent() {
    std::lock_guard<std::recursive_mutex> hold(m_agentLock);
    return m_pAgent.get();
}

// Each pending report raises the checkpoint, which tells the control manager that work goes on
// within the wait hint; a settled state sets it to 0. With no other reports in between, a start
// sends 0 from ServiceMain, then 1 and 2 from Run, and 0 again with RUNNING.
void CKSAgentService::SetServiceStatus(DWORD state, bool pending) {
    std::lock_guard<std::mutex> hold(m_statusLock);
    if (!m_hServiceStatus) return;
    if (pending)
        ++m_status.dwCheckPoint;
    else
        m_status.dwCheckPoint = 0;
    // Repeated pending reports carry the same state and would flood the log, so only a change is
    // logged.
    if (state != m_status.dwCurrentState) {
        if (const WCHAR* name = StateName(state))
            kes::Log::Dig(u"New service state: {}", name);
        else
            kes::Log::Dig(u"New service state: {}", state);
    }
    m_status.dwCurrentState = state;
    if (!win::SetServiceStatus(m_hServiceStatus, &m_status))
        kes::Log::Err(u"Unable to set service status to {}, error {}", state, GetLastError());
}

// Takes m_agentLock first and the session lock second. The first is recursive, because Handler
// already holds it when it calls this.
void CKSAgentService::NotifyDesktopConfigChanged() {
    std::lock_guard<std::recursive_mutex> hold(m_agentLock);
    if (!m_pAgent) return;
    // The agent's start makes the settings object under the session lock, maybe while this
    // control runs: it is read under the same lock.
    std::lock_guard<std::mutex> sessions(m_pAgent->m_delayedEventsLock);
    if (!m_pAgent->m_pDesktopSettings || !m_pAgent->m_pDesktopSettings->GetBlock()) return;
    // SetFlags takes the block's mutex with its bounded wait: a session program holding it must
    // not hang the service's handler.
    m_pAgent->m_pDesktopSettings->SetFlags(kConfigChangedFlag);
    // Signalled after the flag is set, so that a program woken by it can find the flag.
    m_pAgent->m_pDesktopSettings->SignalChange();
}

void CKSAgentService::Run() {
    kes::TraceScope scope(u"Service::Run");
    SetServiceStatus(SERVICE_START_PENDING, true);
    // The queue exists before anyone learns the thread id, so that a WM_QUIT posted by a failed
    // start is never lost.
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    m_dwServiceThreadId.store(GetCurrentThreadId());

    // As a service, this runs on the dispatcher's thread, which needs COM of its own beside the
    // constructor's. In debug mode both can be the same thread, and S_FALSE comes back. Either way
    // the success is paired with the CoUninitialize below.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool comOn = com >= 0;
    if (!comOn)
        kes::Log::Err(u"Run CoInitializeEx failed, error {:#010x}", static_cast<std::uint32_t>(com));
    else if (com == S_FALSE)
        kes::Log::Wrn(u"CoInitializeEx already invoked on main thread");
    if (comOn) RegisterClassObjects(CLSCTX_LOCAL_SERVER | kClassContextRemoteServer, kClassMultipleUse);

    SetServiceStatus(SERVICE_START_PENDING, true);
    // RUNNING is reported once this returns, which may be before the agent is initialized. Session
    // changes that arrive until then are queued by Handler.
    if (CKSAgent* agent = GetAgent()) agent->BeginStart();
    kes::Log::Inf(u"Service started");
    SetServiceStatus(SERVICE_RUNNING, false);
    const WCHAR* strings[] = {kServiceName};
    m_log.ReportInfoEvent(kEventStarted, 0, 1, strings);

    for (bool quit = false; !quit;) {
        MsgWaitForMultipleObjects(0, nullptr, TRUE, INFINITE, QS_SENDMESSAGE | QS_TIMER | QS_POSTMESSAGE);
        // The queue must be emptied before the next wait, since the wait wakes for new messages
        // and not for those an earlier peek has already seen.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                break;
            }
            if (msg.message == WM_QUERYENDSESSION) kes::Log::Dig(u"WM_QUERYENDSESSION: system shutdown detected");
            DispatchMessageW(&msg);
        }
    }

    // This pointer stays good through the steps below, because the agent is moved out of m_pAgent
    // further down on this same thread.
    CKSAgent* agent = GetAgent();
    // Waits before Stop, so that pending unregistrations can finish while the agent is still
    // working.
    if (agent) WaitForUnregister(agent);
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    if (agent) agent->Stop();
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    if (comOn) {
        // The class objects are revoked while COM is still on for this thread, and before the
        // agent is uninitialized, so no new client can reach it through them.
        RevokeClassObjects();
        CoUninitialize();
    }
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    if (agent) agent->Uninitialize();
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    std::unique_ptr<CKSAgent> ended;
    {
        std::lock_guard<std::recursive_mutex> hold(m_agentLock);
        // Moving the pointer under the lock waits for a control that is still using the agent, and
        // later controls find null. The deletion then happens outside the lock, so a control that
        // arrives meanwhile isn't held up.
        ended = std::move(m_pAgent);
    }
    ended.reset();
}

// Waits in short steps so that each timeout can raise the checkpoint, which keeps the control
// manager from taking the stop for hung.
void CKSAgentService::WaitForUnregister(CKSAgent* agent) {
    if (agent->m_nPendingUnregister.load() <= 0) return;
    if (!agent->m_hUnregisterEvent) {
        kes::Log::Err(u"Unable to wait for pending unrgister events, missing event handle");
        return;
    }
    kes::Log::Dig(u"Waiting for agent to unregister");
    const ULONGLONG began = GetTickCount64();
    for (;;) {
        const DWORD result = WaitForSingleObject(agent->m_hUnregisterEvent.load(), kUnregisterStepMs);
        if (result == WAIT_OBJECT_0) {
            kes::Log::Dig(u"Agent unregistered");
            return;
        }
        if (result != WAIT_TIMEOUT) {
            kes::Log::Err(u"Unable to wait for agent to unregister, error {}", GetLastError());
            return;
        }
        SetServiceStatus(SERVICE_STOP_PENDING, true);
        // Checked after a full step, so the wait can run over the limit by about one step: with
        // steps of 1000 ms and a limit of 2500 it would end near 3000. The stop then goes on
        // without the unregistration.
        if (GetTickCount64() - began >= kUnregisterWaitMs) return;
    }
}

// Reads m_pAgent without locking, so the caller must hold m_agentLock. The RPC services end before
// the brokers are told, and the WM_QUIT comes last, because it lets Run begin taking the agent
// down.
void CKSAgentService::StopSequence(bool quit) {
    CKSAgent* agent = m_pAgent.get();
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    if (agent) agent->StopXmlRpcServices();
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    // Code 0 leaves the reason to the flags, so the caller has to set its stop or shutdown flag
    // before this runs.
    if (agent) agent->NotifyStop(0, nullptr);
    SetServiceStatus(SERVICE_STOP_PENDING, true);
    if (quit) PostThreadMessageW(m_dwServiceThreadId.load(), WM_QUIT, 0, 0);
}

DWORD CKSAgentService::Handler(DWORD control, DWORD eventType, LPVOID eventData) {
    // The agent stays while a control runs; the loop's end waits for it before deleting it.
    std::lock_guard<std::recursive_mutex> hold(m_agentLock);
    CKSAgent* agent = m_pAgent.get();
    switch (control) {
    case SERVICE_CONTROL_STOP:
        kes::Log::Trc(u"Handling SERVICE_CONTROL_STOP");
        SetServiceStatus(SERVICE_STOP_PENDING, true);
        m_bStopRequested = true;
        StopSequence(true);
        return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
        kes::Log::Trc(u"Handling SERVICE_CONTROL_SHUTDOWN");
        SetServiceStatus(SERVICE_STOP_PENDING, true);
        if (m_bShuttingDown) {
            // A pre-shutdown came first and has told the brokers already.
            PostThreadMessageW(m_dwServiceThreadId.load(), WM_QUIT, 0, 0);
        } else {
            m_bShuttingDown = true;
            StopSequence(true);
        }
        return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
        kes::Log::Trc(u"Handling SERVICE_CONTROL_PRESHUTDOWN");
        SetServiceStatus(SERVICE_STOP_PENDING, true);
        m_bPreShutdown = true;
        m_bShuttingDown = true;
        // The loop is left running: the WM_QUIT comes with the shutdown control that follows,
        // which sees m_bShuttingDown and skips the rest of the sequence.
        StopSequence(false);
        return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
        kes::Log::Dig(u"SERVICE_CONTROL_PAUSE request NOT handled");
        return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
        kes::Log::Dig(u"SERVICE_CONTROL_CONTINUE request NOT handled");
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        // A stop under way must not be reported as RUNNING again, so the flags decide which state
        // is repeated.
        if (m_bStopRequested || m_bShuttingDown)
            SetServiceStatus(SERVICE_STOP_PENDING, true);
        else
            SetServiceStatus(SERVICE_RUNNING, false);
        return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
        kes::Log::Trc(u"Handling SERVICE_CONTROL_SESSIONCHANGE({})", KSEventTypeName(static_cast<std::int32_t>(eventType)));
        // The notification is read only when there is one.
        if (!eventData) {
            kes::Log::Err(u"Invalid terminal services session notification structure");
            return NO_ERROR;
        }
        {
            // WTSSESSION_NOTIFICATION: its size and session id.
            const volatile DWORD* fields = static_cast<const volatile DWORD*>(eventData);
            // The values are copied, because the system's buffer is good only during this call and
            // a queued event is handled later. A logon (type 5) in session 2 with a size of 8
            // becomes {8, 2, 5}.
            const KSDelayedSessionEvent event{fields[0], fields[1], eventType};
            if (agent && !agent->m_bInitialized.load()) {
                agent->QueueSessionEvent(event, eventType);
                kes::Log::Inf(u"Agent is not initialized yet. Event will be processed after Agent initialization.");
            } else if (agent) {
                try {
                    agent->OnSessionChange(event, eventType);
                } catch (...) {
                    kes::Log::Err(u"Exception handling session event");
                }
            }
        }
        return NO_ERROR;
    case SERVICE_CONTROL_CHANGETRACELEVEL:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGETRACELEVEL");
        ChangeTraceLevel();
        return NO_ERROR;
    case SERVICE_CONTROL_CHANGEFILELOCATION: {
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGEFILELOCATION");
        const CKSString path = m_settings.InitLogFilePath(nullptr);
        if (m_log.SetLogFile(path))
            kes::Log::Inf(u"Log filename changed to {}", path);
        else
            kes::Log::Err(u"Failed to change log filename to {}", path);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_CHANGEFILESIZE: {
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGEFILESIZE");
        const DWORD megabytes = m_settings.GetTraceFileSize();
        if (m_log.SetMaxFileSize(CKSLog::MaxFileSizeFromMegabytes(megabytes)))
            kes::Log::Inf(u"Maximum log file size changed to {} MB", megabytes);
        else
            kes::Log::Err(u"Failed to change log file size to {} MB", megabytes);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_CHANGEARCHIVETYPE:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGEARCHIVETYPE");
        m_log.SetArchiveType(static_cast<int>(m_settings.GetLogArchiveType()));
        // The number of files to keep has no control of its own in this switch, so a change of it
        // takes effect here.
        m_log.SetFilesToKeep(static_cast<int>(m_settings.GetLogNumberOfFilesToKeep()));
        return NO_ERROR;
    case SERVICE_CONTROL_CHANGE_LOGFREQUENCY:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGE_LOGFREQUENCY request");
        m_log.SetBackupTime(m_settings.GetLogBackupTime());
        // The configured day, as construction passes it.
        m_log.SetBackupSchedule(static_cast<int>(m_settings.GetLogBackupFrequency()), BackupDay(m_settings));
        return NO_ERROR;
    case SERVICE_CONTROL_CHANGE_LISTENPORTS:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGE_LISTENPORTS");
        ChangeListenPort();
        return NO_ERROR;
    case SERVICE_CONTROL_CHANGE_BROKER_ADDRESS:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGE_BROKER_ADDRESS");
        ChangeBrokerAddress();
        return NO_ERROR;
    case SERVICE_CONTROL_START_SHUTDOWN:
        kes::Log::Trc(u"Handling SERVICE_CONTROL_START_SHUTDOWN");
        // First half of a stop in two steps: the brokers are told, but the RPC services and the
        // loop go on until SERVICE_CONTROL_FINISH_SHUTDOWN posts the WM_QUIT. The flag makes
        // NotifyStop report an agent stop.
        m_bStopRequested = true;
        SetServiceStatus(SERVICE_STOP_PENDING, true);
        if (agent) agent->NotifyStop(0, nullptr);
        return NO_ERROR;
    case SERVICE_CONTROL_FINISH_SHUTDOWN:
        kes::Log::Trc(u"Handling SERVICE_CONTROL_FINISH_SHUTDOWN");
        SetServiceStatus(SERVICE_STOP_PENDING, true);
        PostThreadMessageW(m_dwServiceThreadId.load(), WM_QUIT, 0, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_CHANGE_TIME_ZONE:
        kes::Log::Dig(u"Handling SERVICE_CONTROL_CHANGE_TIME_ZONE");
        m_log.SetTimeZone(static_cast<int>(m_settings.GetLogTimeZone()));
        NotifyDesktopConfigChanged();
        return NO_ERROR;
    default:
        kes::Log::Wrn(u"Unrecognized service request: {}", control);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void CKSAgentService::ChangeTraceLevel() {
    // The cached level is copied before the getter is called, so that the old value is still at
    // hand for the comparison.
    DWORD previous = m_settings.m_traceLevel;
    const DWORD level = m_settings.GetTraceLevel();
    bool levelSet = false;
    if (!(previous & CKSLog::kLogOn) && (level & CKSLog::kLogOn)) {
        m_log.Enable(true);
        kes::Log::Inf(u"Logging enabled");
        // The on bit is brought into line with the new level, here and in the branch below, so
        // that the later comparison sees just the other bits.
        previous |= CKSLog::kLogOn;
    } else if ((previous & CKSLog::kLogOn) && !(level & CKSLog::kLogOn)) {
        previous &= ~CKSLog::kLogOn;
        // Written while the log is still enabled, as it would not get through after Enable(false).
        // The new level is set before that too, and levelSet prevents a second setting.
        kes::Log::Inf(u"Logging disabled");
        if (level != previous) {
            m_log.SetTraceLevel(level | kTraceLevelAlways);
            levelSet = true;
        }
        m_log.Enable(false);
    }
    if (level == previous) return;
    if (!levelSet) m_log.SetTraceLevel(level | kTraceLevelAlways);
    kes::Log::Inf(u"Log level changed to {:#010x}", level);
    NotifyDesktopConfigChanged();
}

void CKSAgentService::ChangeListenPort() {
    // A first guess, used if the block can't be read. If the cache and the new setting both say
    // 9090 while the block says 8080, the block corrects this to 8080 and the restart still
    // happens.
    WORD previous = m_settings.m_rpcPort;
    const WORD port = m_settings.GetRpcPort();  // the listener's next start takes it from here
    CKSAgent* agent = m_pAgent.get();
    // The agent's start makes the desktop settings under the session lock, maybe while this
    // control runs: they are read and written under the same lock, never across the restart.
    auto withBlock = [agent](auto use) {
        if (!agent) return;
        std::lock_guard<std::mutex> sessions(agent->m_delayedEventsLock);
        CKSDesktopSettings* block = agent->m_pDesktopSettings.get();
        if (!block || !block->GetBlock()) return;
        CKSDesktopSettings::BlockLock lock(*block, u"ChangeListenPorts");
        if (lock.Held()) use(*block->GetBlock());
    };
    // The port in use is the one the desktop settings block carries (the agent's start and every
    // change put it there): the agent's own threads may have read the new value into the cached
    // setting already.
    withBlock([&previous](DesktopSettingsBlock& block) {
        if (block.rpcPort != 0) previous = block.rpcPort;
    });
    if (port == previous) return;
    if (!agent) return;
    // A port of 0 isn't written, since readers of the block take 0 as no port known.
    if (port != 0) withBlock([port](DesktopSettingsBlock& block) { block.rpcPort = port; });
    // Runs after the block and session locks are released, as the restart may need them itself.
    // The brokers are looked up afterwards, so the start event follows the change of port.
    agent->Restart();
    kes::Log::Trc(u"RPC port changed from {} to {}", previous, port);
    agent->DiscoverBroker(nullptr);
}

void CKSAgentService::ChangeBrokerAddress() {
    // The old first address and the old list are copied before ReadBrokerAddresses replaces them,
    // as both are compared below.
    const CKSString first = m_settings.GetBrokerAddress();
    const CKSString joined = CKSString::Join(m_settings.GetBrokerAddresses(), u',');
    m_settings.ReadBrokerAddresses();
    const std::vector<CKSString> addresses = m_settings.GetBrokerAddresses();
    CKSAgent* agent = m_pAgent.get();
    if (!agent) return;
    if (agent->m_pRegisteredBrokers) agent->m_pRegisteredBrokers->Synchronize(addresses);
    // Given the new list before the communicator is pointed at a new address, so that the key
    // store already knows that broker.
    KSPublicKeyStore::SetTrustedBrokers(addresses);
    const std::shared_ptr<CKSBrokerCommunicator> communicator = agent->GetCommunicator();
    if (communicator) communicator->SetAutoDiscover(m_settings.GetAutoDiscover());
    const CKSString newFirst = m_settings.GetBrokerAddress();
    if (communicator && std::u16string_view(newFirst) != std::u16string_view(first))
        communicator->SetBrokerAddress(newFirst, 0, 0);
    // Compares the whole list, order included. Going from "a" to "a,b" keeps the first address, so
    // the communicator isn't redirected, but discovery runs again; going to "b,a" does both.
    if (std::u16string_view(CKSString::Join(addresses, u',')) != std::u16string_view(joined))
        agent->DiscoverBroker(nullptr);
}

// False also covers a failed open, for example when the caller lacks full access to the control
// manager, so it doesn't prove that the service is absent.
bool CKSAgentService::ServiceExists(const WCHAR* serviceName) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.Get()) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_CONFIG));
    return service.Get() != nullptr;
}

// Each failure reads as false, so asking whether a service that doesn't exist is SERVICE_STOPPED
// gives false as well.
bool CKSAgentService::IsServiceInState(const WCHAR* serviceName, DWORD state) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.Get()) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_STATUS));
    if (!service.Get()) return false;
    SERVICE_STATUS status{};
    return QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == state;
}
