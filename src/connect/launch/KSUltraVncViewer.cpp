/*
 * Initialize builds a command template from the first source that answers: the configured path,
 * the VncViewer.Config open command, then the uninstall entry. After a success, m_initialized
 * makes further calls return without reading the registry again.
 */
#include "connect/launch/KSUltraVncViewer.h"

#include "shared/logging/Log.h"

bool CKSUltraVncViewer::Initialize() {
    if (m_initialized) return true;
    CKSString found;
    bool fromClassesRoot = false;
    if (GetConfiguredPath()) {
        m_command = CKSString(u"\"") + m_command + u"\" -config \"%1\" %2";
        m_initialized = true;
    } else if (ReadOpenCommand(u"VncViewer.Config", found, fromClassesRoot)) {
        kes::Log::Inf(fromClassesRoot ? u"Found Ultra VNC path using classes root: {}"
                                      : u"Found Ultra VNC path using HKLM command: {}",
                      found);
        // CKSTightVncViewer reads the same VncViewer.Config class, so both viewers can settle on
        // the same program. The registered command keeps its own arguments and gains only %2.
        m_command = ExpandEnvironment(found) + u" %2";
        m_initialized = true;
    } else if (ReadMachineValue(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                u"{A8AD990E-355A-4413-8647-A9B168978423}_is1",
                                u"InstallLocation", found)) {
        SetInstallLocationCommand(found, u" -config \"%1\" %2");
        kes::Log::Inf(u"Found Ultra VNC path using install location: {}", m_command);
        m_initialized = true;
    }
    if (!m_command.IsEmpty()) ReadVersion();
    return m_initialized;
}
