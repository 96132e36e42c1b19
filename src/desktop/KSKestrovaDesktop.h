// The session program's application object: it registers the session with the agent, keeps
// one copy per user and session, and runs the monitor of the agent's desktop settings (idle
// time, lock, log level, printers) behind a hidden main window until the session ends.
#pragma once
#include "agent/core/settings/KSDesktopSettings.h"
#include "desktop/KSAgentCommunicator.h"
#include "desktop/KSCommandLineInfo.h"
#include "desktop/KSDesktopConfig.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/ui/input/Input.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/KSLog.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CKSPrinterManager;

class CKSKestrovaDesktop : public mfc::CWinApp {
public:
    static constexpr const win::WCHAR* kProductName = u"Kestrova Desktop";
    static constexpr const char* kVersion = "2024.1.4.0";
    static constexpr const win::WCHAR* kInstanceMutexName = u"KSDesktopMutex_8E31E6628E974a2e9DEFA954D253DE4E";
    static constexpr const win::WCHAR* kLogMutexName = u"KSALogMutex";
    static constexpr const win::WCHAR* kProgramImage = u"KestrovaDesktop.exe";
    static constexpr const win::WCHAR* kDeskHelperImage = u"ksdesk.exe";
    // How long the exit waits for the monitor thread; it is never killed (it ends with the process).
    static constexpr win::DWORD kMonitorStopWait = 5000;

    CKSKestrovaDesktop();
    ~CKSKestrovaDesktop() override;

    win::BOOL InitInstance() override;
    int ExitInstance() override;

    bool RegisterWithAgent();
    // Whether a process of that image runs for the user and domain; its id to *processId.
    bool GetProcessUser(const win::WCHAR* user, const win::WCHAR* domain, const win::WCHAR* imageName, bool skipOwn,
                        win::DWORD* processId);
    bool StartDeskHelper();
    void StopDeskHelper();
    void ShowUsage(const win::WCHAR* errorText);

    // The settings monitor thread.
    static unsigned _MonitorDesktopSettings(void* app);
    bool MonitorDesktopSettings();
    void OnDesktopSettingsEvent(win::HANDLE settingsEvent);
    void OnConfigSettings();
    void OnIdleCancel(int index);
    void OnLockWorkstation(const DesktopUserRecord& record, int index);
    void OnPrinterSettings(const DesktopUserRecord& record);
    void OnIdleTimeSettings(const DesktopUserRecord& record);
    void CheckIdleTime();
    bool IdleTimeNotification(std::int32_t eventCode);
    void OnStopEvent();
    // Always true: the session's last input, else the current tick.
    bool GetLastInputTime(win::LASTINPUTINFO& info);
    // Milliseconds from a 32-bit tick to a 64-bit now on the same clock, across the 32-bit wrap;
    // 0 for a tick that is not behind now.
    static std::uint64_t TicksSince(std::uint64_t now, win::DWORD tick);
    // The polling interval for a threshold: its seconds x 25 ms, at most 10000; INFINITE for 0.
    static win::DWORD PollingFor(win::DWORD thresholdMs);

    CKSDesktopConfig m_settings;
    CKSDesktopSettings* m_pDesktopSettings = nullptr;  // not owned: the agent settings' opener
    std::unique_ptr<CKSLog> m_pLog;
    CKSString m_user;
    CKSString m_domain;
    win::HANDLE m_hInstanceMutex = nullptr;
    bool m_bInstanceCreated = false;
    std::unique_ptr<CKSPrinterManager> m_pPrinterManager;
    kes::desktop::CKSCommandLineInfo m_commandLine;
    win::HICON m_hIcon = nullptr;
    win::HANDLE m_hMonitorThread = nullptr;
    std::atomic<bool> m_bReady{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<win::HANDLE> m_hStopEvent{nullptr};
    win::HWND m_hDeskHelperWnd = nullptr;
    win::DWORD m_dwDeskHelperPid = 0;
    std::unique_ptr<CKSAgentCommunicator> m_pCommunicator;
    // Written by the monitor thread, read by others.
    std::atomic<win::DWORD> m_dwIdleThreshold{0};
    std::atomic<win::DWORD> m_dwPollingInterval{0xFFFFFFFF};
    std::uint64_t m_lastCancelTime = 0;
    // What this program last applied of its record: sessions share the header bits, and one
    // session's program may clear a bit before another's has seen it.
    bool m_idleApplied = false;
    win::DWORD m_appliedIdleSeconds = 0;
    std::vector<win::BYTE> m_appliedPrinters;
    win::DWORD m_appliedTraceLevel = 0;
    win::DWORD m_appliedTimeZone = 0;
    std::atomic<int> m_printerThreads{0};         // started, for the tests
    std::atomic<int> m_printerThreadsRunning{0};  // the application outlives them
};
