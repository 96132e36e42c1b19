/*
 * Finds an installed viewer client through its registry entry and starts it with the connection's
 * command parameters. Initialize looks up the client by viewer name and stores the full program
 * path in m_command; Start needs that path and fails without it, so Initialize has to run first.
 */
#include "connect/launch/KSCCCraftViewer.h"

#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr int kPathChars = 260;

// The name is compared with the viewer type's name, the key lies under HKEY_LOCAL_MACHINE, and the
// executable is relative to the install folder.
struct Client {
    const WCHAR* name;
    const WCHAR* key;
    const WCHAR* executable;
};
const Client kClients[] = {
    {u"SCYLD", u"SOFTWARE\\Penguin Computing\\Scyld Cloud Workstation Client", u"bin\\scw-client.exe"},
    {u"WXREMOTE", u"SOFTWARE\\Colorado Code Craft\\wxRemote Client", u"bin\\wxRemote-client.exe"},
    {u"RAP_VDI", u"SOFTWARE\\Scale Logic\\RAP-VDI Client", u"bin\\rap-vdi-client.exe"},
    {u"TAZMERO", u"SOFTWARE\\Kestrova Corporation\\Tazmero Client", u"bin\\kes-client.exe"},
};

}  // namespace

CKSCCCraftViewer::CKSCCCraftViewer(const KSViewerType& type)
    : CKSRemoteViewer(type, nullptr), m_clientName(type.m_name) {}

bool CKSCCCraftViewer::Initialize() {
    // Cleared first, so a repeated call cannot keep the path of a client that has since been
    // removed.
    m_command.Empty();
    const Client* client = nullptr;
    for (const Client& row : kClients)
        if (m_clientName == row.name) client = &row;
    HKEY key = nullptr;
    if (client && RegOpenKeyExW(HKEY_LOCAL_MACHINE, client->key, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        kes::Log::Inf(u"Found {} registry entry: '{}'", m_clientName, client->key);
        WCHAR buffer[kPathChars + 1] = {};
        // One character less than the buffer holds, which leaves room for the terminator added
        // below.
        DWORD size = kPathChars * sizeof(WCHAR);
        DWORD type = 0;
        const LSTATUS st =
            RegQueryValueExW(key, u"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // Registry strings may come without a terminator. The size is in bytes, so 40 bytes
            // put the zero at index 20.
            buffer[std::min<DWORD>(size / sizeof(WCHAR), kPathChars)] = 0;
            CKSString folder(buffer);
            // A location written without its trailing backslash still names the folder.
            if (!folder.IsEmpty() && folder.GetAt(folder.GetLength() - 1) != u'\\') folder += u"\\";
            const CKSString path = folder + client->executable;
            if (KSFileExists(path)) {
                m_command = path;
                kes::Log::Inf(u"Found {} bin: '{}'", m_clientName, m_command);
            }
        }
    }
    // Runs even when no client was found, with m_command left empty.
    return CKSRemoteViewer::Initialize();
}

bool CKSCCCraftViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    if (m_command.IsEmpty()) return false;
    CKSString line;
    // The quotes keep a path with spaces in one piece; the parameters follow unchanged.
    line.Format(u"\"%s\" %s", static_cast<const WCHAR*>(m_command), static_cast<const WCHAR*>(info.m_commandParams));
    return RunProgram(line);
}
