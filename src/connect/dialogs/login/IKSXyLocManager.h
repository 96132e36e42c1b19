// The XyLoc presence manager as the client uses it. Reference counted; the owner also takes
// its lock around its own XyLoc event handling.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

// The owner's event handler: the event kind and its trigger code.
using KSXYLOCEVENTHANDLER = int (*)(std::int32_t event, std::int32_t trigger);

class IKSXyLocManager {
public:
    // StartMonitoring's error without a handler or a bound library.
    static constexpr std::int32_t ERROR_NOT_BOUND = -5;

    virtual long AddRef() = 0;
    // At 0 the manager is gone.
    virtual long Release() = 0;

    virtual win::CRITICAL_SECTION* GetLock() = 0;
    // Empty when the XyLoc library is not installed.
    virtual CKSString GetLibraryPath() = 0;
    virtual bool IsInitialized() = 0;
    virtual bool IsMonitoring() = 0;
    virtual std::int32_t GetLastError() = 0;

    // True when the library is loaded and initialised.
    virtual bool Initialize() = 0;
    virtual bool StartMonitoring(KSXYLOCEVENTHANDLER handler) = 0;
    virtual bool StopMonitoring() = 0;
    // The user whose badge unlocked the workstation, unless it is the excluded one (may be
    // null). The caller wipes the password.
    virtual bool GetAuthenticatedUser(CKSString& userName, CKSString& domain, CKSString& password, bool logPassword,
                                      const win::WCHAR* excludedUser) = 0;
    // True when it equals the remembered one; otherwise it is remembered (protected).
    virtual bool UpdatePassword(const win::WCHAR* password) = 0;
    virtual bool IsLockedState() = 0;

protected:
    ~IKSXyLocManager() = default;
};
