/*
 * Initialize settles the command, from the configured path or else from the tgx file association,
 * and Start turns it into a command line and runs it. m_configured carries the choice from one to
 * the other: a configured program is simply run, while an associated launcher is started with the
 * launcher and receiver names needed to find the viewer process.
 */
#include "connect/launch/KSTgxViewer.h"

#include "platform/sync/CriticalSection.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

KSViewerType TgxType() {
    KSViewerType type;
    type.m_type = 17;
    return type;
}

}  // namespace

CKSTgxViewer::CKSTgxViewer() : CKSRemoteViewer(TgxType(), nullptr) {}

bool CKSTgxViewer::Initialize() {
    if (m_initialized) return true;
    if (GetConfiguredPath()) {
        m_configured = true;
        return CKSRemoteViewer::Initialize();
    }
    CKSString command, folder, className;
    if (FindAssociatedCommand(m_extension, command, folder, className)) {
        m_command = command;
        kes::Log::Inf(u"Found TGX viewer: {}", m_command);
        return CKSRemoteViewer::Initialize();
    }
    kes::Log::Err(u"Failed to find TGS viewer");
    return false;
}

bool CKSTgxViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* launchLock) {
    m_lastError = 0;
    if (m_command.IsEmpty()) return false;
    CKSString command = m_command;
    // A command without a % has no place for the file, so C:\a b\v.exe becomes "C:\a b\v.exe"
    // "%1". One that already contains quotes only gets the argument added.
    if (!info.m_connectionFile.IsEmpty() && command.Find(u'%') < 0) {
        if (command.Find(u'"') < 0) command = CKSString(u"\"") + command + u"\"";
        command += u" \"%1\"";
    }
    CKSString line;
    line.FormatMessage(command, static_cast<const WCHAR*>(info.m_connectionFile));
    line.Trim();
    kes::Log::Inf(u"Starting TGX viewer: '{}'", line);
    // The lock is optional and is held until the start call has returned.
    if (launchLock) EnterCriticalSection(launchLock);
    const bool started = m_configured ? RunProgram(line)
                                      : StartAndFindViewerProcess(line, m_launcherName, m_receiverName, false, nullptr);
    if (launchLock) LeaveCriticalSection(launchLock);
    return started;
}
