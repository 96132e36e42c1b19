/*
 * Brings up and closes a VPN tunnel by running the two programs of the Cisco client. Initialize
 * settles the client's folder and fills the paths; Connect then writes the profile as an entry
 * file, starts the GUI client and waits for it to end, while a second thread polls the command
 * client's "stat". The two threads meet in the stop flag and its event, in m_entrySeen and in
 * m_errorFlag. A tunnel that came up is recorded in one process-wide SharedTunnel, and the
 * generation number a handler copies from it decides whether its later Disconnect still counts.
 * Initialize has to run before Connect, which returns false while the client path is empty.
 */
#include "connect/launch/KSCiscoHandler.h"

#include "connect/launch/KSViewerSettings.h"
#include "platform/file/File.h"
#include "platform/file/FileStream.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/shell/Shell.h"
#include "platform/shell/ShellFolders.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/SystemCommandWindows.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string.h>
#include <unistd.h>

using namespace win;

namespace {

// The code below loads this text and the next by their numbers, 138 and 140, not through the
// constants, so an id changed here must be changed there too.
const StringResource kAskAgain(138, u"Path selected does not contain '%s'. Do you wish to continue looking for the correct path?");
const StringResource kBrowseTitle(140, u"Please identify the Cisco VPN Client (vpngui.exe) installation folder.");

// The four times are in milliseconds. The first "stat" comes 3000 ms after the thread starts and
// the 30000 ms limit is counted from then, so a client that never connects is ended after about 33
// s.
constexpr DWORD kFirstStatusDelay = 3000;
constexpr DWORD kStatusRetry = 500;
constexpr ULONGLONG kStatusTimeout = 30000;
constexpr DWORD kDisconnectTimeout = 5000;
// Only the time until a warning is logged; StopStatusMonitor goes on waiting after it without a
// limit.
constexpr DWORD kStatusThreadPatience = 5000;
// Counts characters without the closing zero, so the buffer is declared one longer; its size is
// passed to the registry in bytes.
constexpr DWORD kRegistryChars = 260;

// The tunnel the Cisco client holds for this process. No password is kept. Connect and
// Disconnect change it under the launch lock; the mutex keeps each change whole also for a
// caller that gives no lock.
struct SharedTunnel {
    std::mutex lock;
    std::int32_t vpnType = 0;
    CKSString userName;
    CKSString profile;
    // Connect adds one for each connection that starts or joins the tunnel and Disconnect takes
    // one away; the client is told to disconnect when the last one leaves.
    std::int32_t useCount = 0;
    // Which tunnel this is: 0 when none, a new number for every tunnel brought up.
    std::uint64_t generation = 0;
    // Never set back, so a number is not used twice: a handler still holding 1 cannot be taken for
    // a user of tunnel 2.
    std::uint64_t lastGeneration = 0;
};

// A function-local static is built at the first call, also when two threads arrive together, and
// all handlers of the process then share it.
SharedTunnel& Tunnel() {
    static SharedTunnel tunnel;
    return tunnel;
}

// An empty folder stays empty instead of turning into the root "\". "C:\Empty" becomes
// "C:\Empty\", and "C:\" is left as it is.
CKSString WithBackslash(const CKSString& folder) {
    std::u16string text(static_cast<const WCHAR*>(folder));
    if (!text.empty() && text.back() != u'\\') text += u'\\';
    return CKSString(text.c_str());
}

CKSString Loaded(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

// The command client run with one argument through the process-wide runner.
SystemCommand::Result RunCommandClient(const CKSString& path, const WCHAR* argument, bool capture, DWORD timeout,
                                       bool terminate) {
    SystemCommand::Options options;
    options.captureOutput = capture ? 1 : 0;
    options.log = 1;
    options.timeout = timeout;
    options.terminateOnTimeout = terminate ? 1 : 0;
    options.noWindow = 1;
    SystemCommand::Command command(options);
    command.SetProgram(path).AddArgument(argument);
    return SystemCommandWindows::GetInstance()->Execute(command);
}

// The output names the entry: "Connection Entry: <name>" ending there, so that "LP1" is not
// taken for "LP12".
bool NamesEntry(const std::string& output, const std::string& search) {
    // Goes on past a match that is only the start of a longer name. With the search ending in
    // "LP1" and entries LP12 and LP1 in the output, the first hit is followed by '2' and skipped,
    // the second by a line end and accepted.
    for (std::size_t at = output.find(search); at != std::string::npos; at = output.find(search, at + 1)) {
        const std::size_t end = at + search.size();
        if (end == output.size() || output[end] == '\r' || output[end] == '\n' || output[end] == ' ' ||
            output[end] == '\t')
            return true;
    }
    return false;
}

}  // namespace

// The log texts for one origin of a folder, so that UseFolder makes the same checks for the
// configured folder as for one found elsewhere. The "found" texts and profileFolder need a {} for
// the path; the "missing" ones are logged without an argument.
struct CKSCiscoHandler::Source {
    const WCHAR* guiFound;
    const WCHAR* guiMissing;
    const WCHAR* commandFound;
    const WCHAR* commandMissing;
    const WCHAR* profileFolder;
};

CKSCiscoHandler::CKSCiscoHandler() { m_stopWake = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

CKSCiscoHandler::~CKSCiscoHandler() {
    // The status thread works on this object's members, so it must have ended before the event is
    // closed and the members go.
    StopStatusMonitor();
    if (m_stopWake) CloseHandle(m_stopWake);
    m_password.SecureEmpty();
}

// Only the GUI client decides the result. A missing command client is logged and the folder still
// taken. The paths are filled before the check, and the next candidate overwrites them.
bool CKSCiscoHandler::UseFolder(CKSString folder, const Source& source) {
    folder = WithBackslash(folder);
    m_clientPath = folder + u"vpngui.exe";
    m_commandClientPath = folder + u"vpnclient.exe";
    m_profileFolder = folder + u"Profiles\\";
    if (!KSFileExists(m_clientPath)) {
        kes::Log::Err(source.guiMissing);
        return false;
    }
    kes::Log::Dig(source.guiFound, m_clientPath);
    if (KSFileExists(m_commandClientPath))
        kes::Log::Dig(source.commandFound, m_commandClientPath);
    else
        kes::Log::Err(source.commandMissing);
    kes::Log::Dig(source.profileFolder, m_profileFolder);
    return true;
}

// Loops until the chosen folder holds vpngui.exe or the person gives up. The choice is kept in
// m_browseFolder, so the next round's prompt starts there: after "C:\Empty" and a Yes to the
// question, it opens at "C:\Empty".
bool CKSCiscoHandler::AskForFolder() {
    const CKSString title = Loaded(140);
    const mfc::CWnd* main = mfc::AfxGetMainWnd();
    const HWND owner = mfc::CWnd::SafeHwnd(main);
    for (;;) {
        WCHAR display[MAX_PATH] = {};
        BROWSEINFOW info{};
        info.hwndOwner = owner;
        info.pszDisplayName = display;
        info.lpszTitle = title;
        info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
        info.lpfn = &KSBrowseCallbackProc;
        // Points into m_browseFolder's own text, which therefore must not change until the browse
        // call has returned. Zero means there is no earlier choice to start from.
        info.lParam = m_browseFolder.IsEmpty() ? 0 : reinterpret_cast<LPARAM>(static_cast<const WCHAR*>(m_browseFolder));
        PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
        WCHAR chosen[MAX_PATH] = {};
        // False both for a cancelled prompt, which gives a null list, and for an item that has no
        // file system path; either one ends the search.
        const BOOL hasPath = list && SHGetPathFromIDListW(list, chosen);
        // Read before the list is freed, because that call may overwrite the thread's last error.
        const DWORD error = ::win::GetLastError();
        // The list belongs to the caller, so it is freed here, ahead of every return below.
        if (list) CoTaskMemFree(list);
        if (!hasPath) {
            m_browseFolder.Empty();
            kes::Log::Err(u"Unable to browse for folder, error {}", error);
            kes::Log::Err(u"Unable to find VPN profile path");
            return false;
        }
        m_browseFolder = chosen;
        m_clientPath.Format(u"%s\\vpngui.exe", static_cast<const WCHAR*>(m_browseFolder));
        // The length is tested first because back() on an empty string is undefined.
        if (m_browseFolder.GetLength() > 0 && std::u16string(chosen).back() == u'\\')
            m_clientPath = m_browseFolder + u"vpngui.exe";  // a drive's root has its backslash already
        if (!KSFileExists(m_clientPath)) {
            CKSString question;
            question.Format(138, u"vpngui.exe");
            // No is the default button, so a plain Enter ends the search; any answer but No opens
            // the prompt again.
            if (KSMessageBox(owner, question, mfc::AfxGetAppName(), MB_YESNO | MB_ICONERROR | MB_DEFBUTTON2) == IDNO) {
                kes::Log::Err(u"Unable to find VPN profile path");
                return false;
            }
            continue;
        }
        kes::Log::Dig(u"User specified Cisco VPN gui client: {}", m_clientPath);
        m_browseFolder = WithBackslash(m_browseFolder);
        // Stored with its closing backslash. The next Initialize tries this setting first and so
        // need not ask again.
        KSGetViewerSettings().SetCiscoVpnInstallPath(m_browseFolder);
        m_profileFolder.Format(u"%sProfiles\\", static_cast<const WCHAR*>(m_browseFolder));
        m_commandClientPath = m_browseFolder + u"vpnclient.exe";
        const bool commandFound = KSFileExists(m_commandClientPath);
        if (!commandFound)
            kes::Log::Err(u"Unable to find user specified VPN command client");
        else
            kes::Log::Dig(u"User specified Cisco VPN command client: {}", m_commandClientPath);
        kes::Log::Dig(u"Cisco VPN profile path: {}", m_profileFolder);
        if (!commandFound) kes::Log::Err(u"Unable to find VPN profile path");
        return true;
    }
}

// Tries the setting, the registry, Program Files and at last the person, each only when the ones
// before gave no GUI client. The returned value is the base class's; what AskForFolder returns is
// not used.
bool CKSCiscoHandler::Initialize() {
    static const Source configured{u"Configured Cisco VPN gui client: {}", u"Unable to find configured VPN gui client",
                                   u"Configured Cisco VPN command client: {}",
                                   u"Unable to find configured VPN command client",
                                   u"Configured Cisco VPN profile path: {}"};
    static const Source installed{u"Cisco VPN gui client: {}", u"Unable to find VPN gui client",
                                  u"Cisco VPN command client: {}", u"Unable to find VPN command client",
                                  u"Cisco VPN profile path: {}"};
    bool found = false;
    const CKSString setting = KSGetViewerSettings().GetCiscoVpnInstallPath();
    if (!setting.IsEmpty()) found = UseFolder(setting, configured);
    if (!found) {
        CKSRegistry key;
        WCHAR folder[kRegistryChars + 1] = {};
        // An InstallPath that is present but empty is passed over: WithBackslash leaves it empty,
        // and UseFolder would look for a bare "vpngui.exe" with no folder.
        if (key.Open(u"SOFTWARE\\Cisco Systems\\VPN Client", HKEY_LOCAL_MACHINE, false, true, true) &&
            key.ReadString(u"InstallPath", folder, sizeof(folder)) && folder[0])
            found = UseFolder(folder, installed);
    }
    if (!found) {
        WCHAR programs[MAX_PATH] = {};
        const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, programs);
        if (FAILED(hr)) {
            kes::Log::Err(u"Unable to get Program Files folder, error {:#010x}", static_cast<DWORD>(hr));
        } else {
            CKSString folder;
            // "C:\Program Files" gives "C:\Program Files\Cisco Systems\VPN Client\". The temporary
            // string from WithBackslash lives until this statement ends, so its pointer is valid
            // during Format.
            folder.Format(u"%sCisco Systems\\VPN Client\\", static_cast<const WCHAR*>(WithBackslash(programs)));
            found = UseFolder(folder, installed);
        }
    }
    if (!found) AskForFolder();
    return CKSVPNHandler::Initialize();
}

// False means the whole time went by without a stop. The event ends the wait at once; when it
// could not be created, the plain Sleep runs its full length and the flag is looked at only
// afterwards.
bool CKSCiscoHandler::StopRequestedWithin(DWORD milliseconds) {
    if (m_stopRequested) return true;
    if (m_stopWake) return WaitForSingleObject(m_stopWake, milliseconds) == WAIT_OBJECT_0 || m_stopRequested;
    Sleep(milliseconds);
    return m_stopRequested;
}

// A false result has two meanings that the caller tells apart by failed: set, the command gave a
// non-zero exit code; clear, it ran but did not name the entry. The status thread gives up on the
// first and retries on the second.
bool CKSCiscoHandler::RunStat(bool& failed) {
    failed = false;
    const SystemCommand::Result result = RunCommandClient(m_commandClientPath, u"stat", true, 0, true);
    if (result.exitCode != 0) {
        kes::Log::Err(u"Unable to run Cisco VPN stat, error {}", ::win::GetLastError());
        failed = true;
        return false;
    }
    const std::string output = Utf16ToUtf8(static_cast<const WCHAR*>(result.output));
    kes::Log::Dmp(u"Cisco VPN stat output:", output.data(), static_cast<std::int32_t>(output.size()));
    return NamesEntry(output, "Connection Entry: " + Utf16ToUtf8(static_cast<const WCHAR*>(m_entryName)));
}

// Runs on the status thread and reads m_entryName, so the name must be set before the thread
// starts. It ends on a stop request, when the entry is seen, when "stat" fails or when the time is
// up.
void CKSCiscoHandler::MonitorVPNStatus() {
    if (StopRequestedWithin(kFirstStatusDelay)) return;
    const std::string search = "Connection Entry: " + Utf16ToUtf8(static_cast<const WCHAR*>(m_entryName));
    kes::Log::Dig(u"VPN search string: '{}'", CKSString(Utf8ToUtf16(search).c_str()));
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (m_stopRequested) return;
        bool failed = false;
        if (RunStat(failed)) {
            // The client is left running here; Connect keeps waiting until it ends by itself.
            m_entrySeen = true;
            return;
        }
        if (failed) {
            // Ending the client releases Connect from its endless wait, and the flag then makes it
            // return false.
            m_errorFlag = 1;
            TerminateClient();
            return;
        }
        // Tested after a "stat", so the limit is not exact: at 29800 ms another 500 ms wait and
        // one more "stat" still follow.
        if (GetTickCount64() - start <= kStatusTimeout) {
            if (StopRequestedWithin(kStatusRetry)) return;
            continue;
        }
        kes::Log::Trc(u"Timeout waiting for VPN connection");
        m_errorFlag = 1;
        TerminateClient();
        return;
    }
}

unsigned CKSCiscoHandler::_MonitorVPNStatus(void* handler) {
    // An exception that left a thread's entry function would end the whole process, so it is
    // logged and stops here.
    try {
        static_cast<CKSCiscoHandler*>(handler)->MonitorVPNStatus();
    } catch (...) {
        kes::Log::Exp(u"CKSCiscoHandler::MonitorVPNStatus exited abnormally!");
    }
    return 1;
}

void CKSCiscoHandler::StartStatusMonitor() {
    // One status thread per handler: a second call does nothing while the first thread's handle is
    // still held.
    if (m_statusThread) return;
    // Both are cleared before the thread exists. The event stays set after an earlier stop, and a
    // new thread would take it for its own and return at once.
    m_stopRequested = false;
    if (m_stopWake) ResetEvent(m_stopWake);
    // When this fails Connect goes on without polling, and its last "stat" after the client's end
    // decides.
    m_statusThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &_MonitorVPNStatus, this, 0, nullptr));
    if (!m_statusThread)
        kes::Log::Wrn(u"Unable to start VPN status monitor thread, error {}", ::win::GetLastError());
}

void CKSCiscoHandler::StopStatusMonitor() {
    if (!m_statusThread) return;
    // The flag stops a thread that is between two waits, the event one that is inside a wait.
    m_stopRequested = true;
    if (m_stopWake) SetEvent(m_stopWake);
    // A "stat" under way ends within its own time-out; the thread is never cut short.
    if (WaitForSingleObject(m_statusThread, kStatusThreadPatience) == WAIT_TIMEOUT) {
        kes::Log::Wrn(u"VPN status monitor still running, waiting for it to end");
        WaitForSingleObject(m_statusThread, INFINITE);
    }
    CloseHandle(m_statusThread);
    // Cleared so that the call can be repeated: Connect stops the thread, and the destructor calls
    // again.
    m_statusThread = nullptr;
}

bool CKSCiscoHandler::Connect(const KSVPNINFO& vpn, CRITICAL_SECTION* launchLock) {
    if (m_clientPath.IsEmpty()) return false;
    // Held until Connect returns, the wait for the client included, so other launches using the
    // same lock wait that long.
    CKSAutoLock hold(launchLock);
    m_vpnType = vpn.m_type;
    m_userName = vpn.m_userName;
    m_password = vpn.m_password;
    m_profile = vpn.m_profile;
    // The handler's copy of the password goes when Connect returns, whichever way.
    struct Wipe {
        CKSString& password;
        ~Wipe() { password.SecureEmpty(); }
    } wipe{m_password};

    SharedTunnel& tunnel = Tunnel();
    bool closeOld = false;
    {
        std::lock_guard<std::mutex> g(tunnel.lock);
        // The profile text decides whether a tunnel can be shared. A match raises the count, from
        // 1 to 2 for instance, and takes over the generation without starting the client.
        if (tunnel.useCount > 0) {
            if (m_profile == tunnel.profile) {
                ++tunnel.useCount;
                m_tunnelGeneration = tunnel.generation;
                return true;
            }
            // Another profile: the tunnel is replaced, so no connection of the old one closes the new.
            tunnel.useCount = 0;
            tunnel.generation = 0;
            closeOld = true;
        }
    }
    // Runs outside the mutex because the program may take up to 5 s. "disconnect" names no entry,
    // so it has to come before the new tunnel is started.
    if (closeOld) DisconnectTunnel();

    if (m_profile.IsEmpty()) {
        kes::Log::Err(u"Profile to establish VPN tunnel not provided");
        return false;
    }

    // The name serves as file name, client argument and search text for "stat". The tick count is
    // cut to 32 signed bits, so it turns negative after about 24.8 days: 2147483648 gives
    // "LP-2147483648".
    m_entryName.Format(u"LP%d", static_cast<std::int32_t>(static_cast<std::uint32_t>(GetTickCount64())));
    CKSString profileFile;
    profileFile.Format(u"%s%s%s", static_cast<const WCHAR*>(m_profileFolder), static_cast<const WCHAR*>(m_entryName),
                       u".pcf");
    // Made anew, never through a file or link already there under that name, and readable by
    // this account alone: the entry holds the group password. Written in text mode (CR LF).
    const std::string profilePath = ToLinuxPath(static_cast<const WCHAR*>(profileFile));
    const int file = profilePath.empty() ? -1
                                         : ::open(profilePath.c_str(),
                                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) {
        std::string text;
        for (const char c : Utf16ToUtf8(static_cast<const WCHAR*>(m_profile))) {
            if (c == '\n') text += '\r';
            text += c;
        }
        std::size_t written = 0;
        int error = 0;
        // One write may take only part of the bytes, so the loop goes on from what was written,
        // and a call broken off by a signal is repeated.
        while (written < text.size()) {
            const ssize_t n = ::write(file, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = errno;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(file);
        if (written < text.size()) kes::Log::Err(u"Bad write of profile, error {}", error);
        // The text held the group password. Unlike memset on a buffer about to die, this call is
        // not optimised away.
        explicit_bzero(text.data(), text.size());
    } else {
        if (!profilePath.empty()) ::win::SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        kes::Log::Err(u"Unable to write profile({}) to disk, error {}", profileFile, ::win::GetLastError());
        // An empty name tells the cleanup below that no file was made here, so one that already
        // had this name is not deleted.
        profileFile.Empty();
    }

    // Cleared before the thread that may set it is started.
    m_entrySeen = false;
    StartStatusMonitor();

    // Quoting keeps a value with blanks or quotes in one argument: the user "bob smith" arrives
    // whole. The line holds the password, so it must not be logged.
    std::u16string commandLine = u"\"" + std::u16string(static_cast<const WCHAR*>(m_clientPath)) + u"\" -sc -user " +
                                 QuoteCommandLineArgument(static_cast<const WCHAR*>(m_userName)) + u" -pwd " +
                                 QuoteCommandLineArgument(static_cast<const WCHAR*>(m_password)) + u" " +
                                 (m_entryName.IsEmpty() ? std::u16string()
                                                        : QuoteCommandLineArgument(static_cast<const WCHAR*>(m_entryName)));
    const bool started = StartClient(commandLine);
    if (!started) {
        kes::Log::Err(u"Unable to start Cisco VPN client, error {}", ::win::GetLastError());
    } else {
        // Until the client ends: by itself, or ended by the status thread when it gives up.
        WaitForExit(INFINITE);
    }

    if (!profileFile.IsEmpty() && !DeleteFileW(profileFile))
        kes::Log::Wrn(u"Unable to remove temporary profile, error {}", ::win::GetLastError());
    // Once the thread has ended, m_entrySeen and m_errorFlag can no longer change and are read
    // below.
    StopStatusMonitor();

    if (!started || m_errorFlag != 0) return false;
    if (!m_entrySeen) {
        // The client ended before the status thread decided: a client that failed is no tunnel,
        // otherwise one last "stat" tells.
        DWORD exitCode = 0;
        const bool ended = ClientEnded(&exitCode);
        bool failed = false;
        if (ended && exitCode != 0) {
            kes::Log::Err(u"Cisco VPN client ended with exit code {}", exitCode);
            m_errorFlag = 1;
            return false;
        }
        if (!RunStat(failed)) {
            // RunStat has logged its own failure already; this message is for a "stat" that ran
            // but did not name the entry.
            if (!failed) kes::Log::Err(u"Cisco VPN entry {} not connected after the client ended", m_entryName);
            m_errorFlag = 1;
            return false;
        }
    }
    std::lock_guard<std::mutex> g(tunnel.lock);
    tunnel.vpnType = m_vpnType;
    tunnel.userName = m_userName;
    tunnel.profile = m_profile;
    // Reached only with the entry seen connected. Under a common launch lock the count goes from 0
    // to 1 here, and the tunnel gets its new number.
    ++tunnel.useCount;
    tunnel.generation = ++tunnel.lastGeneration;
    m_tunnelGeneration = tunnel.generation;
    return true;
}

void CKSCiscoHandler::Disconnect(CRITICAL_SECTION* launchLock) {
    CKSAutoLock hold(launchLock);
    SharedTunnel& tunnel = Tunnel();
    bool close = false;
    {
        std::lock_guard<std::mutex> g(tunnel.lock);
        // Only the tunnel this handler joined: a replaced one is gone already.
        if (m_tunnelGeneration == 0 || m_tunnelGeneration != tunnel.generation || tunnel.useCount <= 0) {
            m_tunnelGeneration = 0;
            return;
        }
        // Cleared on both ways out, so a second Disconnect of the same handler changes nothing.
        m_tunnelGeneration = 0;
        // Compares the count from before the subtraction: 2 becomes 1 and the tunnel stays, 1
        // becomes 0 and it is closed.
        if (tunnel.useCount-- <= 1) {
            tunnel.useCount = 0;
            tunnel.generation = 0;
            close = true;
        }
    }
    if (close) DisconnectTunnel();
}

// A failure is only logged: both callers have cleared the shared record before they call.
void CKSCiscoHandler::DisconnectTunnel() {
    if (m_commandClientPath.IsEmpty()) return;
    const SystemCommand::Result result =
        RunCommandClient(m_commandClientPath, u"disconnect", false, kDisconnectTimeout, true);
    if (result.exitCode != 0)
        kes::Log::Wrn(u"Unable to disconnect from Cisco VPN, error {}", ::win::GetLastError());
}

// Gives null for any other type, which the caller has to test. The new handler has no paths until
// its Initialize has run.
std::shared_ptr<IKSVPNHandler> KSCreateVPNHandler(std::int32_t vpnType) {
    if (vpnType == KSVPNINFO::VPN_CISCO) return std::make_shared<CKSCiscoHandler>();
    return nullptr;
}
