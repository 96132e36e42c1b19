/*
 * Initialize builds a command template from the first source that answers: the configured path,
 * the TightVNC registry key, the VncViewer.Config open command, then the uninstall entry. The
 * order matters, since a later source is read only when the earlier ones gave nothing. The version
 * is read from the command that was settled on.
 */
#include "connect/launch/KSTightVncViewer.h"

#include "shared/logging/Log.h"

bool CKSTightVncViewer::Initialize() {
    if (m_initialized) return true;
    CKSString found;
    bool fromClassesRoot = false;
    if (GetConfiguredPath()) {
        m_command = CKSString(u"\"") + m_command + u"\" -config \"%1\" %2";
        m_initialized = true;
    } else if (ReadMachineValue(u"SOFTWARE\\TightVNC", u"Path", found)) {
        SetInstallLocationCommand(found, u" -config \"%1\" %2");
        kes::Log::Inf(u"Found Tight VNC path HKLM software: {}", m_command);
        m_initialized = true;
    } else if (ReadOpenCommand(u"VncViewer.Config", found, fromClassesRoot)) {
        kes::Log::Inf(fromClassesRoot ? u"Found Tight VNC path using classes root: {}"
                                      : u"Found Tight VNC path using HKLM command: {}",
                      found);
        // The registered command keeps its own arguments, so only %2 is appended, after its
        // environment variables are expanded. The other sources yield a bare path or folder and
        // need the whole -config "%1" %2 tail.
        m_command = ExpandEnvironment(found) + u" %2";
        m_initialized = true;
    } else if (ReadMachineValue(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TightVNC_is1",
                                u"InstallLocation", found)) {
        SetInstallLocationCommand(found, u" -config \"%1\" %2");
        kes::Log::Inf(u"Found Tight VNC path using install location: {}", m_command);
        m_initialized = true;
    }
    if (!m_command.IsEmpty()) ReadVersion();
    return m_initialized;
}
