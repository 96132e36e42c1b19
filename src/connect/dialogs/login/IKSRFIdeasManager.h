// The proximity-card reader manager as the client uses it. Reference counted.
#pragma once
#include "connect/dialogs/login/IKSRFIdeasCallback.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

class IKSRFIdeasManager {
public:
    virtual long AddRef() = 0;
    // At 0 the manager is gone (its monitor stopped, its library unloaded).
    virtual long Release() = 0;

    // Loads and binds the reader library.
    virtual bool Initialize() = 0;
    virtual bool IsInitialized() = 0;
    // True when the reader answers.
    virtual bool Reconnect() = 0;
    // Waits up to the time (ms) for the monitor thread to run.
    virtual bool StartMonitor(win::DWORD waitMilliseconds) = 0;
    virtual void StopMonitor() = 0;
    virtual bool IsRunning() = 0;

    // The decimal id of the last card read; emptied so that the same card counts as new.
    virtual CKSString GetCardId() = 0;
    virtual void ClearCardId() = 0;
    // Auto-reset, set for every new card; null while no monitor was started.
    virtual win::HANDLE GetCardEvent() = 0;
    // Set before StartMonitor; called on the monitor thread.
    virtual void SetCallback(IKSRFIdeasCallback* callback) = 0;
    // The reader's device-interface class; false when the library has no GetHIDGuid.
    virtual bool GetHIDGuid(win::GUID& guid) = 0;

protected:
    ~IKSRFIdeasManager() = default;
};
