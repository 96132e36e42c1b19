#include "agent/core/KSAgent.h"

#include "agent/core/BrokerCommand.h"
#include "agent/core/CloudMetadata.h"
#include "agent/core/KSAgentEntry.h"
#include "agent/core/KSAgentService.h"
#include "agent/core/KSSMBios.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/RpcMethods.h"
#include "agent/rpc/AbyssServer.h"
#include "agent/rpc/RpcAcceptLoop.h"
#include "shared/foundation/CredProvBlock.h"
#include "agent/monitors/MonitorAgent.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSObjectSecurity.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/monitors/SenderFinder.h"
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/net/Winsock.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/service/Service.h"
#include "platform/session/Wts.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSAgentCertificate.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/devices/KSFirewall.h"
#include "shared/devices/KSWmi.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSHelpers.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSThreadPool.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kNovellLoginKey = u"SOFTWARE\\Novell\\Login";
constexpr const WCHAR* kFirewallService = u"MpsSvc";

std::atomic<CKSAgent*> g_agent{nullptr};

void CloseIfOpen(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

CKSString JoinFolder(const CKSString& folder, const WCHAR* name) {
    CKSString path = folder;
    path += name;
    return path;
}

}  // namespace

// ---- Construction and destruction ----

CKSAgent::CKSAgent(IKSAgentHost& host) : m_host(host) {
    // Initialised first, so that a construction that stops early still leaves an object the
    // destructor can take apart.
    KSInitializeCriticalSection(&m_cpuMonitorLock);
    m_hThreadsDone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    m_hStartDone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    m_hJoinDomainStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_agent.store(this);
    // Method table: built now, registered with each listener start.
    kes::rpc::SetDefaultMethodRegistrar([](xmlrpc_registry* registry, void* agent) {
        RegisterRpcMethods(registry, static_cast<CKSAgent*>(agent));
    });
    GetRpcMethodTable();

    kes::TraceScope scope(u"Agent");
    m_pTaskQueue.reset(new (std::nothrow) CKSThreadPool());
    if (!m_pTaskQueue) {
        kes::Log::Err(u"Allocation for taskQ: Out of memory");
        return;
    }
    m_pTaskQueue->SetMaxThreads(kWorkerSlots);
    m_pTaskQueue->Start();
    m_pRequestQueue.reset(new (std::nothrow) CKSThreadPool());
    if (m_pRequestQueue) {
        m_pRequestQueue->SetMaxThreads(kWorkerSlots);
        m_pRequestQueue->Start();
    }
    kes::Log::Inf(u"Started Task Queue");


    m_pUSBManager = USBManager::GetInstance();
    if (!m_pUSBManager) {
        kes::Log::Err(u"Allocation for USB Manager: Out of memory");
        return;
    }

    const DWORD console = WTSGetActiveConsoleSessionId();
    HANDLE token = nullptr;
    if (console != 0xFFFFFFFF && WTSQueryUserToken(console, &token)) {
        CloseHandle(token);
        m_bConsoleUserLoggedOn = true;
        m_bConsoleConnected = true;
        m_bConsoleLocked = false;
    }

    if (!KSEnablePrivilege(u"SeBackupPrivilege"))
        kes::Log::Wrn(u"Unable to set backup privilege required to copy files, error {}", GetLastError());
    if (!KSEnablePrivilege(u"SeRestorePrivilege"))
        kes::Log::Wrn(u"Unable to set restore privilege required to copy files, error {}", GetLastError());
    if (!KSEnablePrivilege(u"SeTcbPrivilege"))
        kes::Log::Wrn(u"Unable to set TCP privilege, error {}", GetLastError());
    if (!KSEnablePrivilege(u"SeCreateGlobalPrivilege"))
        kes::Log::Wrn(u"Unable to set name text privilege required for shared namespace, error {}", GetLastError());

    CreateCredentialProviderObjects();

    CKSList<CKSString> options;
    GetSettings().GetInstalledOptions(options);
    if (options.GetCount() == 0) {
        kes::Log::Inf(u"Installed options: <none>");
    } else {
        CKSString text;
        for (POSITION at = options.GetHeadPosition(); at;) {
            text += u"\r\n";
            text += options.GetNext(at);
        }
        kes::Log::Inf(u"Installed options: {}", text);
    }

    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hIdleCancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    m_pRegisteredBrokers = std::make_unique<RegisteredBrokerList>(kAgentKey);
    m_pRegisteredBrokers->Synchronize(GetSettings().GetBrokerAddresses());
}

// The block and its event exist only with single sign-on. A block left over from an earlier
// run keeps its content, but only one that LocalSystem made: a user could otherwise plant one
// before the agent starts and read or steer the logon commands.
void CKSAgent::CreateCredentialProviderObjects() {
    // Full access for LocalSystem and nothing for anyone else: the credential provider that
    // opens the objects runs inside LogonUI under that account.
    CKSObjectSecurity security;
    if (!security.Build(GENERIC_ALL, 0)) kes::Log::Wrn(u"Unable to set dacl, error {}", GetLastError());
    if (!GetSettings().m_signOnEnabled) return;

    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                        KS_CRED_PROV_BLOCK_SIZE, KS_CRED_PROV_MEMORY_BLOCK);
    const bool existed = mapping && GetLastError() == ERROR_ALREADY_EXISTS;
    if (mapping) {
        if (existed && !KSIsOwnedByLocalSystem(mapping, nullptr)) {
            kes::Log::Wrn(u"Credential provider block was created by another account, not using it");
            CloseHandle(mapping);
            mapping = nullptr;
        }
    }
    if (mapping) {
        m_credProvBlock.m_hMapping = mapping;
        m_credProvBlock.m_pView = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, KS_CRED_PROV_BLOCK_SIZE);
        if (m_credProvBlock.m_pView && !existed) std::memset(m_credProvBlock.m_pView, 0, KS_CRED_PROV_BLOCK_SIZE);
    }
    if (m_credProvBlock.m_pView) m_capabilities |= KS_CAPABILITY_CREDENTIAL_PROVIDER;
    m_hCredProvEvent = CreateEventW(security.Attributes(), TRUE, FALSE, KS_CRED_PROV_EVENT);
}

CKSAgent::~CKSAgent() {
    // Nothing of the agent's may outlive it: the tasks and threads see the stopping flag and
    // the state, and the pool is stopped before the wait.
    m_bStopping = true;
    m_state.Wake();
    if (m_state.load() == KS_AGENT_RUNNING) m_state = KS_AGENT_STOPPING;
    if (m_hStopEvent) SetEvent(m_hStopEvent);
    if (m_hJoinDomainStopEvent) SetEvent(m_hJoinDomainStopEvent);
    // The address watch and the heartbeat wake to see the state; the CPU monitors are stopped.
    if (HANDLE event = m_hAddrChangeEvent.load()) SetEvent(event);
    if (HANDLE event = m_hHeartbeatEvent.load()) SetEvent(event);
    StopCpuMonitors();
    EndCredProvWipes();
    if (m_pTaskQueue) m_pTaskQueue->Stop();
    if (m_pRequestQueue) m_pRequestQueue->Stop();
    ReclaimNotificationTasks();
    ReclaimCountedJobs();
    // Freeing the agent under a thread that still runs would let it use freed members, so after
    // the warning the wait goes on until the last one has left.
    if (!WaitForThreads(kThreadsEndTimeoutMs)) {
        kes::Log::Wrn(u"Agent tasks still running after {} ms, waiting for them to end", kThreadsEndTimeoutMs);
        WaitForThreads(INFINITE);
    }

    CloseIfOpen(m_hStopEvent);
    CloseIfOpen(m_hJoinDomainStopEvent);
    CloseIfOpen(m_hJoinDomainThread);
    CloseIfOpen(m_hIdleCancelEvent);
    CloseIfOpen(m_hCredProvEvent);
    if (HANDLE old = m_hUnregisterEvent.exchange(nullptr)) CloseHandle(old);
    m_pRegisteredBrokers.reset();
    m_pTaskQueue.reset();
    m_pRequestQueue.reset();
    {
        std::lock_guard<std::mutex> lock(m_communicatorLock);
        m_pCommunicator.reset();
    }
    if (m_pUSBManager) m_pUSBManager->Release();  // the last reference ends the manager
    m_pUSBManager = nullptr;
    KSDeleteCriticalSection(&m_cpuMonitorLock);
    {
        std::lock_guard<std::mutex> lock(m_delayedEventsLock);
        m_delayedEvents.clear();
    }
    // The monitor threads read the installed senders until they have ended.
    ClearMonitors();
    m_metadata.clear();
    m_installedSenders.clear();
    m_cpuMonitors.RemoveAll();
    m_pDesktopSettings.reset();
    m_credProvBlock.Release();
    CloseIfOpen(m_hThreadsDone);
    CloseIfOpen(m_hStartDone);

    CKSAgent* self = this;
    g_agent.compare_exchange_strong(self, nullptr);
}

CKSAgent* CKSAgent::GetInstance() { return g_agent.load(); }

std::shared_ptr<CKSBrokerCommunicator> CKSAgent::GetCommunicator() {
    std::lock_guard<std::mutex> lock(m_communicatorLock);
    return m_pCommunicator;
}

// ---- Agent threads and tasks ----

CKSAgent::ThreadScope::ThreadScope(CKSAgent& agent) : m_agent(agent) { m_agent.EnterThread(); }
CKSAgent::ThreadScope::~ThreadScope() { m_agent.LeaveThread(); }

void CKSAgent::EnterThread() {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    if (m_nThreads++ == 0 && m_hThreadsDone) ResetEvent(m_hThreadsDone);
}

void CKSAgent::LeaveThread() {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    if (--m_nThreads == 0 && m_hThreadsDone) SetEvent(m_hThreadsDone);
}

namespace {
// Jobs queued on a pool and not yet begun, counted among the agent's tasks from their queueing.
// A worker the pool has just begun may not have reached a job's own count when the pool stops
// and the agent's wait finds no task running, so each job claims its ticket first; the
// destructor takes back the tickets no job claimed (and drops their argument), and a job that
// finds its ticket taken back leaves the agent alone.
struct CountedTicket {
    CKSAgent* agent;
    DWORD (*entry)(void* argument);
    void* argument;
    void (*drop)(void* argument);
};
struct QueuedTickets {
    std::mutex lock;
    std::set<CountedTicket*> tickets;
};
QueuedTickets& Tickets() {
    static QueuedTickets queued;
    return queued;
}

bool Claim(CountedTicket* ticket) {
    QueuedTickets& queued = Tickets();
    std::lock_guard<std::mutex> hold(queued.lock);
    return queued.tickets.erase(ticket) == 1;
}

DWORD CountedJob(void* argument) {
    auto* ticket = static_cast<CountedTicket*>(argument);
    if (!Claim(ticket)) return 1;   // taken back: the agent is going
    CKSAgent* agent = ticket->agent;
    const auto entry = ticket->entry;
    void* const jobArgument = ticket->argument;
    delete ticket;
    const DWORD result = entry(jobArgument);
    agent->LeaveThread();   // the count its queueing took; the agent may go from here
    return result;
}
}  // namespace

bool CKSAgent::QueueCounted(CKSThreadPool* pool, DWORD (*entry)(void*), void* argument, void (*drop)(void*)) {
    if (!pool) return false;
    auto* ticket = new (std::nothrow) CountedTicket{this, entry, argument, drop};
    if (!ticket) return false;
    {
        QueuedTickets& queued = Tickets();
        std::lock_guard<std::mutex> hold(queued.lock);
        if (m_bCountedJobsClosed) {
            delete ticket;
            return false;
        }
        queued.tickets.insert(ticket);
        EnterThread();
    }
    if (pool->QueueJob(&CountedJob, ticket) == 0) return true;
    // The caller still owns the argument when the job was not queued.
    if (Claim(ticket)) {
        delete ticket;
        LeaveThread();
    }
    return false;
}

void CKSAgent::ReclaimCountedJobs() {
    std::vector<CountedTicket*> mine;
    {
        QueuedTickets& queued = Tickets();
        std::lock_guard<std::mutex> hold(queued.lock);
        m_bCountedJobsClosed = true;
        for (auto at = queued.tickets.begin(); at != queued.tickets.end();) {
            if ((*at)->agent == this) {
                mine.push_back(*at);
                at = queued.tickets.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (CountedTicket* ticket : mine) {
        if (ticket->drop) ticket->drop(ticket->argument);
        delete ticket;
        LeaveThread();
    }
}

bool CKSAgent::WaitForThreads(DWORD timeoutMs) {
    const bool ended = !m_hThreadsDone || WaitForSingleObject(m_hThreadsDone, timeoutMs) == WAIT_OBJECT_0;
    // The last one to leave set the event while holding the lock: once the lock is free here,
    // no thread touches the object any more.
    std::lock_guard<std::mutex> lock(m_threadsLock);
    return ended;
}

// ---- Settings ----

CKSString CKSAgent::GetInstallFolder() {
    CKSServiceConfig& settings = GetSettings();
    if (!settings.m_installFolder.IsEmpty()) return settings.m_installFolder;
    // Without an installation entry the program's own folder holds "certs" and "tpc", never
    // whatever folder the service was started in.
    CKSString folder;
    if (KSGetModuleDirectory(folder)) folder += u"\\";
    return folder;
}

void CKSAgent::OnAddressChanged(const WCHAR* address, USHORT port) { SaveBrokerAddress(address, port); }

void CKSAgent::SaveBrokerAddress(const WCHAR* address, USHORT /*port*/) {
    GetSettings().SetBrokerAddress(address ? address : u"");
}

// ---- Initialize ----

bool CKSAgent::Initialize() {
    kes::Log::Inf(u"Initializing agent");
    kes::Log::Inf(u"Starting Winsock 2");
    WSADATA data{};
    const int started = WSAStartup(0x0202, &data);
    if (started != 0) {
        kes::Log::Err(u"Socket error: {}, WSAStartup failed", started);
        kes::Log::Err(u"Unable to start Winsock 2");
        return false;
    }

    KSReadSMBiosIdentity(m_host.IsVirtualMachine(), GetSettings().m_hostUuid, m_rackLocation, m_hostUuid);
    if (!m_hostUuid.IsEmpty())
        kes::Log::Inf(u"Host UUID({})", m_hostUuid);
    else
        kes::Log::Inf(u"Host UUID not found");

    {
        CKSWmi wmi(u"root\\CIMV2", false);
        if (!wmi.Connect()) {
            kes::Log::Wrn(u"Unable to connect to root\\CIMV2, error {:#010x}", static_cast<DWORD>(wmi.GetLastResult()));
        } else if (!wmi.GetComputerUUID(m_computerUuid)) {
            kes::Log::Wrn(u"Unable to get computer UUID, error {:#010x}", static_cast<DWORD>(wmi.GetLastResult()));
        }
        if (!m_computerUuid.IsEmpty())
            kes::Log::Inf(u"Computer UUID({})", m_computerUuid);
        else
            kes::Log::Inf(u"Computer UUID not found");
    }

    CKSServiceConfig& settings = GetSettings();
    std::shared_ptr<CKSBrokerCommunicator> communicator =
        CreateBrokerCommunicator(settings.GetBrokerAddress(), settings.GetAutoDiscover());
    if (!communicator) {
        kes::Log::Err(u"Allocation for ControllerCommunicator: Out of memory");
        return false;
    }
    communicator->SetClientName(u"KestrovaAgent");
    communicator->SetCallback(this);
    {
        std::lock_guard<std::mutex> lock(m_communicatorLock);
        m_pCommunicator = communicator;
    }

    const CKSString installFolder = GetInstallFolder();
    KSPublicKeyStore::Instance().Initialize(JoinFolder(installFolder, u"certs"));
    KSPublicKeyStore::SetTrustedBrokers(settings.GetBrokerAddresses());

    if (m_pUSBManager && m_pUSBManager->IsInstalled()) {
        if (m_pUSBManager->Initialize(kUSBPort, true))
            kes::Log::Inf(u"Initialized USB passthrough");
        else
            kes::Log::Err(u"Unable to initialize USB passthrough");
    } else {
        kes::Log::Inf(u"USB passthrough is not installed");
    }

    InitializeFirewall();

    kes::Log::Dig(u"Create unregister event");
    if (HANDLE old = m_hUnregisterEvent.exchange(nullptr)) CloseHandle(old);
    m_hUnregisterEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    {
        SenderFinderList finders;
        FindInstalledSenders(CreateSenderFinders(finders), m_installedSenders);
    }

    kes::Log::Inf(u"Kestrova Agent successfully initialized");
    m_bInitialized = true;
    HandleDelayedSessionEvents();
    return true;
}

void CKSAgent::InitializeFirewall() {
    CKSFirewall firewall;
    const HRESULT hr = firewall.Initialize(COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        if (!CKSAgentService::ServiceExists(kFirewallService))
            kes::Log::Inf(u"Windows firewall service not found");
        else if (!CKSAgentService::IsServiceInState(kFirewallService, SERVICE_RUNNING))
            kes::Log::Inf(u"Windows firewall service not running");
        else
            kes::Log::Wrn(u"Unable to initialize windows firewall manager, error {:#010x}", static_cast<DWORD>(hr));
        return;
    }
    bool enabled = false;
    const HRESULT state = firewall.IsEnabled(enabled);
    if (FAILED(state)) {
        kes::Log::Wrn(u"Unable to determine if windows firewall is enabled, error {:#010x}", static_cast<DWORD>(state));
        return;
    }
    kes::Log::Inf(u"The Windows Firewall is {}", enabled ? u"enabled" : u"disabled");
    if (!enabled) return;
    WCHAR program[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(nullptr, program, MAX_PATH)) firewall.SetApplicationException(program, u"Kestrova Agent", true);
    if (m_pUSBManager && m_pUSBManager->IsInstalled())
        firewall.SetPortException(m_pUSBManager->GetPort(), true, u"USB");
}

// ---- Start ----

bool CKSAgent::Start() {
    kes::TraceScope scope(u"Agent::Start");
    if (!m_bInitialized) {
        kes::Log::Err(u"Agent failed to initialize");
        return false;
    }
    {
        kes::KesSSL ssl(true, std::u16string(JoinFolder(GetInstallFolder(), u"tpc")));
        if (!kes::KesSSL::IsLibraryInitialized()) {
            const DWORD error = GetLastError();
            kes::Log::Err(u"Failed to initialize SSL, error {}, {}, system error {}", ssl.GetErrorCode(),
                          ssl.GetErrorText(), error);
            return false;
        }
    }
    kes::Log::Inf(u"SSL initialized");
    // The session programs pin the listener's certificate: its public half goes where they read
    // it, whether it was loaded or made; the key file stays the agent's alone.
    KSWriteAgentPublicCertificate(std::u16string(JoinFolder(GetInstallFolder(), u"tpc")));
    if (m_hJoinDomainStopEvent) ResetEvent(m_hJoinDomainStopEvent);
    m_state = KS_AGENT_RUNNING;

    {
        const auto log = kes::Log::Instance();
        if (log->enabled.load() && (log->levelMask.load() & kes::Log::kInf))
            kes::Log::Inf(u"Registered Brokers:{}", m_pRegisteredBrokers ? m_pRegisteredBrokers->Dump() : CKSString());
    }

    kes::Log::Dig(u"Waiting for network...");
    DWORD reason = 0;
    CKSString reasonText;
    // A stop or the agent's end ends the wait, as it ends the address wait below.
    if (!KSWaitForNetwork(kNetworkWaitMs, &reason, &reasonText,
                          [this] { return m_bStopping.load() || m_state.load() != KS_AGENT_RUNNING; }) &&
        !m_bStopping.load() && m_state.load() == KS_AGENT_RUNNING)
        kes::Log::Wrn(u"Unable to detect network, reason {}, {}", reason, reasonText);

    kes::Log::Dig(u"Waiting for address...");
    WaitForAddress();
    if (m_bStopping.load() || m_state.load() != KS_AGENT_RUNNING) {
        kes::Log::Wrn(u"Agent stopped while starting");
        return false;
    }

    StartXmlRpcServices();
    WriteNovellLogin();
    CreateDesktopSettings();
    m_capabilities |= KS_CAPABILITY_DESKTOP_SETTINGS;

    if (m_pTaskQueue && !m_hHeartbeatEvent.load() && GetSettings().GetHeartbeatTimeout() > 0)
        QueueCounted(m_pTaskQueue.get(), &CKSAgent::_HeartbeatThread, this);

    StartMonitors();

    {
        CKSServiceConfig& settings = GetSettings();
        CloudMetadata metadata(settings.GetMetadataEndpointAWS(), settings.GetMetadataEndpointGoogleCloud());
        metadata.Retrieve();
        m_metadata = metadata.GetResult();
        if (const std::shared_ptr<CKSBrokerCommunicator> communicator = GetCommunicator()) {
            CKSAutoLock lock(communicator->GetLock());
            communicator->GetMetadata() = m_metadata;
        }
    }

    if (m_pTaskQueue && !m_hAddrChangeEvent.load()) QueueCounted(m_pTaskQueue.get(), &CKSAgent::_AddrChangeThread, this);

    CKSTSManager::LoadSessionCache();
    return true;
}

// The elapsed time is compared after each sleep, so the list is read at once and then after
// every sleep until 90 s have passed since the first read.
void CKSAgent::WaitForAddress() {
    const ULONGLONG start = GetTickCount64();
    while (KSGetNetworkAddresses(true).GetCount() == 0) {
        Sleep(kAddressRetryMs);
        // A stop or the agent's end during the wait ends it: the start thread must not hold the
        // object past the destructor's bounded wait.
        if (m_bStopping.load() || m_state.load() != KS_AGENT_RUNNING) return;
        if (GetTickCount64() - start >= kAddressWaitMs) {
            kes::Log::Wrn(u"Timeout waiting for address assignment after 90 seconds");
            return;
        }
    }
}

// Only a Novell client that is installed gets the values: the key is never created.
void CKSAgent::WriteNovellLogin() {
    if (!CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, kNovellLoginKey)) return;
    CKSRegistry novell(kNovellLoginKey, HKEY_LOCAL_MACHINE, false);
    novell.WriteString(u"TSClientAutoAdminLogon", u"1");
    if (!novell.ValueExists(u"DefaultLoginProfile")) {
        novell.WriteString(u"DefaultLocationProfile", u"Default");
        novell.WriteString(u"DefaultLoginProfile", u"Default");
    }
}

void CKSAgent::CreateDesktopSettings() {
    auto created = std::make_unique<CKSDesktopSettings>(true);
    {
        // Session changes read the block on the control handler's thread.
        std::lock_guard<std::mutex> sessions(m_delayedEventsLock);
        m_pDesktopSettings = std::move(created);
    }
    DesktopSettingsBlock* block = m_pDesktopSettings->GetBlock();
    if (!block) return;
    CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"Start");
    if (!lock.Held()) return;
    CKSString instanceId;
    {
        std::lock_guard<std::mutex> hold(m_settingsReadLock);
        CKSString& id = m_host.GetInstanceId();
        if (id.IsEmpty()) KSCreateGuidString(id);
        instanceId = id;
    }
    m_pDesktopSettings->SetAgentID(instanceId);
    const WORD port = GetSettings().GetRpcPort();
    if (port != 0) block->rpcPort = port;
    m_pDesktopSettings->SignalChange();
}

// ---- Stop, Uninitialize, Restart ----

void CKSAgent::Stop() {
    kes::TraceScope scope(u"Agent::Stop");
    m_state = KS_AGENT_STOPPING;
    CKSTSManager::ClearSessionCache();
    if (m_hStopEvent) SetEvent(m_hStopEvent);
    if (m_hJoinDomainStopEvent) SetEvent(m_hJoinDomainStopEvent);
    if (HANDLE event = m_hAddrChangeEvent.load()) SetEvent(event);
    // A start still under way sees the stop and ends; what it built is taken apart after it.
    if (m_hStartDone && m_startThreadId.load() != GetCurrentThreadId()) WaitForSingleObject(m_hStartDone, INFINITE);
    ClearMonitors();
    if (HANDLE event = m_hHeartbeatEvent.load()) SetEvent(event);
    StopListener();
    if (m_pDesktopSettings) {
        if (m_pDesktopSettings->GetBlock()) {
            CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"Stop");
            if (lock.Held()) m_pDesktopSettings->SignalChange();
        }
        std::lock_guard<std::mutex> sessions(m_delayedEventsLock);
        m_pDesktopSettings.reset();
    }
    m_state = KS_AGENT_STOPPED;
}

bool CKSAgent::Uninitialize() {
    kes::Log::Inf(u"Uninitializing Kestrova Agent");
    if (m_pUSBManager) m_pUSBManager->Uninitialize();
    FreeServer();
    if (WSACleanup() != 0) kes::Log::Err(u"Socket error: {}, WSACleanup failed", WSAGetLastError());
    kes::Log::Trc(u"Uninitialized Kestrova Agent");
    return true;
}

void CKSAgent::Restart() {
    Stop();
    Uninitialize();
    Initialize();
    Start();
}

// ---- The start thread ----

void CKSAgent::BeginStart() {
    EnterThread();
    if (m_hStartDone) ResetEvent(m_hStartDone);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CKSAgent::_StartAgentThread, this, 0, &threadId);
    if (!thread) {
        kes::Log::Err(u"Unable to initiate agent start thread, error {}", GetLastError());
        if (m_hStartDone) SetEvent(m_hStartDone);
        LeaveThread();
        return;
    }
    CloseHandle(thread);
}

DWORD CKSAgent::_StartAgentThread(void* agent) {
    auto* self = static_cast<CKSAgent*>(agent);
    // BeginStart counted this thread before it started it.
    struct Leave {
        CKSAgent* agent;
        ~Leave() {
            if (!agent) return;
            agent->m_startThreadId = 0;
            if (agent->m_hStartDone) SetEvent(agent->m_hStartDone);
            agent->LeaveThread();
        }
    } leave{self};
    if (!self) return 1;
    self->m_startThreadId = GetCurrentThreadId();
    return KSRunAgentEntry(u"CKSAgent::_StartAgentThread exited abnormally! {}", [self] { self->StartAgentThread(); });
}

void CKSAgent::StartAgentThread() {
    if (!Initialize()) {
        kes::Log::Err(u"Failed to initialize Kestrova Agent");
        return;
    }
    if (Start()) {
        DiscoverBroker(nullptr);
        return;
    }
    PostThreadMessageW(m_host.GetServiceThreadId(), WM_QUIT, 0, 0);
}

KSAgentRunState& KSAgentRunState::operator=(std::int32_t value) {
    m_value.store(value);
    Wake();
    return *this;
}

void KSAgentRunState::SetWatcher(std::shared_ptr<RpcAcceptLoop> loop) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_watcher = std::move(loop);
}

void KSAgentRunState::Wake() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_watcher) m_watcher->Wake();
}
