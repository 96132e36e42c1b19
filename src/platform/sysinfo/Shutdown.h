// Shutting down and restarting the machine (user32, advapi32, kernel32). Nothing is ever shut
// down: each request is appended to <root>/sysinfo/shutdown.log, where tests read it, and a test
// can make the next calls fail with chosen errors.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

namespace win {

constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;
constexpr UINT EWX_RESTARTAPPS = 0x00000040;

constexpr DWORD SHTDN_REASON_FLAG_PLANNED = 0x80000000;
constexpr DWORD SHUTDOWN_NORETRY = 0x00000001;

// Shutdown, restart and power-off need SeShutdownPrivilege enabled in the process
// (ERROR_PRIVILEGE_NOT_HELD otherwise); logging off does not.
BOOL ExitWindowsEx(UINT flags, DWORD reason);
// The local machine only (null, empty or its own name; ERROR_BAD_NETPATH otherwise).
BOOL InitiateSystemShutdownExW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot, DWORD reason);
// Levels 0x100 to 0x3FF (ERROR_INVALID_PARAMETER otherwise); kept for this process.
BOOL SetProcessShutdownParameters(DWORD level, DWORD flags);
BOOL GetProcessShutdownParameters(LPDWORD level, LPDWORD flags);

namespace detail {
struct ShutdownRecord {
    std::string call;  // "ExitWindowsEx" or "InitiateSystemShutdownExW"
    DWORD flags = 0;   // ExitWindowsEx flags; for the other call EWX_FORCE and EWX_REBOOT as asked
    DWORD reason = 0;
    DWORD timeout = 0;
    std::u16string message;
    DWORD result = 0;  // 0 when the request was accepted, else the error it answered
};
}  // namespace detail

namespace test {
// The next calls of ExitWindowsEx and InitiateSystemShutdownExW fail with these errors, one per
// call, in order (0 lets a call through); failures are recorded too.
void InjectShutdownErrors(std::vector<DWORD> errors);
// Every request of the current root, oldest first.
std::vector<detail::ShutdownRecord> ShutdownRecords();
}  // namespace test

}  // namespace win
