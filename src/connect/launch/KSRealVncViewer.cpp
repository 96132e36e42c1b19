/*
 * Finds the RealVNC viewer's command by the generic search or else from the uninstall key's
 * install location, and counts as initialized only when the association check passes.
 */
#include "connect/launch/KSRealVncViewer.h"

#include "shared/logging/Log.h"

bool CKSRealVncViewer::Initialize() {
    if (m_initialized) return true;
    if (InitializeGeneric()) {
        m_initialized = AssociationMatches(nullptr);
    } else {
        CKSString folder;
        if (ReadMachineValue(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\RealVNC_is1", u"InstallLocation",
                             folder)) {
            SetInstallLocationCommand(folder, u" -config \"%1\" %2");
            kes::Log::Inf(u"Found VNC path using install location: {}", m_command);
            m_initialized = AssociationMatches(nullptr);
        }
    }
    // A command that failed the association check still gets its version read.
    if (!m_command.IsEmpty()) ReadVersion();
    return m_initialized;
}
