// The shared state and the protocol-independent operations of every viewer class.
//
// The connection thread calls a viewer in this order: the factory (KSGetViewerForType), GetType,
// the resource's VPN, Initialize, WriteConfigFile, Start under the launch lock, then (unless the
// connection was stopped or abandoned) WaitForExit(INFINITE), and DeleteConfigFile: right after
// the start when KeepsConfigFile is false, after the end when it is true, at once after a failed
// start. Stop and GetProcessId come from other threads; everything else from the connection thread.
#pragma once
#include "connect/launch/IKSRemoteViewer.h"
#include "platform/process/Process.h"
#include "shared/foundation/KSList.h"

#include <atomic>
#include <mutex>

class CKSRemoteViewer : public IKSRemoteViewer {
public:
    CKSRemoteViewer(const KSViewerType& type, const win::WCHAR* viewerName);
    ~CKSRemoteViewer() override;
    CKSRemoteViewer(const CKSRemoteViewer&) = delete;
    CKSRemoteViewer& operator=(const CKSRemoteViewer&) = delete;

    bool Initialize() override;
    bool IsType(const KSViewerType& type) override { return type.m_type == m_type; }
    KSViewerType GetType() override;
    void Stop() override;
    void SignalStop() override;
    bool WriteConfigFile(KSCONNECTIONINFO& info, const win::WCHAR* displayName) override;
    void DeleteConfigFile(KSCONNECTIONINFO& info) override;
    CKSVersion& GetVersion() override { return m_version; }
    CKSString GetViewerPath() override;
    CKSString GetViewerName() override;
    win::DWORD GetLastError() override { return m_lastError; }
    win::HANDLE GetProcessHandle() override;
    win::DWORD GetProcessId() override;
    int WaitForExit(win::DWORD milliseconds) override;
    void SetSilent(bool silent) override { m_silent = silent; }
    bool KeepsConfigFile() override { return false; }

    // The path the user configured for this type ("Path" + protocol name, "VNC" for every VNC kind).
    bool GetConfiguredPath();
    // The executable's file version, when still zero.
    void ReadVersion();
    // Refused while silent.
    bool FindViewerFile(const win::WCHAR* folder, const win::WCHAR* name, bool recursive, CKSString& path);
    CKSString ExpandEnvironment(const win::WCHAR* text);
    // What Windows would run for a file of the extension (given without its dot).
    bool FindAssociatedCommand(const win::WCHAR* extension, CKSString& command, CKSString& folder,
                               CKSString& className);
    bool RunProgram(const win::WCHAR* commandLine);
    // For viewers whose program is a launcher that starts the real viewer: starts the command and
    // tracks the new process of the viewer's (or the alternate) image name that appears.
    bool StartAndFindViewerProcess(const win::WCHAR* commandLine, const win::WCHAR* viewerName,
                                   const win::WCHAR* alternateName, bool checkEarlyExit, win::HANDLE* launcher);

protected:
    // Tracks the process (under the lock, with a stop that may come from another thread).
    void Track(const win::PROCESS_INFORMATION& info);

    CKSVersion m_version;
    std::int32_t m_type = 0;
    CKSString m_typeName;
    CKSString m_command;
    CKSString m_viewerName;
    bool m_silent = false;
    CKSString m_workingFolder;
    win::DWORD m_lastError = 0;
    CKSString m_sessionCommand;  // the NX viewer's session command template
    win::PROCESS_INFORMATION m_processInfo{};
    win::HANDLE m_stopEvent = nullptr;
    bool m_initialized = false;
    std::atomic<bool> m_stopRequested{false};

private:
    // Guards the process information and the stop event.
    std::mutex m_lock;
};

// The ids of the running processes of the image name (compared without regard to case, with or
// without ".exe"), in snapshot order; false when no snapshot can be read.
bool KSListProcessIds(const win::WCHAR* name, CKSList<win::DWORD>& ids);
// The first running process of the image name, opened with all access; null when none.
win::HANDLE KSOpenProcessByName(const win::WCHAR* name);
