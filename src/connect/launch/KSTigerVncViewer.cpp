/*
 * Initialize settles on a command template in which %1 is the connection file's place. It tries
 * the configured path, then the ThinLinc.Client open command, then the two TigerVNC uninstall
 * entries, 64-bit first. Once m_initialized is set, later calls return at once and the command
 * stays as found.
 */
#include "connect/launch/KSTigerVncViewer.h"

#include "platform/registry/Registry.h"
#include "shared/logging/Log.h"

using namespace win;

bool CKSTigerVncViewer::Initialize() {
    if (m_initialized) return true;
    CKSString found;
    bool fromClassesRoot = false;
    if (GetConfiguredPath()) {
        m_command = CKSString(u"\"") + m_command + u"\" \"%1\"";
        m_initialized = true;
    } else {
        FindAssociation(u"tlclient");
        if (ReadOpenCommand(u"ThinLinc.Client", found, fromClassesRoot)) {
            m_command = found;
            kes::Log::Inf(u"Found ThinLinc VNC client: {}", m_command);
            // A command that was read is not enough here: success also depends on
            // AssociationMatches. The install locations are tried only when no open command could
            // be read.
            m_initialized = AssociationMatches(u"ThinLinc.Client");
        } else if (ReadMachineValue(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TigerVNC 64-bit_is1",
                                    u"InstallLocation", found) ||
                   ReadMachineValue(u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TigerVNC_is1",
                                    u"InstallLocation", found)) {
            SetInstallLocationCommand(found, u" \"%1\"");
            kes::Log::Inf(u"Found TigerVNC path using install location: {}", m_command);
            m_initialized = true;
        }
    }
    if (!m_command.IsEmpty()) ReadVersion();
    return m_initialized;
}
