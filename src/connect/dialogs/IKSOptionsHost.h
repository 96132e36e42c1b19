// What the option pages need of the client program: its shell mode and the actions that
// follow a changed setting (hot keys registered again, log timing, system information).
#pragma once
#include "platform/rt/WinTypes.h"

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
};
