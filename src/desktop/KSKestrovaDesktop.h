// The session program's application object: it registers the session with the agent, keeps
// one copy per user and session, and runs the monitor of the agent's desktop settings (idle
// time, lock, log level, printers) behind a hidden main window until the session ends.
#pragma once
#include "agent/core/settings/KSDesktopSettings.h"
#include "desktop/KSAgentCommunicator.h"
#include "desktop/KSCommandLineInfo.h"
#include "desktop/KSDesktopConfig.h"
#include "platform/mfc/WinApp.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/KSLog.h"

#include <atomic>
#include <cstdint>
#include <memory>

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
    void CheckIdleTime();
    void OnStopEvent();

    CKSDesktopConfig m_settings;
    CKSDesktopSettings* m_pDesktopSettings = nullptr;  // not owned: the agent settings' opener
    std::unique_ptr<CKSLog> m_pLog;
    CKSString m_user;
    CKSString m_domain;
    win::HANDLE m_hInstanceMutex = nullptr;
    bool m_bInstanceCreated = false;
    std::unique_ptr<CKSPrinterManager> m_pPrinterManager;
    CKSCommandLineInfo m_commandLine;
    win::HICON m_hIcon = nullptr;
    win::HANDLE m_hMonitorThread = nullptr;
    std::atomic<bool> m_bReady{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<win::HANDLE> m_hStopEvent{nullptr};
    win::HWND m_hDeskHelperWnd = nullptr;
    win::DWORD m_dwDeskHelperPid = 0;
    std::unique_ptr<CKSAgentCommunicator> m_pCommunicator;
    win::DWORD m_dwIdleThreshold = 0;
    win::DWORD m_dwPollingInterval = 0xFFFFFFFF;
    std::uint64_t m_lastCancelTime = 0;
};
