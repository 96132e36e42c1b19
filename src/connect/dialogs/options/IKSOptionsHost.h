// What the option pages and the broker-address prompt need of the client program: its shell
// mode, administrator flag, broker communicator and settings, and the actions that follow a
// changed setting (hot keys registered again, log timing, system information).
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/ui/window/WinUser.h"

#include <vector>

class CKSBrokerCommunicator;
class CKSConnectConfig;
class CKSLog;

class IKSOptionsHost {
public:
    virtual ~IKSOptionsHost() = default;
    // The "shell" switch or the machine's RunAsShell setting.
    virtual bool IsShellMode() = 0;
    // Unregisters the hot keys, writes the Hotkeys setting and registers the new set.
    virtual void SetHotkeys(const win::WCHAR* hotkeys) = 0;
    // 0 system time, 1 UTC.
    virtual void SetLogTiming(int timeZone) = 0;
    virtual void LogSystemInfo() = 0;
    // Set at start when the user belongs to the Administrators group.
    virtual bool IsAdministrator() = 0;
    // The running broker communicator and the machine settings the program loaded.
    virtual CKSBrokerCommunicator& GetBrokerCommunicator() = 0;
    virtual CKSConnectConfig& GetConfig() = 0;
    // The running log (null before it exists), the program's icon, and the string ids of the
    // installed options the About page lists.
    virtual CKSLog* GetLog() = 0;
    virtual win::HICON GetProgramIcon() = 0;
    virtual void GetInstalledOptions(std::vector<win::UINT>& options) = 0;
};
