// The update program's module: the service shell around the update job. It reads the client's
// machine settings, writes the client's log, handles the command line (register, unregister,
// run, help), and runs the job once per service start or once in-process.
#pragma once
#include "connect/update/KSKestrovaUpdate.h"
#include "platform/rt/WinTypes.h"
#include "platform/service/Service.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSModule.h"
#include "shared/logging/KSLog.h"

#include <mutex>

// The single-instance mutex of the machine and whether this process made it.
struct KSUpdateInstanceMutex {
    win::HANDLE mutex = nullptr;
    bool created = false;
};

class CKSKestrovaUpdateService : public CKSModule, public CKSKestrovaUpdate {
public:
    static constexpr const win::WCHAR* kServiceName = u"KestrovaUpdate";
    static constexpr const win::WCHAR* kProgramName = u"Kestrova Update";
    static constexpr const win::WCHAR* kVersion = u"2024.1.3.0";
    static constexpr const win::WCHAR* kMutexName = u"Global\\KSUpdateMutex_357AC6C530F4412EA4D08434F21374C8";
    static constexpr const win::WCHAR* kLogMutex = u"KSC_LOG_CONTROL_MUTEX";
    static constexpr win::DWORD kWaitHint = 200;

    CKSKestrovaUpdateService();
    ~CKSKestrovaUpdateService() override;

    // The module of the process, null while none exists.
    static CKSKestrovaUpdateService* GetInstance();

    // The program's entry after the command line was split off: the process exit code.
    int WinMain(const win::WCHAR* commandLine);
    // True when the program goes on as service or in-process job; false when the command line
    // was handled (its box shown).
    bool ParseCommandLine(const win::WCHAR* commandLine);

    static void _ServiceMain(win::DWORD argc, win::LPWSTR* argv);
    static win::DWORD _Handler(win::DWORD control, win::DWORD eventType, win::LPVOID eventData, win::LPVOID context);
    void RunService();
    win::DWORD Handler(win::DWORD control);

    bool IsServiceInState(win::DWORD state);
    void SetServiceStatus(win::DWORD state, bool step);
    bool IsInstalled();
    bool StartUpdateService();
    bool StopUpdateService();

    // The job's Winsock failure: the exit codes of the final status and of the process.
    void SetExitCodes(win::DWORD win32ExitCode, win::DWORD serviceSpecificExitCode);
    win::SERVICE_STATUS GetStatus();
    CKSConnectConfig& GetConfig() { return m_config; }
    CKSLog& GetLog() { return m_log; }

private:
    void InitStatus();
    bool Unregister();
    bool Register();
    bool RunAction();
    void Box(const win::WCHAR* text);

    win::SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    win::SERVICE_STATUS m_status{};
    std::mutex m_statusLock;  // the handler and the service thread both report
    win::WCHAR m_szServiceName[256] = {};
    CKSConnectConfig m_config;
    CKSLog m_log;
    bool m_bComInitialized = false;
    KSUpdateInstanceMutex m_instance;
};
