/*
 * Fills a version record with the asked numbers and lets VerifyVersionInfoW compare the system
 * with it.
 */
#include "shared/gui/KSWindowsVersion.h"

#include "platform/sysinfo/Version.h"

bool KSIsWindowsVersionOrGreater(win::WORD major, win::WORD minor, win::WORD servicePackMajor) {
    win::OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePackMajor;
    win::ULONGLONG mask = 0;
    // Each call adds one condition to the mask the last one returned. The fields named here must
    // be the same as those passed to VerifyVersionInfoW.
    mask = win::VerSetConditionMask(mask, win::VER_MAJORVERSION, win::VER_GREATER_EQUAL);
    mask = win::VerSetConditionMask(mask, win::VER_MINORVERSION, win::VER_GREATER_EQUAL);
    mask = win::VerSetConditionMask(mask, win::VER_SERVICEPACKMAJOR, win::VER_GREATER_EQUAL);
    return win::VerifyVersionInfoW(&info, win::VER_MAJORVERSION | win::VER_MINORVERSION | win::VER_SERVICEPACKMAJOR,
                                   mask) != 0;
}
