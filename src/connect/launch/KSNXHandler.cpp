/*
 * Locates an NX client, launches it on a session file and follows its processes until they end.
 * Initialize settles the program path and a command template from the configured path, the
 * registry, a stored install folder or a search of Program Files, in that order. WriteConfigFile
 * puts the session file's path into the connection info, and Start inserts that path into the
 * template. Start leaves the launcher's handle in m_launcher, which WaitForExit uses to tell
 * whether another client process may still appear, and then closes.
 */
#include "connect/launch/KSNXHandler.h"

#include "connect/launch/KSViewerSettings.h"
#include "platform/process/Process.h"
#include "platform/process/Psapi.h"
#include "platform/process/Thread.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/shell/ShellFolders.h"
#include "platform/sync/CriticalSection.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <string>

using namespace win;

namespace {

constexpr int kPathChars = 260;
// Fifteen rounds with a pause of 2500 ms give a late client process about 38 seconds to show up,
// counting the short launcher waits.
constexpr int kFollowUpTries = 15;
constexpr DWORD kFollowUpPause = 2500;

KSViewerType NxType() {
    KSViewerType type;
    type.m_type = 11;
    return type;
}

// The default value of a key, at most 260 characters; error gets the open's result.
bool ReadDefault(HKEY root, const CKSString& path, CKSString& value, LSTATUS& error) {
    HKEY key = nullptr;
    error = RegOpenKeyExW(root, path, 0, KEY_READ, &key);
    if (error != ERROR_SUCCESS) return false;
    // The spare element leaves room for a terminator after 260 characters, since registry strings
    // may be stored without one. A size of 6 bytes puts it at index 3. Longer data makes the query
    // fail, which yields an empty value.
    WCHAR buffer[kPathChars + 1] = {};
    DWORD size = kPathChars * sizeof(WCHAR);
    DWORD type = 0;
    const LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // Reached only once the key has opened; if the open fails, the caller's value keeps its old
    // content.
    value.Empty();
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return true;  // the key opened
    buffer[std::min<DWORD>(size / sizeof(WCHAR), kPathChars)] = 0;
    value = buffer;
    return true;
}

// Accepts a folder with or without its closing backslash; an empty folder gives the bare name.
CKSString Join(const CKSString& folder, const WCHAR* name) {
    CKSString path = folder;
    if (!path.IsEmpty() && path.GetAt(path.GetLength() - 1) != u'\\') path += u"\\";
    return path + name;
}

// Keeps the backslash: "C:\NX\a.exe" gives "C:\NX\", and a path without one gives an empty string.
CKSString FolderOf(const CKSString& path) {
    const int slash = path.ReverseFind(u'\\');
    return slash < 0 ? CKSString() : path.Left(slash + 1);
}

}  // namespace

CKSNXHandler::CKSNXHandler() : CKSRemoteViewer(NxType(), nullptr) {}

CKSNXHandler::~CKSNXHandler() {
    // Covers a launch that WaitForExit did not clean up. Closing the handle does not end the
    // process.
    if (m_launcher) CloseHandle(m_launcher);
}

// The %1 is the insert that Start fills through FormatMessage; the quotes keep paths with spaces
// in one piece.
CKSString CKSNXHandler::SessionTemplate(const CKSString& path) {
    return CKSString(u"\"") + path + u"\" --session \"%1\"";
}

// Returns the first id in newer's order that older lacks: {4, 8} against {8, 12, 16} gives 12.
// Zero means nothing new.
DWORD CKSNXHandler::FindFirstNewProcessId(const CKSList<DWORD>& older, const CKSList<DWORD>& newer) {
    for (POSITION p = newer.GetHeadPosition(); p;) {
        const DWORD id = newer.GetNext(p);
        bool known = false;
        for (POSITION q = older.GetHeadPosition(); q && !known;) known = older.GetNext(q) == id;
        if (!known) return id;
    }
    return 0;
}

bool CKSNXHandler::Initialize() {
    if (GetConfiguredPath()) {
        m_sessionCommand = SessionTemplate(m_command);
        m_initialized = true;
        ReadVersion();
        return CKSRemoteViewer::Initialize();
    }

    LSTATUS error = ERROR_SUCCESS;
    CKSString className;
    // The result is not checked because a failed read leaves className empty, which leads to the
    // wider HKCR lookup and then to the fixed class name.
    ReadDefault(HKEY_CURRENT_USER, u"Software\\Classes\\.nxs", className, error);
    className.Trim();
    if (className.IsEmpty()) {
        kes::Log::Wrn(u"\"HKCU\\Software\\Classes\\.nxs\" association not found");
        if (ReadDefault(HKEY_CLASSES_ROOT, u".nxs", className, error) && !className.IsEmpty()) {
            className.Trim();
            kes::Log::Inf(u"{} is associated with .nxs file extension", className);
        } else {
            className = u"NoMachine.Client.session";
            kes::Log::Wrn(u"\"HKCR\\.nxs\" association not found, using {}", className);
        }
    }

    CKSString value;
    bool opened = false;
    // Tries three class names, each under HKCU, HKLM and HKCR. The first key that opens ends the
    // search even if its value is empty; in that case the install folder is tried next.
    for (const CKSString& name : {className, CKSString(u"NXClient.session"), CKSString(u"nxs_auto_file")}) {
        CKSString key;
        key.Format(u"Software\\Classes\\%s\\shell\\open\\command", static_cast<const WCHAR*>(name));
        if (ReadDefault(HKEY_CURRENT_USER, key, value, error)) {
            opened = true;
            break;
        }
        kes::Log::Wrn(u"Unable to read 'HKCU\\{}' key, reason {}", key, error);
        if (ReadDefault(HKEY_LOCAL_MACHINE, key, value, error)) {
            opened = true;
            break;
        }
        kes::Log::Wrn(u"Unable to read 'HKLM\\{}' key, reason {}", key, error);
        if (ReadDefault(HKEY_CLASSES_ROOT, name + u"\\shell\\open\\command", value, error)) {
            opened = true;
            break;
        }
        kes::Log::Wrn(u"Unable to read 'HKCR\\{}' key, reason {}, using NXClient.session", name, error);
    }
    if (opened && !value.IsEmpty()) {
        kes::Log::Inf(u"Found '{}' in the registry", value);
        m_sessionCommand = ExpandEnvironment(value);
        // Reduces the command to the bare program path: "C:\NX\a.exe" --session "%1" becomes
        // C:\NX\a.exe. The template above keeps its quotes and arguments.
        CKSString command = value;
        const int session = command.Find(u"--session");
        if (session >= 0) command = command.Left(session);
        command.Replace(u"\"", u"");
        command.Trim();
        m_command = command;
        if (CKSRemoteViewer::Initialize()) return true;
    }

    const CKSString installFolder = KSGetViewerSettings().GetNXInstallPath();
    // A stored folder settles the matter: the Program Files search below is not run, even if the
    // file is missing from the folder.
    if (!installFolder.IsEmpty()) {
        m_command = Join(installFolder, m_windowProcessName);
        kes::Log::Inf(u"Checking access to: {}", m_command);
        if (KSFileExists(m_command)) m_sessionCommand = SessionTemplate(Join(installFolder, m_clientName));
        return CKSRemoteViewer::Initialize();
    }

    // The player is preferred; the client is looked for only when neither Program Files folder
    // holds the player.
    for (const CKSString& program : {m_playerName, m_clientName}) {
        kes::Log::Inf(u"Looking for {}", program);
        CKSString found;
        for (int folderId : {CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES}) {
            WCHAR folder[kPathChars] = {};
            if (!SHGetSpecialFolderPathW(nullptr, folder, folderId, FALSE)) {
                kes::Log::Err(u"SHGetSpecialFolderPath, error {}", win::GetLastError());
                continue;
            }
            if (FindViewerFile(folder, program, true, found)) break;
        }
        if (found.IsEmpty()) {
            kes::Log::Wrn(u"NX client({}) not found", program);
            continue;
        }
        // Stored so that a later Initialize can take the install folder branch instead of
        // searching the disk again.
        KSGetViewerSettings().SetNXInstallPath(FolderOf(found));
        m_sessionCommand = SessionTemplate(found);
        m_command = found;
        kes::Log::Inf(u"Found NX client: '{}'", m_command);
        break;
    }
    return CKSRemoteViewer::Initialize();
}

bool CKSNXHandler::WriteConfigFile(KSCONNECTIONINFO& info, const WCHAR* displayName) {
    // Having no configuration text counts as success, and the file name is cleared so that no
    // earlier path is passed on.
    if (info.m_configFile.IsEmpty()) {
        info.m_connectionFile.Empty();
        return true;
    }
    CKSString name(displayName ? displayName : u"");
    // Windows does not allow these characters in file names. Each becomes a space, so "A/B:1"
    // turns into "A B 1".
    for (const WCHAR reserved : std::u16string(u"\\/:*?\"<>|")) name.Replace(reserved, u' ');
    return KSWriteTempTextFile(info.m_configFile, name, false, info.m_connectionFile, false, nullptr);
}

bool CKSNXHandler::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* launchLock) {
    m_lastError = 0;
    if (m_sessionCommand.IsEmpty()) return false;
    CKSString line;
    line.FormatMessage(m_sessionCommand, static_cast<const WCHAR*>(info.m_connectionFile));
    // Starts that share this lock run one after another. There must be no return before the
    // matching leave; a null lock means no locking.
    if (launchLock) EnterCriticalSection(launchLock);
    // The launch call receives the address of m_launcher, so an earlier handle has to be closed
    // first or it would leak.
    if (m_launcher) {
        CloseHandle(m_launcher);
        m_launcher = nullptr;
    }
    // The lowered copy serves only the search for the client's name; the launch gets the line with
    // its case intact.
    CKSString lower = line;
    lower.MakeLower();
    const bool started = lower.Find(u"nxclient.exe") >= 0
                             ? StartAndFindViewerProcess(line, m_windowProcessName, nullptr, true, &m_launcher)
                             : StartAndFindViewerProcess(line, m_playerProcessName, m_windowProcessName, false, &m_launcher);
    if (launchLock) LeaveCriticalSection(launchLock);
    return started;
}

int CKSNXHandler::WaitForExit(DWORD milliseconds) {
    CKSList<DWORD> before;
    // Taken before the first wait, so a process that appears during that wait counts as new.
    KSListProcessIds(m_windowProcessName, before);
    int result = CKSRemoteViewer::WaitForExit(milliseconds);
    // A timeout here means the launcher still runs although the tracked process wait is over, so a
    // further client process may follow.
    if (result != WAIT_NO_PROCESS && m_launcher && WaitForSingleObject(m_launcher, 25) == WAIT_TIMEOUT) {
        for (int attempt = 0; attempt < kFollowUpTries; ++attempt) {
            if (WaitForSingleObject(m_launcher, 25) != WAIT_TIMEOUT) {
                kes::Log::Inf(u"NX client terminated prior to search");
                result = WAIT_NO_PROCESS;
                break;
            }
            CKSList<DWORD> now;
            KSListProcessIds(m_windowProcessName, now);
            const DWORD pid = FindFirstNewProcessId(before, now);
            if (pid) {
                HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
                if (process) {
                    PROCESS_INFORMATION info{};
                    info.hProcess = process;
                    info.dwProcessId = pid;
                    // Makes the found process the one the base class waits for, so the second wait
                    // covers it.
                    Track(info);
                    result = CKSRemoteViewer::WaitForExit(milliseconds);
                } else {
                    kes::Log::Err(u"Unable to get NX process handle, error {}", win::GetLastError());
                }
                break;
            }
            // Checked after the search and before the pause, so a stop can go unnoticed for about
            // one pause of 2.5 seconds.
            if (m_stopRequested) {
                kes::Log::Inf(u"Connection stopped, done searching");
                result = WAIT_NO_PROCESS;
                break;
            }
            kes::Log::Inf(u"Searching for client process id");
            Sleep(kFollowUpPause);
        }
    }
    // A stopped connection is over: its launcher may run on, but nobody waits for it.
    if (result != WAIT_NO_PROCESS && m_launcher && !m_stopRequested) WaitForSingleObject(m_launcher, milliseconds);
    // Clearing the member keeps the destructor and the next Start from closing the same handle
    // twice.
    if (m_launcher) {
        CloseHandle(m_launcher);
        m_launcher = nullptr;
    }
    return result;
}
