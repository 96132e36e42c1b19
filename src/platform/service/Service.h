// advapi32 service control manager. A service's definition is the registry key HKLM
// "System\CurrentControlSet\Services\<name>"; a started service is a process of its own whose
// dispatcher listens on a socket under the platform root, and whose status is a file there that
// every process can read.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace win {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
// HandlerEx: answers a Win32 error code (0 = done).
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types (the definition's "Start" value).
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control (the definition's "ErrorControl" value).
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Control codes; 128 to 255 are the service's own.
constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x00000006;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 0x00000007;
constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 0x00000008;
constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 0x00000009;
constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 0x0000000A;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0000000B;
constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 0x0000000C;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0000000D;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 0x0000000E;
constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0000000F;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x00000010;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x00000020;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x00000040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x00000080;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x00000100;

// Access rights of the manager.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Access rights of a service.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// The service manager's errors.
constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr DWORD ERROR_SERVICE_START_HANG = 1070;
constexpr DWORD ERROR_SERVICE_NEVER_STARTED = 1077;

// --- Client side ---

// Only the local machine and the active database (machine and database null, or the machine's
// own name); the access is kept with the handle. Rights beyond connecting, enumerating and
// reading are for administrators only (ERROR_ACCESS_DENIED).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST when the definition key is missing; names are case-insensitive.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// A service never started reads SERVICE_STOPPED with ERROR_SERVICE_NEVER_STARTED; one whose
// process ended without reporting SERVICE_STOPPED reads stopped with ERROR_PROCESS_ABORTED.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

// Runs the definition's ImagePath with KESTROVA_SERVICE_NAME set to the service and session 0, as
// the definition's ObjectName account; returns once the program's dispatcher has connected.
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_REQUEST_TIMEOUT after 30 s
// of platform time without a dispatcher (the program is then ended).
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);

// Codes 1 to 5, 14, 15 and 128 to 255. ERROR_INVALID_SERVICE_CONTROL for a code outside the
// service's accepted controls, ERROR_SERVICE_NOT_ACTIVE when it does not run; a non-zero answer of
// the service's handler is the call's failure. `status` receives the latest status.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// --- Definitions ---

constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};

// Writes the definition key (ImagePath, DisplayName, Type, Start, ErrorControl, ObjectName with
// LocalSystem for none, Group and DependOnService when given). The manager handle needs
// SC_MANAGER_CREATE_SERVICE; ERROR_SERVICE_EXISTS when the name is defined. A password is not
// kept: services run as their account without one here.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
// SERVICE_CONFIG_DESCRIPTION: the "Description" value; a null text changes nothing, an empty one
// removes it. SERVICE_CONFIG_FAILURE_ACTIONS: the "FailureActions" value (reset period and
// actions) when the actions are given (none given: removed), and the reboot message and the
// command as the description is. ERROR_INVALID_LEVEL for other levels. Needs SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// Removes the definition key and its sub-keys; needs DELETE. A running service is first given
// up to 30 s of platform time to report SERVICE_STOPPED; one still running is marked for
// deletion instead (TRUE), and its definition goes once it has stopped. While it is marked,
// creating, changing or deleting it again fails with ERROR_SERVICE_MARKED_FOR_DELETE, as does a
// definition that is gone already.
BOOL DeleteService(SC_HANDLE service);

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;

struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;  // names, each ending in a null, the list in a second one
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

enum SC_ACTION_TYPE : DWORD { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };
struct SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay;  // ms
};
struct SERVICE_FAILURE_ACTIONSW {
    DWORD dwResetPeriod;  // seconds, INFINITE for never
    LPWSTR lpRebootMsg;
    LPWSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
};

// SERVICE_NO_CHANGE for a number and null for a text keep the value. Needs SERVICE_CHANGE_CONFIG.
// The account and password are kept as CreateServiceW keeps them.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
// The record with its texts after it in the buffer; ERROR_INSUFFICIENT_BUFFER and the size
// needed when it is short. Needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded);
// SERVICE_CONFIG_DESCRIPTION or SERVICE_CONFIG_FAILURE_ACTIONS, laid out as QueryServiceConfigW
// lays out its record (a missing description reads as a null text, missing failure actions as
// none with a reset period of 0).
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded);

// --- Service side ---

// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT unless StartServiceW started this process as the service.
// ServiceMain runs on a thread of its own; every control runs on the calling thread, one at a time.
// Returns once the service has reported SERVICE_STOPPED and ServiceMain has returned.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceStartTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
// The status is what every process reads; SERVICE_STOPPED lets the dispatcher return.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace test {

// A service definition as an installer writes it.
struct ServiceDefinition {
    std::u16string name;
    std::u16string imagePath;                // a Windows command line: the program and its arguments
    DWORD start = SERVICE_DEMAND_START;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    std::u16string objectName = u"LocalSystem";  // or a local account name (".\name" or "name")
    std::u16string displayName{};
};
// Writes the definition key; false when the registry refuses it.
bool DefineService(const ServiceDefinition& definition);

// Delivers a system shutdown: SERVICE_CONTROL_PRESHUTDOWN to the running services that accept it,
// waiting up to `preshutdownTimeoutMs` of platform time for them to stop, then
// SERVICE_CONTROL_SHUTDOWN to those still running that accept it. Answers the services in the
// order they were sent their controls, with the control ("name:15", "name:5").
std::vector<std::u16string> DeliverSystemShutdown(DWORD preshutdownTimeoutMs = 180000);

// Every status the service reported in its latest run, in order: {state, checkpoint}.
std::vector<std::pair<DWORD, DWORD>> StatusHistory(const std::u16string& serviceName);

// Delivers SERVICE_CONTROL_SESSIONCHANGE with a WTSSESSION_NOTIFICATION {size, sessionId} to the
// running services that accept it, after the changes made before it; returns once they answered.
void DeliverSessionChange(DWORD eventType, DWORD sessionId);

// From now on each start of the service reads as SERVICE_START_PENDING for that long (platform
// milliseconds) after StartServiceW, even once the service reports running; nullopt ends it.
void HoldServiceStartPending(const std::u16string& serviceName, std::optional<DWORD> milliseconds);

}  // namespace test

}  // namespace win
