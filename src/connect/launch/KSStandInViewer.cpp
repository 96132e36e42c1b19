/*
 * Runs a user-configured program as the viewer: the configured path is quoted, the connection file
 * follows as a second quoted argument when there is one, and RunProgram starts the line.
 */
#include "connect/launch/KSStandInViewer.h"

#include "connect/launch/KSViewerSettings.h"

bool CKSStandInViewer::IsConfigured(const KSViewerType& type) {
    CKSString name = type.GetName();
    // Names containing _VNC share the single path setting stored under VNC.
    if (name.Find(u"_VNC") >= 0) name = u"VNC";
    return !KSGetViewerSettings().GetPath(name).IsEmpty();
}

bool CKSStandInViewer::Initialize() { return GetConfiguredPath() && CKSRemoteViewer::Initialize(); }

bool CKSStandInViewer::Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    CKSString command = CKSString(u"\"") + GetViewerPath() + u"\"";
    if (!info.m_connectionFile.IsEmpty()) command += CKSString(u" \"") + info.m_connectionFile + u"\"";
    return RunProgram(command);
}
