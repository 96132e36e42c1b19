// The agent program's service module: the Windows service contract (ServiceMain, the control
// handler, status reports), the service thread's message loop, and the control codes of the
// service control manager and the configuration applet turned into calls on the agent core, the
// log and the desktop settings block. It owns the process log, the agent's settings, the agent
// instance identifier, the single-instance mutex holder and the agent core.
#pragma once
#include "agent/core/KSAgentHost.h"
#include "shared/foundation/KSModule.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/rt/WinTypes.h"
#include "platform/service/Service.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/KSLog.h"

#include "agent/core/settings/ServiceControlCode.h"

#include <atomic>
#include <memory>
#include <mutex>

class CKSAgent;
class CKSNamedCriticalSectionFactory;

// The single-instance mutex and whether this process made it.
struct KSInstanceMutex {
    win::HANDLE mutex = nullptr;
    bool created = false;
};

class CKSAgentService : public CKSModule, public IKSAgentHost {
public:
    static constexpr win::DWORD kControlsAccepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN |
                                                    win::SERVICE_ACCEPT_SESSIONCHANGE |
                                                    win::SERVICE_ACCEPT_PRESHUTDOWN;  // 0x185
    static constexpr win::DWORD kWaitHint = 200;
    static constexpr win::DWORD kUnregisterWaitMs = 45000;
    static constexpr win::DWORD kUnregisterStepMs = 300;
    // The Win32 exit code after a dispatcher that could not connect, or a crash.
    static constexpr win::DWORD kServiceSpecificError = 1066;

    CKSAgentService();
    ~CKSAgentService() override;

    // The module of the process (the program's _Module), null while none exists.
    static CKSAgentService* GetInstance();

    // Module initialisation, then the status record in SERVICE_STOPPED. Every service command
    // calls it before it runs.
    bool Init(KSObjectMapEntry* objectMap, win::HINSTANCE instance);
    // Debug mode: Run on this thread. Otherwise the dispatcher, which returns once the service
    // has stopped.
    void Start();

    static void _ServiceMain(win::DWORD argc, win::LPWSTR* argv);
    void ServiceMain(win::DWORD argc, win::LPWSTR* argv);
    static win::DWORD _Handler(win::DWORD control, win::DWORD eventType, win::LPVOID eventData, win::LPVOID context);
    // 0 for every code it takes, ERROR_CALL_NOT_IMPLEMENTED for any other.
    win::DWORD Handler(win::DWORD control, win::DWORD eventType, win::LPVOID eventData);
    // The service loop, until WM_QUIT reaches the service thread.
    void Run();
    // Reports the state; a pending report advances the checkpoint, any other sets it to 0.
    void SetServiceStatus(win::DWORD state, bool pending);
    // Tells the session programs to read their configuration again.
    void NotifyDesktopConfigChanged();
    // After a crash on a guarded entry: SERVICE_STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and
    // the exception's code.
    void ReportCrash(win::DWORD code);

    // True when the named service's current state is `state`; false when the service control
    // manager, the service or the status query fails.
    static bool IsServiceInState(const win::WCHAR* serviceName, win::DWORD state);
    // True when the named service opens with SERVICE_QUERY_CONFIG.
    static bool ServiceExists(const win::WCHAR* serviceName);

    // ---- Start and stop of the agent service through the service control manager ----
    // True when the agent (also under an older name) already runs or StartServiceW succeeded;
    // it does not wait for the service to run.
    static bool StartAgent();
    // Stops the older names first, then "KestrovaAgent"; true when nothing is left running.
    static bool StopAgent();
    // True when the service does not run, or stopped within kStopChecks checks after
    // accepting the stop control.
    static bool StopServiceByName(const win::WCHAR* serviceName);
    static constexpr int kStopChecks = 61;
    static constexpr win::DWORD kStopCheckMs = 1000;
    static constexpr win::DWORD kOlderNamePauseMs = 500;

    // IKSAgentHost
    CKSServiceConfig& GetSettings() override { return m_settings; }
    CKSString& GetInstanceId() override { return m_instanceId; }
    bool IsStopRequested() override { return m_bStopRequested.load(); }
    bool IsShuttingDown() override { return m_bShuttingDown.load(); }
    win::DWORD GetServiceThreadId() override { return m_dwServiceThreadId.load(); }
    bool IsVirtualMachine() override { return m_log.IsVirtualMachine(); }

    win::SERVICE_STATUS GetStatus();
    const win::WCHAR* GetServiceName() const { return m_szServiceName; }
    CKSLog& GetLog() { return m_log; }
    // The agent while it exists; the caller must not keep it past the service loop.
    CKSAgent* GetAgent();
    void SetDebug(bool debug) { m_bDebug = debug; }
    bool IsDebug() const { return m_bDebug; }
    bool IsPreShutdownReceived() const override { return m_bPreShutdown.load(); }
    // Set by the service command, released and made again by the upgrade.
    std::unique_ptr<KSInstanceMutex>& GetInstanceMutex() { return m_pInstanceMutex; }
    // Upgrade: a setup that could not be started takes back the stop request of code 136.
    void CancelStartShutdown() { m_bStopRequested = false; }

private:
    // Stop, shutdown and pre-shutdown: the listener stops, the brokers are told, then (unless
    // `quit` is false) WM_QUIT ends the loop.
    void StopSequence(bool quit);
    void ChangeTraceLevel();
    void ChangeListenPort();
    void ChangeBrokerAddress();
    // The part of Run after WM_QUIT: the wait for pending unregistrations, then the stop steps.
    void WaitForUnregister(CKSAgent* agent);

    // ---- Members in the module's order ----
    win::SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    win::SERVICE_STATUS m_status{};
    std::mutex m_statusLock;  // handler and service thread both report
    win::WCHAR m_szServiceName[256] = {};
    win::HINSTANCE m_hInstance = nullptr;
    CKSServiceConfig m_settings;
    // The agent is used by the handler while the service thread may delete it at the loop's end.
    std::unique_ptr<CKSAgent> m_pAgent;
    std::recursive_mutex m_agentLock;
    CKSString m_instanceId;
    std::unique_ptr<KSInstanceMutex> m_pInstanceMutex;
    std::atomic<win::DWORD> m_dwServiceThreadId{0};
    CKSLog m_log;
    bool m_bDebug = false;
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bShuttingDown{false};
    std::atomic<bool> m_bPreShutdown{false};
    bool m_bComInitialized = false;
    CKSNamedCriticalSectionFactory* m_pFactory = nullptr;
};

// The process's module in the agent program.
extern CKSAgentService _Module;
