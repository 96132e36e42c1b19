// The client program's application object: the settings, the broker communicator, the log, the
// single-instance mutex and the block a second instance hands its command line over with. The
// first instance runs the hidden main dialog; a second one hands over and ends.
#pragma once
#include "connect/app/KSCommandBlock.h"
#include "connect/app/KSCommandLineInfo.h"
#include "connect/app/KSHotkeyList.h"
#include "connect/dialogs/options/IKSOptionsHost.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/IKSStatusWindow.h"
#include "platform/mfc/app/WinApp.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/devices/KSSCReader.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSThreadPool.h"
#include "shared/logging/KSLog.h"

#include <atomic>
#include <memory>
#include <vector>

class CKSKestrovaConnectDlg;
class CKSHtmlDelegateTable;
class CKSStandInDialogs;
class CKSMessage;

class CKSKestrovaConnect : public mfc::CWinApp, public IKSOptionsHost {
public:
    static constexpr const win::WCHAR* kProductName = u"Kestrova Connect";
    static constexpr const char* kVersion = "2024.1.3.0";
    static constexpr const win::WCHAR* kInstanceMutexName = u"NMNdhwuyxKrhfy_1N55C2319N369s7a2QORY085F604WF3L";
    static constexpr const win::WCHAR* kLogMutexName = u"KSC_LOG_CONTROL_MUTEX";
    static constexpr win::UINT kProgramIcon = 128;
    static constexpr win::DWORD kDefaultLanguage = 1024;

    CKSKestrovaConnect();
    ~CKSKestrovaConnect() override;
    CKSKestrovaConnect(const CKSKestrovaConnect&) = delete;
    CKSKestrovaConnect& operator=(const CKSKestrovaConnect&) = delete;

    win::BOOL InitInstance() override;
    int ExitInstance() override;

    // The resource library of the user's language; its identifier (1024 for the built-in one).
    win::DWORD LoadLanguageResources();
    // Windows 7 (6.1, service pack 0) or later.
    static bool IsWindowsSupported();
    bool IsDialogOpen() const;
    void LogSystemInfo() override;
    bool BrowseSaveConnectionFile(const win::WCHAR* title, CKSString& path);
    void SetLogTiming(int mode) override;
    static bool GetHostFromAddress(const win::WCHAR* address, CKSString& host);
    // The main window's keys unregistered, the setting written and loaded, the keys registered.
    void SetHotkeys(const win::WCHAR* text) override;
    void GetInstalledOptions(std::vector<win::UINT>& options) override;
    // Fetches the setup from the broker, checks its publisher and starts it; returns only on a
    // failure (false): a started setup ends this process.
    bool Upgrade(const win::WCHAR* installerPath, bool silent);
    // A plain text in a message box, anything else in the message window, modally. A message
    // without kind or text shows nothing.
    void DisplayMessage(mfc::CWnd* parent, const CKSMessage& message, bool resizable, bool useTemplate,
                        CKSHtmlDelegateTable* htmlCommands, const win::WCHAR* placementKey);
    bool IsShellMode() override;
    // What the broker page and the broker-address prompt use of the program.
    bool IsAdministrator() override { return m_bAdmin; }
    CKSBrokerCommunicator& GetBrokerCommunicator() override { return m_communicator; }
    CKSConnectConfig& GetConfig() override { return m_settings; }
    CKSLog* GetLog() override { return m_pLog.get(); }
    win::HICON GetProgramIcon() override { return m_hIcon; }

    CKSConnectConfig m_settings;
    CKSBrokerCommunicator m_communicator;
    // Read by worker threads while the window thread sets them.
    std::atomic<bool> m_bHoverMenuShowing{false};
    std::atomic<bool> m_bSelectDesktopOpen{false};
    std::atomic<bool> m_bOptionsOpen{false};
    std::atomic<bool> m_bLoginOpen{false};
    std::atomic<bool> m_bUsbListOpen{false};
    std::atomic<bool> m_bAttachDevicesOpen{false};
    std::atomic<bool> m_bMessageOpen{false};
    std::unique_ptr<CKSLog> m_pLog;
    std::unique_ptr<IKSStatusWindow> m_pStatusWindow;
    CKSKestrovaConnectDlg* m_pMainDlg = nullptr;  // also m_pMainWnd
    CKSThreadPool m_taskQueue;
    std::unique_ptr<CKSSCReader> m_pSCReader;
    IKSRFIdeasManager* m_pRFIdeas = nullptr;       // one reference, ours
    bool m_bAdmin = false;
    win::HANDLE m_hInstanceMutex = nullptr;
    bool m_bFirstInstance = true;
    win::DWORD m_resourceLanguage = kDefaultLanguage;
    CKSCommandBlock m_commandBlock;
    CKSCommandLineInfo m_commandLine;
    win::HICON m_hIcon = nullptr;
    CKSHotkeyList m_hotkeys;

    // How the upgrade leaves when its setup started: the process ends (tests replace it).
    static void (*s_exitProcess)(int code);

private:
    bool m_bSystemInfoLogged = false;
    // The client's own dialog makers, with this object as their host, installed when the object
    // is made and no other set is (tests install theirs first).
    std::unique_ptr<CKSStandInDialogs> m_pOwnDialogs;
};
