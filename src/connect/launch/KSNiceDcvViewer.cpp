/*
 * Finds the DCV viewer program and starts it with the connection file and the broker's parameters.
 * Initialize settles m_command, from the configured path or else from the first fixed place that
 * exists, and Start builds its command line from it, so Start fails while m_command is empty.
 */
#include "connect/launch/KSNiceDcvViewer.h"

#include "platform/process/CommandLine.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

// Searched in this order; the first existing file wins, so the x86 folder goes before the other.
const WCHAR* const kPlaces[] = {
    u"c:\\Program Files (x86)\\NICE\\DCV\\Client\\bin\\dcvviewer.exe",
    u"c:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe",
};

KSViewerType DcvType() {
    KSViewerType type;
    type.m_type = 18;
    return type;
}

}  // namespace

CKSNiceDcvViewer::CKSNiceDcvViewer() : CKSRemoteViewer(DcvType(), nullptr) {}

bool CKSNiceDcvViewer::Initialize() {
    if (GetConfiguredPath()) {
        // The configured path is taken as it stands; a wrong one fails at the start.
        m_initialized = true;
        return true;
    }
    if (m_initialized) return true;
    for (const WCHAR* place : kPlaces) {
        if (!KSFileExists(place)) continue;
        m_command = place;
        kes::Log::Inf(u"Found NICE DCV 2020 viewer: '{}'", m_command);
        m_initialized = true;
        return true;
    }
    kes::Log::Err(u"Failed to find NICE DCV 2020 viewer");
    return false;
}

bool CKSNiceDcvViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    if (m_command.IsEmpty()) return false;
    CKSString line = CKSString(u"\"") + m_command + u"\"";
    if (!info.m_connectionFile.IsEmpty())
        line += CKSString(u" ") + QuoteCommandLineArgument(std::u16string(info.m_connectionFile)).c_str();
    // Copied before the parameters are added, so the log shows them only as ***.
    CKSString shown = line;
    if (!info.m_commandParams.IsEmpty()) {
        line += CKSString(u" ") + info.m_commandParams;
        shown += u" ***";
    }
    kes::Log::Inf(u"NICE DCV 2020 command: '{}'", shown);
    return RunProgram(line);
}
