// Session changes told to the services that take them, as the service manager does on Windows:
// SERVICE_CONTROL_SESSIONCHANGE with a WTSSESSION_NOTIFICATION {size, session id}.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// WTSSESSION_NOTIFICATION event types.
constexpr DWORD WTS_CONSOLE_CONNECT = 0x1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 0x2;
constexpr DWORD WTS_REMOTE_CONNECT = 0x3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 0x4;
constexpr DWORD WTS_SESSION_LOGON = 0x5;
constexpr DWORD WTS_SESSION_LOGOFF = 0x6;
constexpr DWORD WTS_SESSION_LOCK = 0x7;
constexpr DWORD WTS_SESSION_UNLOCK = 0x8;
constexpr DWORD WTS_SESSION_REMOTE_CONTROL = 0x9;

namespace service_detail {

// Every running service that accepts session changes (as the services folder reads now) is sent
// the change by one delivery thread of this process, in the order the changes were made. With
// `wait` the call returns once the services have answered (or a bound of real time passed);
// without it at once, so that a service's own handler can make a change that reaches that very
// service after the handler has returned.
void NotifySessionChange(DWORD eventType, DWORD sessionId, bool wait);

}  // namespace service_detail
}  // namespace win
