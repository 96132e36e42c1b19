/*
 * Starts a VPN client process, waits for it and ends it on request. Initialize must succeed first,
 * as it derives the folder StartClient runs the client in; StartClient then records the process,
 * and WaitForExit waits for its exit, a stop signal or a timeout and releases the handles.
 * TerminateClient and SignalStop may come from other threads meanwhile, so m_lock guards the
 * handles and the recorded exit, but it is not held during the waits.
 */
#include "connect/launch/KSVPNHandler.h"

#include "platform/file/File.h"
#include "platform/shell/Shell.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/Message.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSUserSettingsBlock.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

// Nulling the handle makes a second call harmless, so the destructor can follow a WaitForExit that
// has already closed everything.
void CloseIf(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

CKSVPNHandler::~CKSVPNHandler() {
    std::lock_guard<std::mutex> g(m_lock);
    CloseIf(m_processInfo.hProcess);
    CloseIf(m_processInfo.hThread);
    CloseIf(m_stopEvent);
}

bool CKSVPNHandler::Initialize() {
    if (m_clientPath.IsEmpty()) {
        kes::Log::Err(u"VPN client binary not configured");
        return false;
    }
    if (GetFileAttributesW(m_clientPath) == INVALID_FILE_ATTRIBUTES) {
        kes::Log::Err(u"Configured VPN client binary not found");
        return false;
    }
    // Drive and folder of the client, with the backslash that ends the folder.
    const std::u16string path(static_cast<const WCHAR*>(m_clientPath));
    const std::size_t slash = path.find_last_of(u"\\/");
    // C:\VPN\client.exe gives C:\VPN\. A bare file name gives an empty folder, for which
    // StartClient passes null, and the client then starts in the current directory of this
    // process.
    m_clientFolder = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
    KSGetFileVersion(m_version, m_clientPath, nullptr);
    return true;
}

bool CKSVPNHandler::StartClient(std::u16string& commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                       nullptr, m_clientFolder.IsEmpty() ? nullptr : static_cast<const WCHAR*>(m_clientFolder),
                       &startup, &info);
    // Read at once, before the wipe can change it, and put back below for the caller when the
    // start failed. The call is qualified because the class has a GetLastError of its own.
    const DWORD error = ::win::GetLastError();
    // The wipe comes before the success check, so the caller's line is emptied on failure too.
    KSWipe(commandLine.data(), commandLine.size() * sizeof(WCHAR));
    commandLine.clear();
    if (!started) {
        SetLastError(error);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Handles of an earlier client that was never waited for are closed here, and the recorded
        // end is reset so that ClientEnded speaks of the new client.
        CloseIf(m_processInfo.hProcess);
        CloseIf(m_processInfo.hThread);
        m_processInfo = info;
        m_clientEnded = false;
        m_clientExitCode = 0;
    }
    // The process handle stays open until this thread's WaitForExit closes it.
    WaitForInputIdle(info.hProcess, INFINITE);
    return true;
}

void CKSVPNHandler::TerminateClient() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_processInfo.hProcess) TerminateProcess(m_processInfo.hProcess, 0);
}

bool CKSVPNHandler::ClientEnded(DWORD* exitCode) {
    std::lock_guard<std::mutex> g(m_lock);
    if (exitCode) *exitCode = m_clientExitCode;
    return m_clientEnded;
}

void CKSVPNHandler::Disconnect(CRITICAL_SECTION* launchLock) {
    CKSAutoLock hold(launchLock);
    TerminateClient();
}

void CKSVPNHandler::SignalStop() {
    std::lock_guard<std::mutex> g(m_lock);
    // The event exists only while WaitForExit is running; at other times this does nothing.
    if (m_stopEvent && m_processInfo.hProcess) SetEvent(m_stopEvent);
}

bool CKSVPNHandler::WaitForExit(DWORD milliseconds) {
    HANDLE handles[2] = {};
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_processInfo.hProcess) return false;
        m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        handles[0] = m_processInfo.hProcess;
        handles[1] = m_stopEvent;
    }
    // The handles stay open while we wait: only this thread closes them, below.
    const DWORD result = WaitForMultipleObjects(handles[1] ? 2 : 1, handles, FALSE, milliseconds);
    std::lock_guard<std::mutex> g(m_lock);
    // Index 0 is the process, which also wins when both handles are signalled. After a stop or a
    // timeout the exit code is not read and m_clientEnded stays false.
    if (result == WAIT_OBJECT_0) {
        DWORD code = 0;
        m_clientEnded = GetExitCodeProcess(m_processInfo.hProcess, &code) != FALSE;
        m_clientExitCode = code;
    }
    CloseIf(m_processInfo.hProcess);
    CloseIf(m_processInfo.hThread);
    CloseIf(m_stopEvent);
    // Tracking ends however the wait ended, even if the client still runs: TerminateClient then
    // has no process to end, and another WaitForExit returns false until StartClient succeeds
    // again.
    m_processInfo = PROCESS_INFORMATION{};
    return true;
}

int KSBrowseCallbackProc(HWND window, UINT message, LPARAM lParam, LPARAM data) {
    if (message == BFFM_INITIALIZED && data) {
        // TRUE says that data is a path string, not an item list.
        SendMessageW(window, BFFM_SETSELECTIONW, TRUE, data);
    } else if (message == BFFM_SELCHANGED) {
        WCHAR path[MAX_PATH] = {};
        // Folders without a file system path, such as virtual ones, leave the status line
        // unchanged.
        if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path))
            SendMessageW(window, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(path));
    }
    return 0;
}
