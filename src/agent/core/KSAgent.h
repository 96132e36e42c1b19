// The agent core: the one object that owns everything the agent service does besides the
// service shell. Its worker pool, broker communicator, registered brokers, shared blocks for
// the credential provider and the session program, monitors, background threads, session
// handling, domain join and upgrade all hang off it. The listener, the request handlers and
// the monitors reach the one instance through CKSAgent::GetInstance.
#pragma once
#include "agent/core/KSAgentHost.h"
#include "agent/core/SessionInfo.h"
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/broker/records/AgentEventType.h"
#include "shared/broker/records/KSInstalledSenders.h"
#include "shared/broker/records/KSRackLocation.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/broker/transport/KSRpcCommunicator.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSMapStringToPtr.h"
#include "shared/foundation/KSMappedMemory.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class CKSAgentService;
class CKSBrokerCommunicator;
class CKSDesktopSettings;
class CKSServiceConfig;
class CKSThreadPool;
class CKSThreshold;
struct DesktopUserRecord;
class MonitorList;
class MonitorAgent;
class RegisteredBrokerList;
struct RegisteredBroker;
class RpcAcceptLoop;
class SSLAbyssSocket;
class USBManager;
struct KSAbyssServer;

// The run state of the agent; every agent loop ends once it is no longer running.
enum KSAgentState : std::int32_t {
    KS_AGENT_RUNNING = 0,
    KS_AGENT_STOPPING = 1,
    KS_AGENT_STOPPED = 2,
};

// Capability bits reported to the brokers as CAPABILITIES.
constexpr std::uint32_t KS_CAPABILITY_CREDENTIAL_PROVIDER = 0x2;  // the credential-provider block was made
constexpr std::uint32_t KS_CAPABILITY_DESKTOP_SETTINGS = 0x4;     // a Start got past the desktop settings

// One session change that arrived before the agent was initialised: the first two fields of
// WTSSESSION_NOTIFICATION and the event code.
struct KSDelayedSessionEvent {
    win::DWORD cbSize = 0;
    win::DWORD dwSessionId = 0;
    win::DWORD eventCode = 0;
};

// The agent's run state (0 running, 1 stopping, 2 stopped). Every change wakes the listener's
// accept loop, which looks at the state then instead of polling for it.
class KSAgentRunState {
public:
    explicit KSAgentRunState(std::int32_t value) : m_value(value) {}
    KSAgentRunState(const KSAgentRunState&) = delete;
    KSAgentRunState& operator=(const KSAgentRunState&) = delete;
    KSAgentRunState& operator=(std::int32_t value);  // stores, then wakes the watcher
    std::int32_t load() const { return m_value.load(); }
    operator std::int32_t() const { return m_value.load(); }
    // The loop to wake on each change; null for none.
    void SetWatcher(std::shared_ptr<RpcAcceptLoop> loop);
    void Wake();

private:
    std::atomic<std::int32_t> m_value;
    std::mutex m_lock;
    std::shared_ptr<RpcAcceptLoop> m_watcher;
};

class CKSAgent : public CKSRpcCommunicator::IKSCallback {
public:
    static constexpr win::DWORD kWorkerSlots = 40;
    static constexpr win::USHORT kUSBPort = 20020;  // the USB passthrough always listens here
    static constexpr win::DWORD kNetworkWaitMs = 120000;
    static constexpr win::DWORD kAddressWaitMs = 90000;
    static constexpr win::DWORD kAddressRetryMs = 1000;
    // The destructor waits at most this long for the agent's tasks and threads to end.
    static constexpr win::DWORD kThreadsEndTimeoutMs = 10000;
    static constexpr win::DWORD kSleepStepMs = 2000;

    // Makes the one agent of the process; the host (the service module) outlives it.
    explicit CKSAgent(IKSAgentHost& host);
    virtual ~CKSAgent();
    CKSAgent(const CKSAgent&) = delete;
    CKSAgent& operator=(const CKSAgent&) = delete;

    // The process's agent, null while none exists.
    static CKSAgent* GetInstance();

    // The broker communicator's address callback: the new address becomes the only
    // configured broker address.
    void OnAddressChanged(const win::WCHAR* address, win::USHORT port) override;
    void SaveBrokerAddress(const win::WCHAR* address, win::USHORT port);

    // ---- Lifecycle ----
    bool Initialize();  // false when Winsock or the broker communicator cannot be had
    bool Start();       // false when not initialised or when the TLS library is not initialised
    void Stop();
    bool Uninitialize();  // always true
    void Restart();       // Stop, Uninitialize, Initialize, Start on the calling thread
    // Starts the detached start thread: Initialize, Start, DiscoverBroker.
    void BeginStart();

    // ---- Stop notification and small operations ----
    // Code 0 becomes AGENT_STOP or SYSTEM_SHUTDOWN by the host's flags; a null target means
    // every registered broker.
    void NotifyStop(std::int32_t code, const win::WCHAR* target);
    void UpdateBrokerAddress(const KSSrvRecord& record);
    // Sleeps in steps of at most 2000 ms, returning before a step once the stopping flag is set.
    void SleepUnlessStopping(std::uint32_t milliseconds);
    std::map<CKSString, CKSString>& GetMetadata() { return m_metadata; }
    // SRV discovery where configured, then AGENT_START to the registered brokers (or the target).
    void DiscoverBroker(const win::WCHAR* target);

    // ---- Events ----
    bool ProcessEvent(AgentEventType event, const SessionInfo* session, const win::WCHAR* broker);
    bool SendEventSync(AgentEventType event);

    // ---- Session handling ----
    void QueueSessionEvent(const KSDelayedSessionEvent& notification, win::DWORD eventCode);
    void HandleDelayedSessionEvents();
    void OnSessionChange(const KSDelayedSessionEvent& notification, win::DWORD eventCode);
    void LogoutWithWait(win::DWORD sessionId, win::DWORD delaySeconds, win::HANDLE abortEvent);
    void LaunchDesktopProgram(win::DWORD sessionId);
    // Session handling: empties the user's printer list in the block (the caller may hold its mutex).
    void SignalPrinterDisconnect(const DesktopUserRecord& record);

    // ---- Background work ----
    void AddrChangeThread();
    void HeartbeatThread();
    bool StartCpuMonitor(const win::WCHAR* user, const win::WCHAR* domain, std::uint16_t lowPercent,
                         std::uint32_t lowDurationMs, std::uint16_t highPercent, std::uint32_t highDurationMs);
    bool StopCpuMonitor(const win::WCHAR* user, const win::WCHAR* domain);
    void CpuMonitorThread(CKSThreshold* threshold);
    // The heartbeat's rule: the gap between two wake-ups (the absolute value, as a signed 32-bit
    // number, of the difference of the low 32 bits of the two tick counts) is a skip when it is
    // more than the time-out and 5000 ms.
    static bool HeartbeatSkipped(win::ULONGLONG now, win::ULONGLONG last, win::DWORD timeoutMs, win::DWORD* gap);

    // ---- Domain join and upgrade ----
    bool NetJoinDomain(const win::WCHAR* desktopName, const win::WCHAR* userName, const win::WCHAR* domain,
                       const CKSString& password, const win::WCHAR* ou, bool restart, std::int32_t* errorCode,
                       CKSString* errorText);
    bool JoinDomainAsync(const win::WCHAR* desktopName, const win::WCHAR* userName, const win::WCHAR* domain,
                         const CKSString& password, const win::WCHAR* ou, bool restart, std::int32_t* errorCode,
                         CKSString* errorText);
    void JoinDomainThread(void* request);
    bool Upgrade(const win::WCHAR* host, win::USHORT port, bool allowReboot, const CKSString& path,
                 std::int32_t* errorCode, CKSString* errorText);

    // ---- Monitors ----
    void AddCCCraftMonitors();

    // ---- Listener ----
    // Creates the HTTP server on RpcPort and starts the listener thread; nothing while a
    // listening socket exists.
    void StartXmlRpcServices();
    void StopXmlRpcServices();
    // The accept loop, on the listener thread.
    void RPCListenerThread();
    // Serves one accepted channel on the calling worker, recording its client address (IPv4,
    // network order) for the thread. With `served` (the requests the connection served before),
    // a kept connection is not waited for between requests: true when it waits for its next
    // request, with the count updated, for the listener to hold until that request arrives.
    bool ProcessRequest(std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t clientAddress,
                        unsigned* served = nullptr);
    // The client address the calling thread serves, in dotted text; empty when it never served.
    CKSString GetRequestAddress();
    // The same copied into the text, which stays as it was when the thread has none.
    CKSString* LookupRequestAddress(CKSString& address);
    bool IsRequestFromLocalHost();

    // ---- Thread and task entries: 1 normally, 0 after an exception ----
    static win::DWORD _StartAgentThread(void* agent);
    static win::DWORD _AddrChangeThread(void* agent);
    static win::DWORD _HeartbeatThread(void* agent);
    static win::DWORD _CpuMonitorThread(void* threshold);
    static win::DWORD _JoinDomainThread(void* request);
    static win::DWORD _LogoutWithWait(void* record);
    static win::DWORD SessionNotificationThread(void* task);
    static win::DWORD _RPCListenerThread(void* agent);
    static win::DWORD _ProcessRequest(void* context);  // an RpcRequestContext

    // Every agent task and thread holds one of these while it runs, so that the destructor can
    // wait until none still uses the object.
    class ThreadScope {
    public:
        explicit ThreadScope(CKSAgent& agent);
        ~ThreadScope();
        ThreadScope(const ThreadScope&) = delete;
        ThreadScope& operator=(const ThreadScope&) = delete;

    private:
        CKSAgent& m_agent;
    };
    // For a thread started elsewhere: Enter before it is started, Leave when it ends (also
    // when it could not be started).
    void EnterThread();
    void LeaveThread();

    // The main broker communicator; Initialize replaces it, so users on other threads take a
    // reference of their own.
    std::shared_ptr<CKSBrokerCommunicator> GetCommunicator();
    std::int32_t GetState() const { return m_state.load(); }
    bool IsRunning() const { return m_state.load() == KS_AGENT_RUNNING; }
    bool IsStopping() const { return m_bStopping.load(); }
    IKSAgentHost& GetHost() { return m_host; }
    CKSServiceConfig& GetSettings() { return m_host.GetSettings(); }
    // The installation folder with its trailing backslash: InstallLocation, else the program's
    // own folder.
    CKSString GetInstallFolder();

    // ---- Data (in the order of the agent object) ----
    // Listener: the client address of each request thread, the requests being served.
    CKSMap<win::DWORD, CKSString> m_requestAddresses{10};
    std::atomic<std::int32_t> m_nRequestsInProgress{0};
    KSAgentRunState m_state{KS_AGENT_STOPPED};
    std::unique_ptr<CKSThreadPool> m_pTaskQueue;
    // The workers of RPC requests alone: broker notifications that retry for their hour on the
    // task queue can never leave a call without a worker.
    std::unique_ptr<CKSThreadPool> m_pRequestQueue;
    // Made and closed by the address watch and the heartbeat; null while none runs.
    std::atomic<win::HANDLE> m_hAddrChangeEvent{nullptr};
    std::atomic<win::HANDLE> m_hHeartbeatEvent{nullptr};
    // Listener: its thread, its listening channel and the HTTP server record.
    win::HANDLE m_hListenerThread = nullptr;
    std::shared_ptr<SSLAbyssSocket> m_pListenSocket;
    std::shared_ptr<KSAbyssServer> m_pServer;
    std::shared_ptr<RpcAcceptLoop> m_pAcceptLoop;  // the listener thread's loop, while it runs
    std::shared_ptr<CKSBrokerCommunicator> m_pCommunicator;  // replaced under m_communicatorLock
    USBManager* m_pUSBManager = nullptr;  // a counted reference to the process-wide manager
    std::atomic<bool> m_bInitialized{false};
    std::atomic<win::HANDLE> m_hUnregisterEvent{nullptr};  // auto-reset; made again by a restart while the service thread may read it
    std::atomic<std::int32_t> m_nPendingUnregister{0};
    std::atomic<std::uint32_t> m_capabilities{0};
    CKSMappedMemory m_credProvBlock;
    win::HANDLE m_hCredProvEvent = nullptr;
    win::HANDLE m_hStopEvent = nullptr;        // auto-reset, set by Stop
    win::HANDLE m_hIdleCancelEvent = nullptr;  // manual reset
    CKSString m_hostUuid;
    // The physical console session, kept under the delayed-events mutex.
    bool m_bConsoleUserLoggedOn = false;
    bool m_bConsoleConnected = false;
    bool m_bConsoleLocked = false;
    std::atomic<bool> m_bStopping{false};  // set once, by AGENT_STOP or the destructor
    std::int32_t m_nLastConnectedSession = 0;
    KSRackLocation m_rackLocation;
    CKSString m_computerUuid;
    std::unique_ptr<RegisteredBrokerList> m_pRegisteredBrokers;
    // "user@domain" to the user's CPU monitor, under m_cpuMonitorLock.
    CKSMapStringToPtr m_cpuMonitors{10};
    win::CRITICAL_SECTION m_cpuMonitorLock{};
    std::unique_ptr<CKSDesktopSettings> m_pDesktopSettings;  // null before the first Start
    std::shared_ptr<MonitorList> m_pMonitors;
    // The monitors' view of this agent, the process-wide one while the monitor list exists.
    std::unique_ptr<MonitorAgent> m_pMonitorView;
    win::HANDLE m_hJoinDomainThread = nullptr;
    // Domain join: the event that ends the join thread's waits (manual reset; set by Stop and
    // the destructor, reset by Start) and the lock that lets only one join thread be started.
    win::HANDLE m_hJoinDomainStopEvent = nullptr;
    std::mutex m_joinDomainLock;
    CKSInstalledSenders m_installedSenders;
    std::map<CKSString, CKSString> m_metadata;
    // Session changes that came before Initialize; the mutex serialises all session handling.
    std::list<KSDelayedSessionEvent> m_delayedEvents;
    std::mutex m_delayedEventsLock;
    // PUBLIC_ADDRESS of the last registration reply that carried one.
    CKSString m_publicAddress;
    // The DCV session that "Sender.Start" made, empty otherwise.
    CKSString m_dcvSessionName;

    // ---- DCV sender (KSAgentDcv.cpp) ----
    // The handlers write the name on the listener's threads; the core reads it at logoff.
    void SetDcvSessionName(const CKSString& name);
    CKSString GetDcvSessionName();
    // At the logoff of a cached session: runs "close-session" for the remembered name and forgets it.
    void CloseDcvSessionAtLogoff();
    std::mutex m_dcvSessionNameLock;

    // ---- Event notifications (KSAgentEvents.cpp) ----
    // A discovery after a delivery through a broker's last address runs at most this often.
    static constexpr win::ULONGLONG kRediscoveryDampingMs = 300000;
    // Delivers one event to one broker with its command's retries, on the calling thread.
    void SendNotification(std::int32_t code, const RegisteredBroker& target, const SessionInfo& session);
    // The destructor's step once the pool has stopped: the tasks no worker began are freed.
    void ReclaimNotificationTasks();
    // A job on one of the agent's pools, counted among the agent's tasks from here: the address
    // watch, the heartbeat, a request. False when it could not be queued (the argument stays the
    // caller's); `drop` frees the argument of one no worker began when the agent ends.
    bool QueueCounted(CKSThreadPool* pool, win::DWORD (*entry)(void* argument), void* argument,
                      void (*drop)(void* argument) = nullptr);
    // The destructor's step once the pools have stopped: the jobs no worker began are let go.
    void ReclaimCountedJobs();
    // The settings the notification tasks read, one reader at a time (the getters store what
    // they read).
    win::WORD ReadRpcPort();
    bool ReadAutoDiscover();
    CKSString GetPublicAddress();
    void SetPublicAddress(const CKSString& address);
    std::mutex m_settingsReadLock;

    // ---- Port change through "Agent.Config.Set" (KSAgentPortChange.cpp) ----
    // Stores the port, hands it to the server record and the desktop-settings header, and
    // restarts the agent once the calling request's reply is written.
    void ChangeRpcPort(win::WORD port);
    // The listener's step after a connection ended: the restart its request recorded, if any.
    void RestartAfterReply();
    static win::DWORD _RestartThread(void* agent);
    std::mutex m_restartLock;  // one restart at a time
    // ---- Credential-provider commands (KSAgentCredProv.cpp) ----
    static constexpr win::DWORD kCredProvWaitMs = 60000;      // LOGIN and UNLOCK answers
    static constexpr win::DWORD kCredProvWipeMs = 60000;      // password left for a provider not waited for
    static constexpr win::DWORD kCredProvLockWaitMs = 15000;  // the session program's lock
    static constexpr win::DWORD kCredProvLockCheckMs = 100;
    // The answer of a command that did not succeed: its ERROR and ERROR_TEXT (empty: none).
    struct CredProvReply {
        std::int32_t code = 0;
        CKSString text;
    };
    // A CredProvCommand with its texts (each may be null); no reply means success. Blocks the
    // caller at most 60000 ms (LOGIN, UNLOCK) or 15000 ms (LOCK).
    std::optional<CredProvReply> SendCommandToCredProv(win::DWORD command, const win::WCHAR* user,
                                                       const win::WCHAR* domain, const win::WCHAR* password);
    // The destructor's step: the pending password wipes run now and their threads end.
    void EndCredProvWipes();
    // Zeroes the block's password kCredProvWipeMs from now unless command `number` was overwritten.
    void ScheduleCredProvWipe(win::ULONGLONG number);
    // One command in flight: held from writing the block until its wait has ended.
    std::mutex m_credProvLock;
    win::ULONGLONG m_credProvCounter = 0;  // the last result event's number, under m_credProvLock
    struct CredProvWipeEvent {
        win::HANDLE handle = nullptr;  // manual reset, set by EndCredProvWipes; made on first use
        ~CredProvWipeEvent();
    } m_credProvWipeEvent;

private:
    // Session handling: the console state after a change, and a logout thread for a session.
    void UpdateConsoleState(win::DWORD session, win::DWORD eventCode);
    void StartLogoutThread(win::DWORD session, win::DWORD delaySeconds, SessionInfo& record);

    // Start's monitor step and Stop's (and the destructor's) clearing of the monitor list.
    void StartMonitors();
    void ClearMonitors();
    // Stop's listener step: as StopXmlRpcServices, when a listening socket exists.
    void StopListener();
    // Uninitialize's step: ends the HTTP server library and frees the server record.
    void FreeServer();
    void CreateCredentialProviderObjects();
    void InitializeFirewall();
    void WaitForAddress();
    void WriteNovellLogin();
    void CreateDesktopSettings();
    void StartAgentThread();
    // Upgrade: a setup that could not be started takes back the shutdown begun for it.
    void ResumeAfterFailedUpgrade(CKSAgentService& service);
    // ---- Background threads (address watch, heartbeat, CPU monitors) ----
    // The heartbeat's re-check of the machine identity after a skipped heartbeat.
    void CheckComputerIdentity();
    // CPU_LOW or CPU_HIGH for the monitor's user, when the user has a cached session.
    void SendCpuNotification(CKSThreshold* threshold, AgentEventType event);
    // Sets the monitor's stop event and waits for its thread at most until `deadline` (ticks).
    void EndCpuMonitor(CKSThreshold* threshold, const CKSString& key, win::ULONGLONG deadline);
    // The destructor's step: every monitor leaves the map and is stopped, all within one wait.
    void StopCpuMonitors();
    // Waits until no agent task or thread still runs, at most `timeoutMs`.
    bool WaitForThreads(win::DWORD timeoutMs);

    // ---- Event notifications (KSAgentEvents.cpp) ----
    bool QueueNotification(AgentEventType event, const SessionInfo* session, const RegisteredBroker& target);
    // One unregistration delivery ended: the last one sets the unregister event.
    void EndUnregistration();
    void RediscoverBroker();
    // Before a request is served: the service record looked up again once the broker
    // address's time to live has run out, and AGENT_START sent to a new broker.
    void RediscoverExpiredBroker();
    std::mutex m_requestRediscoveryLock;
    bool m_bNotificationsClosed = false;  // set by the destructor, under the queued tasks' lock
    bool m_bCountedJobsClosed = false;    // set by the destructor, under the queued jobs' lock
    std::mutex m_publicAddressLock;
    std::mutex m_rediscoveryLock;
    bool m_bRediscovered = false;
    win::ULONGLONG m_lastRediscovery = 0;

    IKSAgentHost& m_host;
    std::mutex m_communicatorLock;
    // Agent tasks and threads that still run.
    std::mutex m_threadsLock;
    int m_nThreads = 0;
    win::HANDLE m_hThreadsDone = nullptr;  // manual reset, set while none runs
    // Manual reset, set while no start thread runs: a stop waits for it before it takes apart
    // what the start builds (monitors, listener, block).
    win::HANDLE m_hStartDone = nullptr;
    std::atomic<win::DWORD> m_startThreadId{0};
};
