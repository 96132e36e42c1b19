// The shared part of every VPN handler: the client's executable and version, the error flag, and
// the started client process with its wait and stop.
#pragma once
#include "connect/launch/IKSVPNHandler.h"
#include "platform/process/Process.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <mutex>

class CKSVPNHandler : public IKSVPNHandler {
public:
    CKSVPNHandler() = default;
    ~CKSVPNHandler() override;
    CKSVPNHandler(const CKSVPNHandler&) = delete;
    CKSVPNHandler& operator=(const CKSVPNHandler&) = delete;

    // The client path must name an existing file; then the client folder and version are read.
    bool Initialize() override;
    // For handlers that keep their client running: under the lock, the client is ended.
    void Disconnect(win::CRITICAL_SECTION* launchLock) override;
    void SignalStop() override;
    bool WaitForExit(win::DWORD milliseconds) override;
    CKSVersion* GetVersion() override { return &m_version; }
    std::int32_t GetLastError() override { return m_errorFlag.load(); }

protected:
    // Starts the client with the command line (no application name, no inherited handles,
    // detached, in the client folder) and tracks its process. The line is wiped afterwards: it
    // may carry a password.
    bool StartClient(std::u16string& commandLine);
    // Ends the tracked client (exit code 0), from any thread.
    void TerminateClient();
    // Whether the last wait saw the client end, and its exit code then.
    bool ClientEnded(win::DWORD* exitCode);

    CKSVersion m_version;
    CKSString m_clientPath;
    CKSString m_clientFolder;
    std::atomic<std::int32_t> m_errorFlag{0};
    CKSString m_browseFolder;

private:
    // Guards the process information, the stop event and the end seen.
    std::mutex m_lock;
    win::PROCESS_INFORMATION m_processInfo{};
    win::HANDLE m_stopEvent = nullptr;
    bool m_clientEnded = false;
    win::DWORD m_clientExitCode = 0;
};

// The callback of the client's shell folder prompts: selects the starting folder given as the
// prompt's parameter, and shows each selected folder's path in the status line.
int KSBrowseCallbackProc(win::HWND window, win::UINT message, win::LPARAM lParam, win::LPARAM data);
