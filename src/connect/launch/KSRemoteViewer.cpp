/*
 * Starts external viewer programs and keeps track of their process until it ends or is stopped.
 * The command line sits in m_command, set by a subclass or by the configured path; Initialize
 * checks the executable it names and derives the working folder from it. RunProgram or
 * StartAndFindViewerProcess then creates the process and hands its handles to Track. WaitForExit
 * blocks on that process and on a stop event it creates for the wait, and gives up the handles
 * afterwards. The process information and the event are shared with Stop and SignalStop, which may
 * run on another thread, so they are touched under m_lock.
 */
#include "connect/launch/KSRemoteViewer.h"

#include "connect/launch/KSViewerSettings.h"
#include "platform/file/File.h"
#include "platform/process/Environment.h"
#include "platform/process/Psapi.h"
#include "platform/process/Toolhelp.h"
#include "platform/registry/Registry.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <string>

using namespace win;

namespace {

constexpr int kPathChars = 260;
// After the first settling second, 15 attempts with 2500 ms between them make a search of about
// 37.5 seconds.
constexpr int kSearchAttempts = 15;
constexpr DWORD kSearchPause = 2500;
constexpr DWORD kLauncherSettle = 1000;

// Nulls the caller's handle as well, so a second call, such as the destructor's after WaitForExit,
// does nothing.
void CloseIf(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// Drive and folder of a path, joined again: everything up to and including the last backslash.
CKSString FolderOf(const CKSString& path) {
    // Either slash counts, whichever comes last. "C:\Viewers\viewer.exe" has it at index 10, so
    // Left(11) gives "C:\Viewers\"; a bare file name gives -1 and an empty folder.
    const int slash = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
    return slash < 0 ? CKSString() : path.Left(slash + 1);
}

// The suffix is added to the name only: "nxplayer.bin" matches the image "nxplayer.bin.exe", but
// the name "viewer.exe" does not match an image "viewer".
bool SameImageName(const WCHAR* image, const WCHAR* name) {
    if (_wcsicmp(image, name) == 0) return true;
    // Linux programs have no extension; the snapshot shows them with ".exe" added.
    return _wcsicmp(image, (std::u16string(name) + u".exe").c_str()) == 0;
}

// The default value of a key, at most 260 characters; false when the key does not open or the
// value is missing or not text. *error gets the Win32 error of a failed open.
bool ReadDefault(HKEY root, const CKSString& path, CKSString& value, LSTATUS* error = nullptr) {
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(root, path, 0, KEY_READ, &key);
    if (error) *error = st;
    if (st != ERROR_SUCCESS) return false;
    // The extra element is not offered to the query, which leaves room for the terminator written
    // below.
    WCHAR buffer[kPathChars + 1] = {};
    DWORD size = kPathChars * sizeof(WCHAR);
    DWORD type = 0;
    // A value longer than the buffer makes the query fail with ERROR_MORE_DATA, so it is refused
    // and not cut short.
    st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Registry text may be stored without its terminating zero. The size is in bytes: 8 bytes are
    // 4 characters, so the zero goes to index 4.
    buffer[std::min<DWORD>(size / sizeof(WCHAR), kPathChars)] = 0;
    value = buffer;
    return true;
}

}  // namespace

// A null viewer name is stored as empty, which makes GetViewerName derive one from the path.
CKSRemoteViewer::CKSRemoteViewer(const KSViewerType& type, const WCHAR* viewerName)
    : m_type(type.m_type), m_viewerName(viewerName ? viewerName : u"") {
    // Only the other-client viewer keeps a name of its own; the rest are named by their number.
    if (type.m_type == 20) m_typeName = type.m_name;
}

CKSRemoteViewer::~CKSRemoteViewer() {
    CloseIf(m_processInfo.hProcess);
    CloseIf(m_processInfo.hThread);
    CloseIf(m_stopEvent);
}

KSViewerType CKSRemoteViewer::GetType() {
    KSViewerType type;
    type.m_type = m_type;
    type.m_name = m_typeName;
    return type;
}

// Needs m_command to be set. An unquoted command is taken whole as the file name, so arguments can
// follow only a quoted path.
bool CKSRemoteViewer::Initialize() {
    const CKSString path = GetViewerPath();
    if (path.IsEmpty()) return false;
    if (!KSFileExists(path)) return false;
    m_workingFolder = FolderOf(path);
    // A version that was already read, for example by ReadVersion, is kept; only an all-zero one
    // is filled in here.
    if (m_version.m_major == 0 && m_version.m_minor == 0 && m_version.m_build == 0 && m_version.m_revision == 0) {
        KSGetFileVersion(m_version, path, nullptr);
        kes::Log::Inf(u"Viewer({}) version {}", path, m_version.ToString());
    }
    m_initialized = true;
    return true;
}

// For "C:\NX\launcher.exe" in quotes with arguments behind it, the closing quote is at index 19
// and Mid(1, 18) gives the bare path. Without a closing quote the command comes back unchanged,
// opening quote included.
CKSString CKSRemoteViewer::GetViewerPath() {
    if (m_command.GetLength() > 1 && m_command.GetAt(0) == u'"') {
        const int close = m_command.Find(u'"', 1);
        if (close < 0) return m_command;
        return m_command.Mid(1, close - 1);
    }
    return m_command;
}

// A fixed name wins; otherwise the name is the folder path below Program Files, or the file name
// without its extension for a program elsewhere. Empty means that no name could be derived.
CKSString CKSRemoteViewer::GetViewerName() {
    if (!m_viewerName.IsEmpty()) return m_viewerName;
    const CKSString path = GetViewerPath();
    kes::Log::Trc(u"Get viewer name for '{}'", path);
    // This also finds "\Program Files (x86)", because the name starts only after the next
    // backslash.
    const int programFiles = path.Find(u"\\Program Files");
    const int last = path.ReverseFind(u'\\');
    if (programFiles >= 0) {
        const int first = path.Find(u'\\', programFiles + 1);
        // With the program directly in Program Files, both searches end at the same backslash and
        // no folder is left to name it.
        if (first < 0 || first >= last) return CKSString();
        // In "C:\Program Files\TGX\bin\tgx.exe" first is 16 and last is 24, so Mid(17, 7) gives
        // "TGX\bin" and the cut below leaves "TGX".
        CKSString name = path.Mid(first + 1, last - first - 1);
        const int bin = name.Find(u"\\bin");
        if (bin >= 0) name = name.Left(bin);
        return name;
    }
    if (last < 0) return CKSString();
    const int dot = path.ReverseFind(u'.');
    // A dot before the last backslash belongs to a folder: "C:\Tools.d\nxplayer" has its dot at 8
    // and the backslash at 10. A missing dot gives -1 and ends here too.
    if (dot <= last) return CKSString();
    return path.Mid(last + 1, dot - last - 1);
}

// Replaces m_command only when the setting has a value, so a caller that gets false still has its
// former command. The file itself is not checked here; Initialize does that.
bool CKSRemoteViewer::GetConfiguredPath() {
    CKSString name = GetType().GetName();
    if (name.Find(u"_VNC") >= 0) name = u"VNC";
    const CKSString value = KSGetViewerSettings().GetPath(name);
    if (value.IsEmpty()) return false;
    m_command = value;
    kes::Log::Inf(u"Using config value '{}' for '{}'", value, name);
    return true;
}

// Unlike Initialize, this does not check that the file exists, and it changes neither the working
// folder nor m_initialized.
void CKSRemoteViewer::ReadVersion() {
    if (m_command.IsEmpty()) return;
    if (m_version.m_major || m_version.m_minor || m_version.m_build || m_version.m_revision) return;
    const CKSString path = GetViewerPath();
    KSGetFileVersion(m_version, path, nullptr);
    kes::Log::Inf(u"Viewer({}) version {}", path, m_version.ToString());
}

bool CKSRemoteViewer::FindViewerFile(const WCHAR* folder, const WCHAR* name, bool recursive, CKSString& path) {
    if (m_silent) return false;
    return KSFindFile(folder, name, recursive, path);
}

CKSString CKSRemoteViewer::ExpandEnvironment(const WCHAR* text) {
    WCHAR buffer[kPathChars] = {};
    const DWORD needed = ExpandEnvironmentStringsW(text, buffer, kPathChars);
    // The count returned includes the terminator, so 260 still fits and 261 does not. On failure
    // the text is returned unexpanded, and callers cannot tell this from text without variables.
    if (needed == 0 || needed > static_cast<DWORD>(kPathChars)) {
        kes::Log::Err(u"'ExpandEnvironmentStrings()' failed, code: {}", needed == 0 ? win::GetLastError() : ERROR_MORE_DATA);
        return CKSString(text);
    }
    return CKSString(buffer);
}

// Works in two steps: the extension's own key gives the class name, then four command keys are
// tried in order. When no command is found, command and folder stay as they were, but className
// has been filled in.
bool CKSRemoteViewer::FindAssociatedCommand(const WCHAR* extension, CKSString& command, CKSString& folder,
                                            CKSString& className) {
    const CKSString ext(extension ? extension : u"");
    const CKSString dotted = CKSString(u".") + ext;
    LSTATUS error = ERROR_SUCCESS;
    CKSString value;
    if (ReadDefault(HKEY_CLASSES_ROOT, dotted, value, &error)) {
        value.Trim();
        className = value;
    }
    if (!className.IsEmpty()) {
        kes::Log::Inf(u"{} extension classes key: {}", dotted, className);
    } else {
        className = ext + u"file";
        // Success with no class name means that the key opened but held no usable text, while an
        // error means that it did not open.
        if (error == ERROR_SUCCESS)
            kes::Log::Wrn(u"Missing default {} extension association, using {}", dotted, className);
        else
            kes::Log::Wrn(u"No {} extension association found, error {}, using {}", dotted, error, className);
    }

    // The first place with a non-empty command wins. For "tgx" the first two are
    // Software\Classes\tgxfile\shell\open\command under the user and then the machine; they use
    // the "file" name even when the extension names another class.
    const struct {
        HKEY root;
        CKSString path;
    } places[] = {
        {HKEY_CURRENT_USER, CKSString(u"Software\\Classes\\") + ext + u"file\\shell\\open\\command"},
        {HKEY_LOCAL_MACHINE, CKSString(u"Software\\Classes\\") + ext + u"file\\shell\\open\\command"},
        {HKEY_CLASSES_ROOT, className + u"\\shell\\open\\command"},
        {HKEY_CLASSES_ROOT, ext + u"_auto_file\\shell\\open\\command"},
    };
    CKSString found;
    bool have = false;
    for (const auto& place : places) {
        if (ReadDefault(place.root, place.path, found, &error) && !found.IsEmpty()) {
            have = true;
            break;
        }
    }
    if (!have) {
        // The error is that of opening the last place only. If that key opened but held no
        // command, it is zero and is logged as "file not found" instead.
        kes::Log::Wrn(u"No {} extension association found, error {}", dotted,
                      error == ERROR_SUCCESS ? static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) : error);
        return false;
    }
    kes::Log::Inf(u"Found '{}' in registry", found);
    CKSString expanded = ExpandEnvironment(found);
    // One pass turns four backslashes in a row into two, so it is repeated until nothing is
    // replaced.
    while (expanded.Replace(u"\\\\", u"\\") > 0) {
    }
    command = expanded;
    folder = FolderOf(command);
    kes::Log::Inf(u"{} extension is associated with: {}", dotted, command);
    return true;
}

// Takes over both handles, so the caller must not close them, and closes those of a process
// tracked earlier. The mutex is not recursive: never call this with m_lock held.
void CKSRemoteViewer::Track(const PROCESS_INFORMATION& info) {
    std::lock_guard<std::mutex> g(m_lock);
    CloseIf(m_processInfo.hProcess);
    CloseIf(m_processInfo.hThread);
    m_processInfo = info;
}

bool CKSRemoteViewer::RunProgram(const WCHAR* commandLine) {
    // CreateProcessW may write into its command line, so it gets a copy of its own.
    std::u16string line(commandLine ? commandLine : u"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                        nullptr, m_workingFolder.IsEmpty() ? nullptr : static_cast<const WCHAR*>(m_workingFolder),
                        &startup, &info))
        return false;
    // Tracked before the wait below, which has no time limit, so that Stop on another thread can
    // already end the process.
    Track(info);
    WaitForInputIdle(info.hProcess, INFINITE);
    return true;
}

// Compares the process ids before and after the launch to find the viewer. True means that the
// launcher started, even if no viewer was found and the launcher stays tracked. False means a
// failed start, a stop, or an early end of the launcher when that is checked. *launcher is written
// only when a viewer takes over, and the caller must then close that handle.
bool CKSRemoteViewer::StartAndFindViewerProcess(const WCHAR* commandLine, const WCHAR* viewerName,
                                                const WCHAR* alternateName, bool checkEarlyExit, HANDLE* launcher) {
    // The lists must be taken before the launch, because a viewer that is already running is told
    // from the new one only by its id being in them.
    CKSList<DWORD> before, beforeAlternate;
    KSListProcessIds(viewerName, before);
    if (alternateName) KSListProcessIds(alternateName, beforeAlternate);

    std::u16string line(commandLine ? commandLine : u"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION launched{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                        nullptr, m_workingFolder.IsEmpty() ? nullptr : static_cast<const WCHAR*>(m_workingFolder),
                        &startup, &launched))
        return false;
    Track(launched);
    WaitForInputIdle(launched.hProcess, INFINITE);
    Sleep(kLauncherSettle);

    // Gives the first id that is not among the known ones, in snapshot order: with 400 known and
    // 400, 512 running it returns 512. A null name or an unreadable snapshot gives 0, which the
    // loop takes as not found yet.
    auto firstNew = [](const WCHAR* name, const CKSList<DWORD>& known) -> DWORD {
        CKSList<DWORD> now;
        if (!name || !KSListProcessIds(name, now)) return 0;
        for (POSITION p = now.GetHeadPosition(); p;) {
            const DWORD id = now.GetNext(p);
            bool old = false;
            for (POSITION q = known.GetHeadPosition(); q && !old;) old = known.GetNext(q) == id;
            if (!old) return id;
        }
        return 0;
    };

    DWORD found = 0;
    for (int attempt = 1; attempt <= kSearchAttempts; ++attempt) {
        // This comes before the look for viewers, so a launcher that has exited fails the search
        // even if its viewer is running. Ask for the check only with launchers that stay.
        if (checkEarlyExit && WaitForSingleObject(launched.hProcess, 25) != WAIT_TIMEOUT) {
            kes::Log::Err(u"Client terminated prior to search");
            return false;
        }
        const DWORD viewer = firstNew(viewerName, before);
        const DWORD alternate = firstNew(alternateName, beforeAlternate);
        // Tested before the main name, so the alternate wins when both appear in one attempt.
        if (alternate) {
            kes::Log::Inf(u"Found viewer pid({}) using alternate viewer name", alternate);
            found = alternate;
            break;
        }
        if (viewer) {
            found = viewer;
            break;
        }
        // Checked after the look, so a viewer that has just appeared is not left running: it goes
        // on to the takeover below, which ends it when a stop was requested.
        if (m_stopRequested) {
            kes::Log::Inf(u"Connection stopped, done searching");
            return false;
        }
        kes::Log::Inf(u"Searching for client process id, attempt {}", attempt);
        Sleep(kSearchPause);
    }
    if (!found) return true;  // the launcher stays tracked

    // The launcher created this process, so there is only an id and a handle must be opened. If
    // that fails, the launcher stays tracked and the start still counts as successful.
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, found);
    if (!process) {
        kes::Log::Err(u"Unable to get connection process handle, error {}", win::GetLastError());
        return true;
    }
    std::lock_guard<std::mutex> g(m_lock);
    // A stop that came meanwhile ended the launcher; the viewer it found is ended as well.
    if (m_stopRequested) TerminateProcess(process, 0);
    // The thread handle is the launcher's; a process opened by its id brings none, hence the zero
    // thread id below.
    CloseIf(m_processInfo.hThread);
    if (launcher)
        *launcher = m_processInfo.hProcess;
    else
        CloseHandle(m_processInfo.hProcess);
    m_processInfo.hProcess = process;
    m_processInfo.dwProcessId = found;
    m_processInfo.dwThreadId = 0;
    return true;
}

bool CKSRemoteViewer::WriteConfigFile(KSCONNECTIONINFO& info, const WCHAR* /*displayName*/) {
    if (info.m_configFile.IsEmpty()) {
        // Clears a path left from an earlier use, or DeleteConfigFile would try to remove that
        // file.
        info.m_connectionFile.Empty();
        return true;
    }
    return KSWriteTempTextFile(info.m_configFile, u"KSESS", true, info.m_connectionFile, false, nullptr);
}

void CKSRemoteViewer::DeleteConfigFile(KSCONNECTIONINFO& info) {
    const CKSString& path = info.m_connectionFile;
    if (!path.IsEmpty()) {
        kes::Log::Inf(u"Removing connection file '{}'", path);
        if (!KSFileExists(path)) {
            kes::Log::Wrn(u"File '{}' doesn't exist", path);
        } else if (!DeleteFileW(path)) {
            kes::Log::Err(u"Cann't remove file '{}', error '{}'", path, win::GetLastError());
        }
    }
    // Reached with or without a file and also after a failed delete, so the password never
    // outlives this call.
    info.m_password.SecureEmpty();
}

// The handle stays the viewer's property: WaitForExit closes it, so callers must not close it or
// keep it beyond that.
HANDLE CKSRemoteViewer::GetProcessHandle() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_processInfo.hProcess;
}

// The id is not cleared when WaitForExit closes the handles, so it can belong to a process that
// has already ended.
DWORD CKSRemoteViewer::GetProcessId() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_processInfo.dwProcessId;
}

// Whatever the result, the process is no longer tracked afterwards: even after a time-out a second
// call returns WAIT_NO_PROCESS, and Stop no longer reaches the program.
int CKSRemoteViewer::WaitForExit(DWORD milliseconds) {
    HANDLE handles[2] = {};
    {
        // Held only to set up the wait. Keeping it longer would block Stop and SignalStop, the
        // calls that are meant to end the wait.
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_processInfo.hProcess) return WAIT_NO_PROCESS;
        m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The event comes first because the lowest signalled index is reported: if both are set,
        // the stop wins over the end of the process.
        handles[0] = m_stopEvent;
        handles[1] = m_processInfo.hProcess;
    }
    // The handles stay open while we wait: only this thread closes them, below.
    const DWORD result = handles[0] ? WaitForMultipleObjects(2, handles, FALSE, milliseconds) : WAIT_FAILED;
    std::lock_guard<std::mutex> g(m_lock);
    CloseIf(m_processInfo.hProcess);
    CloseIf(m_processInfo.hThread);
    CloseIf(m_stopEvent);
    if (result == WAIT_OBJECT_0) return WAIT_STOP_SIGNALLED;
    if (result == WAIT_OBJECT_0 + 1) return WAIT_PROCESS_ENDED;
    return WAIT_FAILED_OR_TIMEOUT;
}

void CKSRemoteViewer::Stop() {
    // Set before the lock is taken, so a search cannot miss it. Either this call gets the lock
    // first and the takeover then sees the flag, or the viewer is already tracked and is ended
    // below.
    m_stopRequested = true;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_processInfo.hProcess && !TerminateProcess(m_processInfo.hProcess, 0))
        kes::Log::Err(u"Unable to stop connection, error {}", win::GetLastError());
}

// Ends the wait but not the program. The event exists only while WaitForExit runs, so a call
// before or after that has no effect.
void CKSRemoteViewer::SignalStop() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopEvent && m_processInfo.hProcess) SetEvent(m_stopEvent);
}

// True with an empty list means that nothing matched; a null name matches nothing.
bool KSListProcessIds(const WCHAR* name, CKSList<DWORD>& ids) {
    ids.RemoveAll();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot, &entry)) {
        CloseHandle(snapshot);
        return false;
    }
    do {
        if (name && SameImageName(entry.szExeFile, name)) ids.AddTail(entry.th32ProcessID);
    } while (Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    return true;
}

// The caller owns the handle and closes it. Null can also mean that the process was found but
// could not be opened.
HANDLE KSOpenProcessByName(const WCHAR* name) {
    CKSList<DWORD> ids;
    if (!KSListProcessIds(name, ids) || ids.IsEmpty()) return nullptr;
    return OpenProcess(PROCESS_ALL_ACCESS, FALSE, ids.GetHead());
}
