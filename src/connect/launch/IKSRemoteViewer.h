// The one interface through which the client drives a display-protocol viewer program: locate
// it, write its connection file, start it, track its process, stop it and wait for it to end.
// The slots keep their order; the connection thread calls them in a fixed order (see
// CKSRemoteViewer).
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/broker/records/KSResourceContext.h"
#include "shared/broker/records/KSViewerType.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

class IKSRemoteViewer {
public:
    // WaitForExit results.
    static constexpr int WAIT_NO_PROCESS = 1;
    static constexpr int WAIT_FAILED_OR_TIMEOUT = 2;
    static constexpr int WAIT_PROCESS_ENDED = 3;
    static constexpr int WAIT_STOP_SIGNALLED = 4;

    virtual ~IKSRemoteViewer() {}
    virtual bool Initialize() = 0;
    virtual bool IsType(const KSViewerType& type) = 0;
    virtual KSViewerType GetType() = 0;
    // The launch lock may be null; only viewers that search for the process a launcher starts take it.
    virtual bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) = 0;
    virtual void Stop() = 0;
    virtual void SignalStop() = 0;
    virtual bool WriteConfigFile(KSCONNECTIONINFO& info, const win::WCHAR* displayName) = 0;
    virtual void DeleteConfigFile(KSCONNECTIONINFO& info) = 0;
    virtual CKSVersion& GetVersion() = 0;
    virtual CKSString GetViewerPath() = 0;
    virtual CKSString GetViewerName() = 0;
    virtual win::DWORD GetLastError() = 0;  // a string-resource id, or 0
    virtual win::HANDLE GetProcessHandle() = 0;
    virtual win::DWORD GetProcessId() = 0;
    virtual int WaitForExit(win::DWORD milliseconds) = 0;
    virtual void SetSilent(bool silent) = 0;
    virtual bool KeepsConfigFile() = 0;
};
