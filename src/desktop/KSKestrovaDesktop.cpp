/*
 * Runs the desktop program from start to end for one user session. The constructor opens the log,
 * the instance mutex and the settings shared with the agent. InitInstance then passes a row of
 * gates (registration with the agent, user, single instance, command line), starts the monitor
 * thread and makes the window once that thread reports ready. ExitInstance asks the monitor to
 * stop and waits for a limited time; the destructor waits to the end before it frees what the
 * threads use. The rest finds processes by user and starts or stops the desk helper.
 */
#include "desktop/KSKestrovaDesktop.h"

#include "desktop/KSKestrovaDesktopDlg.h"
#include "desktop/KSPrinterManager.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/net/Winsock.h"
#include "platform/process/Process.h"
#include "platform/process/Psapi.h"
#include "platform/process/Thread.h"
#include "platform/process/Toolhelp.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/rpc/KSAgentCertificate.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSHelpers.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

using namespace win;

namespace {

constexpr UINT kUsageString = 14;
constexpr UINT kBadArgumentString = 141;
constexpr UINT kProgramIcon = 128;
constexpr UINT kCommandExit = 1123;
constexpr DWORD kMutexStateAccess = SYNCHRONIZE | 0x0001;  // synchronise and query its state
constexpr DWORD kProcessTerminate = 0x0001;

std::u16string Shown(const CKSString& text) { return kes::Log::Obfuscate(static_cast<const WCHAR*>(text)); }

CKSString LoadText(UINT id) {
    LPWSTR text = nullptr;
    // With a buffer length of 0, LoadStringW stores a pointer to the resource text itself, which
    // need not end in a null. The copy therefore goes by the returned length. A missing string
    // gives an empty text.
    const int length = LoadStringW(mfc::AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? CKSString(std::u16string(text, static_cast<std::size_t>(length)).c_str()) : CKSString();
}

// Every program of the session may wait on and query the instance mutex; SYSTEM and the
// administrators have it whole.
class InstanceMutexSecurity {
public:
    // An early return leaves m_built false, and Attributes then gives null, with which
    // CreateMutexW applies its default security. SIDs made up to that point are still released by
    // the destructor, as the others stay null.
    InstanceMutexSecurity() {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &m_users) ||
            !AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_system) ||
            !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                      &m_admins))
            return;
        PACL acl = reinterpret_cast<PACL>(m_acl);
        // The order is fixed by the API: the list has to be initialised before entries are added,
        // and it is complete before the descriptor refers to it. The chain stops at the first
        // failure.
        m_built = InitializeAcl(acl, sizeof m_acl, ACL_REVISION) &&
                  AddAccessAllowedAce(acl, ACL_REVISION, kMutexStateAccess, m_users) &&
                  AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, m_system) &&
                  AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, m_admins) &&
                  InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                  SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE);
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    ~InstanceMutexSecurity() {
        for (PSID sid : {m_users, m_system, m_admins})
            if (sid) FreeSid(sid);
    }
    // The attributes point to the descriptor and the descriptor to the list, all inside this
    // object. A copy would point into the original.
    InstanceMutexSecurity(const InstanceMutexSecurity&) = delete;
    InstanceMutexSecurity& operator=(const InstanceMutexSecurity&) = delete;
    SECURITY_ATTRIBUTES* Attributes() { return m_built ? &m_attributes : nullptr; }

private:
    PSID m_users = nullptr, m_system = nullptr, m_admins = nullptr;
    // An access list has to be aligned to a DWORD. The three entries need 8 + 20 + 20 + 24 = 72
    // bytes, counting the header and SIDs with one, one and two sub-authorities.
    alignas(DWORD) BYTE m_acl[256] = {};
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
    bool m_built = false;
};

// The agent writes the public half of the certificate its listener serves into its certificate
// folder "tpc" in its installation folder (the program's own folder when the installation names
// none); the key beside it is the agent's alone. Empty when there is no such file.
CKSString AgentCertificateFile(CKSServiceConfig& agent, CKSString& folder) {
    CKSString install = agent.m_installFolder;
    // The configured folder is joined as it stands, so it has to end in a backslash; the module
    // directory comes without one and gets it here. The folder is handed back even when the file
    // is missing, because the caller names it in the error text.
    if (install.IsEmpty() && KSGetModuleDirectory(install)) install += u"\\";
    folder = install + u"tpc";
    const CKSString path = folder + u"\\" + KS_AGENT_PUBLIC_CERTIFICATE;
    const std::string linuxPath = ToLinuxPath(static_cast<const WCHAR*>(path));
    std::error_code error;
    // The overload with an error code does not throw: a path that cannot be examined counts as no
    // file.
    if (linuxPath.empty() || !std::filesystem::is_regular_file(linuxPath, error)) return CKSString();
    return path;
}

}  // namespace

CKSKestrovaDesktop::CKSKestrovaDesktop() : mfc::CWinApp() {
    CKSServiceConfig& agent = m_settings;
    m_pLog = std::make_unique<CKSLog>(agent.m_logFilePath, CKSLog::MaxFileSizeFromMegabytes(agent.GetTraceFileSize()),
                                      agent.GetTraceLevel(), agent.m_shortName,
                                      static_cast<int>(agent.GetLogNumberOfFilesToKeep()), kLogMutexName,
                                      static_cast<int>(agent.GetLogBackupFrequency()), agent.GetLogBackupTime(), 0, 0x8E,
                                      static_cast<int>(agent.GetLogTimeZone()));
    m_pLog->SetArchiveType(static_cast<int>(agent.GetLogArchiveType()));
    // Remembers the level and time zone the log was started with, so that a later change in the
    // settings can be told from what is in force.
    m_appliedTraceLevel = agent.m_traceLevel;
    m_appliedTimeZone = agent.m_logTimeZone;
    // Without the agent's log (a folder this user cannot write) the program runs unlogged.
    m_pLog->Start(kProductName, Utf8ToUtf16(kVersion).c_str(), false, kLogMutexName);

    InstanceMutexSecurity security;
    m_hInstanceMutex = CreateMutexW(security.Attributes(), FALSE, kInstanceMutexName);
    // Has to follow CreateMutexW directly, before another call changes the last error. When the
    // mutex exists already the handle is still valid, and the error code is what tells the two
    // cases apart.
    m_bInstanceCreated = GetLastError() != ERROR_ALREADY_EXISTS;
    m_pDesktopSettings = agent.GetDesktopSettings();
}

CKSKestrovaDesktop::~CKSKestrovaDesktop() {
    // The monitor uses this object to its end, and may start printer threads until then.
    if (m_hMonitorThread) {
        // The flag is set before the event, so a monitor woken by the event already finds it. The
        // event may still be null, and then the flag alone carries the request.
        m_bStop = true;
        if (HANDLE stop = m_hStopEvent.load()) SetEvent(stop);
        WaitForSingleObject(m_hMonitorThread, INFINITE);
        CloseHandle(m_hMonitorThread);
    }
    // Printer threads are short; they hold this object until they end.
    for (int waited = 0; m_printerThreadsRunning.load() > 0 && waited < 1000; ++waited) Sleep(10);
    if (m_pMainWnd) {
        // ExitInstance may have destroyed the window already, so the handle is checked first. The
        // dialog object was made with new in InitInstance and is deleted here.
        if (m_pMainWnd->GetSafeHwnd()) m_pMainWnd->DestroyWindow();
        delete m_pMainWnd;
        m_pMainWnd = nullptr;
    }
    m_pPrinterManager.reset();
    if (m_hInstanceMutex) CloseHandle(m_hInstanceMutex);
    m_pCommunicator.reset();
    // The log goes last, so that whatever is torn down before it can still write to it.
    m_pLog.reset();
}

// Returning FALSE ends the program before its message loop. The order of the gates matters: the
// user name has to be known before the search for another copy, and both it and the domain go into
// the printer manager.
BOOL CKSKestrovaDesktop::InitInstance() {
    SetRegistryKey(u"Kestrova");

    kes::Log::Inf(u"Starting Winsock 2");
    WSADATA data{};
    // A failure here is just logged; the registration that follows decides whether the program
    // goes on.
    if (const int error = WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
        kes::Log::Err(u"Socket error: {}, WSAStartup failed", error);
        kes::Log::Err(u"Unable to start Winsock 2");
    }

    if (!RegisterWithAgent()) {
        kes::Log::Err(u"Failed to register with agent, exiting");
        return FALSE;
    }

    if (!KSGetCurrentUser(m_user, m_domain, GetCurrentProcess())) {
        kes::Log::Err(u"Unable to get current username, error {}, exiting", GetLastError());
        return FALSE;
    }
    if (_wcsicmp(m_user, u"SYSTEM") == 0) {
        kes::Log::Wrn(u"Running as SYSTEM user is not supported");
        return FALSE;
    }

    // A mutex made by an earlier copy in this session: that copy may be another user's.
    if (!m_bInstanceCreated && GetProcessUser(m_user, m_domain, kProgramImage, true, nullptr)) {
        kes::Log::Inf(u"{} is already running for this user, exiting", kProductName);
        return FALSE;
    }

    // The nothrow form returns null when memory runs out, which the check below relies on.
    m_pPrinterManager.reset(new (std::nothrow) CKSPrinterManager(m_user, m_domain));
    if (!m_pPrinterManager) {
        kes::Log::Err(u"Unable to instantiate printer manager, out of memory, error {}", GetLastError());
        return FALSE;
    }

    ParseCommandLine(m_commandLine);
    if (m_commandLine.m_help) {
        ShowUsage(nullptr);
        return FALSE;
    }
    if (!m_commandLine.m_valid) {
        CKSString text;
        text.Format(static_cast<const WCHAR*>(LoadText(kBadArgumentString)), static_cast<const WCHAR*>(m_commandLine.m_pending));
        mfc::AfxMessageBox(text, MB_ICONWARNING);
        return FALSE;
    }

    m_hIcon = LoadIconW(m_hInstance, MAKEINTRESOURCEW(kProgramIcon));

    // _beginthreadex returns 0 on failure, so the handle is null and the loop below gives up on
    // its first pass.
    m_hMonitorThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _MonitorDesktopSettings, this, 0, nullptr));
    // Looks every 100 ms until the monitor reports ready. A stop flag set in the meantime ends the
    // program before a window is made.
    while (!m_bReady.load()) {
        if (m_bStop.load() || !m_hMonitorThread) {
            kes::Log::Inf(u"Exiting app, make sure {} is running", u"Kestrova Agent");
            return FALSE;
        }
        Sleep(100);
    }

    auto* dialog = new CKSKestrovaDesktopDlg;
    m_pMainWnd = dialog;
    dialog->Create(CKSKestrovaDesktopDlg::IDD, nullptr);
    kes::Log::Trc(u"Created main window({:#x})", reinterpret_cast<std::uintptr_t>(dialog->GetSafeHwnd()));

    kes::Log::Inf(u"{} initialized", kProductName);
    kes::Log::Inf(u"Running as '{}@{}'", Shown(m_user), Shown(m_domain));
    return TRUE;
}

int CKSKestrovaDesktop::ExitInstance() {
    if (m_hMonitorThread) {
        m_bStop = true;
        if (HANDLE stop = m_hStopEvent.load()) SetEvent(stop);
        // Threads stop cooperatively: one that does not answer in time is left running, and the
        // object it works on waits for it before it goes.
        if (WaitForSingleObject(m_hMonitorThread, kMonitorStopWait) == WAIT_TIMEOUT)
            kes::Log::Wrn(u"Agent monitoring blocked, leaving it running until it ends");
    }
    if (WSACleanup() != 0) kes::Log::Err(u"Socket error: {}, WSACleanup failed", WSAGetLastError());
    // Destroys the window but not the dialog object, which the destructor deletes.
    if (m_pMainWnd && m_pMainWnd->GetSafeHwnd()) m_pMainWnd->DestroyWindow();
    return 0;
}

bool CKSKestrovaDesktop::RegisterWithAgent() {
    kes::TraceScope trace(u"RegisterWithAgent");
    if (!m_pDesktopSettings) {
        kes::Log::Err(u"Desktop setting uninitialized");
        return false;
    }
    // The address given here is a placeholder. SetAddress below supplies the loopback address and
    // the port the agent published, before Register is called.
    m_pCommunicator = std::make_unique<CKSAgentCommunicator>(nullptr, 8080);
    WORD port = 0;
    {
        // The shared block is held just long enough to copy the port and is released before the
        // network call, so a slow agent does not keep others waiting for the lock.
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"RegisterWithAgent");
        port = m_pDesktopSettings->GetBlock()->rpcPort;
    }
    std::int32_t code = 0;
    CKSString text;
    CKSString folder;
    const CKSString certificate = AgentCertificateFile(m_settings, folder);
    bool registered = false;
    if (certificate.IsEmpty()) {
        // Without a certificate there is nothing to check the agent against, so no connection is
        // tried and the failure is reported as a network error that names the folder.
        code = KS_RPC_NETWORK_ERROR;
        text.Format(u"No certificate of the agent in '%s'", static_cast<const WCHAR*>(folder));
    } else {
        // The agent's own certificate and no other: the listener's key is made here, not issued.
        kes::KesSSLClientTrust trust;
        trust.pinnedCertificateFile = static_cast<const WCHAR*>(certificate);
        m_pCommunicator->SetTrust(trust);
        m_pCommunicator->SetAddress(u"127.0.0.1", port, 0, 0, true);
        KSAgentRegistration registration;
        registered = m_pCommunicator->Register(registration, &code, &text);
    }
    if (registered) {
        kes::Log::Trc(u"Registered with agent");
        return true;
    }
    // A failed attempt leaves no communicator behind.
    m_pCommunicator.reset();
    kes::Log::Err(u"Failed to register with agent, error {}, {}", code, text);
    return false;
}

// Walks the process snapshot for an image name, compared without case, whose owner is the given
// user. The calling process is taken to match without a look at its owner, unless skipOwn leaves
// it out. False also covers a snapshot that could not be taken.
bool CKSKestrovaDesktop::GetProcessUser(const WCHAR* user, const WCHAR* domain, const WCHAR* imageName, bool skipOwn,
                                        DWORD* processId) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE || !snapshot) return false;
    PROCESSENTRY32W entry{};
    // The snapshot functions check this size and fail when it is not set.
    entry.dwSize = sizeof entry;
    const DWORD own = GetCurrentProcessId();
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, imageName) != 0) continue;
        if (entry.th32ProcessID == own) {
            found = !skipOwn;
        } else {
            HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
            if (!process) {
                kes::Log::Err(u"Failed to get process({}) handle, error {}", imageName, GetLastError());
                // A process that cannot be opened does not end the search; a later one with the
                // same name may still match.
                continue;
            }
            CKSString processUser, processDomain;
            if (!KSGetCurrentUser(processUser, processDomain, process)) {
                kes::Log::Err(u"Failed to get user information for process({}), error {}", entry.th32ProcessID,
                              GetLastError());
            } else {
                // User names are compared without case, domains through the host name comparison.
                found = _wcsicmp(processUser, user) == 0 && KSCompareHostNames(processDomain, domain) == 0;
            }
            CloseHandle(process);
        }
        // The id has to be stored inside the loop: the step to the next process runs before found
        // is tested, so afterwards the entry may describe another process.
        if (found && processId) *processId = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

// True means that this call started the helper. False covers failure and also a helper that was
// already running, whose id and window are still recorded so that StopDeskHelper can reach it.
bool CKSKestrovaDesktop::StartDeskHelper() {
    kes::Log::Trc(u"Starting {}", kDeskHelperImage);
    DWORD running = 0;
    if (GetProcessUser(m_user, m_domain, kDeskHelperImage, false, &running)) {
        kes::Log::Trc(u"Not starting {}, it is already running", kDeskHelperImage);
        m_dwDeskHelperPid = running;
        m_hDeskHelperWnd = KSFindHwndByPid(running);
        if (!m_hDeskHelperWnd) kes::Log::Wrn(u"Unable to find {} window handle, error {}", kDeskHelperImage, GetLastError());
        return false;
    }
    CKSString folder;
    KSGetModuleDirectory(folder);
    const CKSString path = folder + u"\\" + kDeskHelperImage;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &info)) {
        kes::Log::Err(u"Unable to start '{}', error {}", path, GetLastError());
        return false;
    }
    // Gives the helper time to make its window, without which the search below would find none.
    WaitForInputIdle(info.hProcess, INFINITE);
    kes::Log::Trc(u"Started {}", kDeskHelperImage);
    for (HWND window = GetTopWindow(nullptr); window; window = GetWindow(window, GW_HWNDNEXT)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        // Takes the topmost window that belongs to the new process, since the walk follows the Z
        // order from the top.
        if (owner == info.dwProcessId) {
            m_hDeskHelperWnd = window;
            m_dwDeskHelperPid = owner;
            break;
        }
    }
    // Closing the handles does not end the helper. Its process id is enough to open it again
    // later.
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return true;
}

// Asks first and forces later. The exit command is posted, which returns at once, and the window
// is then looked at every 250 ms, ten times, or 2.5 seconds. Without a recorded window nothing is
// done.
void CKSKestrovaDesktop::StopDeskHelper() {
    if (!m_hDeskHelperWnd) return;
    kes::Log::Dig(u"Sending exit to {}", kDeskHelperImage);
    PostMessageW(m_hDeskHelperWnd, WM_COMMAND, kCommandExit, 0);
    for (DWORD waited = 0; waited < 2500; waited += 250) {
        if (!IsWindow(m_hDeskHelperWnd)) return;
        Sleep(250);
    }
    // The loop ends with a sleep, so the window is checked once more before the process is
    // terminated.
    if (!IsWindow(m_hDeskHelperWnd)) return;
    HANDLE process = OpenProcess(kProcessTerminate, FALSE, m_dwDeskHelperPid);
    if (process) {
        if (TerminateProcess(process, 0)) kes::Log::Trc(u"Terminated {} process", kDeskHelperImage);
        CloseHandle(process);
    }
}

void CKSKestrovaDesktop::ShowUsage(const WCHAR* errorText) {
    const CKSString usage = LoadText(kUsageString);
    // Without an error text this is a plain request for help and gets the information icon;
    // otherwise the error is put above the same usage text.
    if (!errorText) {
        mfc::AfxMessageBox(usage, MB_ICONINFORMATION);
        return;
    }
    const CKSString text = CKSString(u"Error: ") + errorText + u"\n\n" + usage;
    mfc::AfxMessageBox(text, MB_ICONERROR);
}
