/*
 * Finds the PCoIP client and starts it with the broker's parameters. A configured path or the
 * first one found is kept in g_clientPath, which all viewers of the process share under
 * g_pathLock, so later viewers skip the search. Without it Initialize tries the App Paths entry of
 * the machine and then the program folders. Start relies on the m_command set there and refuses to
 * run without parameters.
 */
#include "connect/launch/KSPCoIPViewer.h"

#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/shell/ShellFolders.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/Log.h"

#include <mutex>

using namespace win;

namespace {

constexpr int kPathChars = 260;
const WCHAR* const kAppPath = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pcoip_client.exe";

// Set by the first successful search of any thread, only ever from empty to a path.
std::mutex g_pathLock;
CKSString g_clientPath;

// Returns its own copy, made under the lock, so the caller needs no lock while using it.
CKSString ClientPath() {
    std::lock_guard<std::mutex> g(g_pathLock);
    return g_clientPath;
}

// Test and assignment share one lock, so when two threads each find a path, the first stays.
void RememberClientPath(const CKSString& path) {
    std::lock_guard<std::mutex> g(g_pathLock);
    if (g_clientPath.IsEmpty()) g_clientPath = path;
}

KSViewerType PcoipType() {
    KSViewerType type;
    type.m_type = 16;
    return type;
}

}  // namespace

CKSPCoIPViewer::CKSPCoIPViewer() : CKSRemoteViewer(PcoipType(), nullptr) {}

void CKSPCoIPViewer::ForgetClientPath() {
    std::lock_guard<std::mutex> g(g_pathLock);
    g_clientPath.Empty();
}

bool CKSPCoIPViewer::Initialize() {
    if (GetConfiguredPath()) RememberClientPath(m_command);
    const CKSString remembered = ClientPath();
    if (!remembered.IsEmpty()) {
        m_command = remembered;
        return CKSRemoteViewer::Initialize();
    }
    HKEY key = nullptr;
    bool haveValue = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // Holds one character more than the query may fill, because registry text can come without
        // a terminator.
        WCHAR buffer[kPathChars + 1] = {};
        DWORD size = kPathChars * sizeof(WCHAR);
        DWORD type = 0;
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // The size returned is in bytes: 20 bytes put the terminator at index 10, and a full
            // 520 bytes at index 260, the spare character.
            buffer[std::min<DWORD>(size / sizeof(WCHAR), kPathChars)] = 0;
            haveValue = true;
            kes::Log::Inf(u"Found '{}' in the registry", buffer);
            CKSString command = ExpandEnvironment(buffer);
            // Repeats until a pass replaces nothing, so longer runs shrink too: four backslashes
            // become two, then one.
            while (command.Replace(u"\\\\", u"\\") > 0) {
            }
            command.Trim();
            if (KSFileExists(command)) {
                m_command = command;
                RememberClientPath(command);
                kes::Log::Inf(u"Found PCoIP client binary: {}", command);
                // This return bypasses the close further down, so the key is closed here.
                RegCloseKey(key);
                return CKSRemoteViewer::Initialize();
            }
            kes::Log::Wrn(u"PCoIP client binary not found, via registry");
        }
        RegCloseKey(key);
    }
    if (!haveValue) kes::Log::Wrn(u"Registry key(HKLM\\{}) not found", kAppPath);

    const struct {
        int folder;
        const WCHAR* failure;
    } folders[] = {
        {CSIDL_PROGRAM_FILESX86, u"SHGetFolderPath(CSIDL_PROGRAM_FILESX86) error {:#010x}"},
        {CSIDL_PROGRAM_FILES, u"SHGetFolderPath(CSIDL_PROGRAM_FILES) error {:#010x}"},
    };
    // A folder that cannot be resolved is skipped, and the first hit ends the search. Without a
    // hit the base class decides on the result.
    for (const auto& place : folders) {
        WCHAR folder[kPathChars] = {};
        const HRESULT hr = SHGetFolderPathW(nullptr, place.folder, nullptr, 0, folder);
        if (FAILED(hr)) {
            kes::Log::Err(place.failure, static_cast<DWORD>(hr));
            continue;
        }
        CKSString found;
        if (FindViewerFile(folder, u"pcoip_client.exe", true, found)) {
            m_command = found;
            RememberClientPath(found);
            break;
        }
    }
    return CKSRemoteViewer::Initialize();
}

bool CKSPCoIPViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    if (m_command.IsEmpty()) return false;
    if (info.m_commandParams.IsEmpty()) {
        kes::Log::Err(u"PCoIP client command line argument not supplied");
        return false;
    }
    CKSString line;
    // The path is quoted for its blanks; the parameters are not, so they can form several
    // arguments.
    line.Format(u"\"%s\" %s", static_cast<const WCHAR*>(m_command), static_cast<const WCHAR*>(info.m_commandParams));
    // Logs the program alone, which keeps the parameters out of the log.
    kes::Log::Inf(u"Starting PCoIP viewer: '{}'", m_command);
    return RunProgram(line);
}
