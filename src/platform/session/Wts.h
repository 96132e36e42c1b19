// Terminal Services (wtsapi32) over the machine's session table: <root>/session/sessions, written
// by the administrator (and tests), readable by every account. No table means no sessions and no
// console session. Nothing here touches the machine's real logins: log-off, disconnect and
// shutdown change the table or are recorded, nothing more.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"
#include "platform/security/Lsa.h"  // RPC_S_SERVER_UNAVAILABLE
#include "platform/session/SessionStore.h"

#include <optional>
#include <string>
#include <vector>

namespace win {

constexpr HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;


enum WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
    WTSClientBuildNumber,
    WTSClientName,
    WTSClientDirectory,
    WTSClientProductId,
    WTSClientHardwareId,
    WTSClientAddress,
    WTSClientDisplay,
    WTSClientProtocolType,
};

enum WTS_CONFIG_CLASS {
    WTSUserConfigInitialProgram,
    WTSUserConfigWorkingDirectory,
    WTSUserConfigfInheritInitialProgram,
    WTSUserConfigfAllowLogonTerminalServer,
    WTSUserConfigTimeoutSettingsConnections,
    WTSUserConfigTimeoutSettingsDisconnections,
    WTSUserConfigTimeoutSettingsIdle,
    WTSUserConfigfDeviceClientDrives,
    WTSUserConfigfDeviceClientPrinters,
    WTSUserConfigfDeviceClientDefaultPrinter,
    WTSUserConfigBrokenTimeoutSettings,
    WTSUserConfigReconnectSettings,
    WTSUserConfigModemCallbackSettings,
    WTSUserConfigModemCallbackPhoneNumber,
    WTSUserConfigShadowingSettings,
    WTSUserConfigTerminalServerProfilePath,
    WTSUserConfigTerminalServerHomeDir,
    WTSUserConfigTerminalServerHomeDirDrive,
    WTSUserConfigfTerminalServerRemoteHomeDir,
    WTSUserConfigUser,
};

struct WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;

struct WTS_CLIENT_ADDRESS {
    DWORD AddressFamily;  // AF_UNSPEC 0, AF_INET 2 (address in bytes 2 to 5), AF_INET6 23 (bytes 2 to 17)
    BYTE Address[20];
};


// WTSShutdownSystem flags.
constexpr DWORD WTS_WSD_LOGOFF = 0x00000001;
constexpr DWORD WTS_WSD_SHUTDOWN = 0x00000002;
constexpr DWORD WTS_WSD_REBOOT = 0x00000004;
constexpr DWORD WTS_WSD_POWEROFF = 0x00000008;
constexpr DWORD WTS_WSD_FASTREBOOT = 0x00000010;

// WTSSendMessageW answers besides the message box's own.
constexpr int IDTIMEOUT = 32000;
constexpr int IDASYNC = 32001;

// A handle for this computer (null, "", ".", "localhost", its NetBIOS or host name) or for another
// one, on which every call then answers RPC_S_SERVER_UNAVAILABLE. Closed with WTSCloseServer.
HANDLE WTSOpenServerW(LPWSTR serverName);
void WTSCloseServer(HANDLE server);

// Calls on a server handle: WTS_CURRENT_SERVER_HANDLE is this computer. WTS_CURRENT_SESSION is the
// caller's own session. A session not in the table answers ERROR_CTX_WINSTATION_NOT_FOUND.
// Reserved 0 and version 1 only (ERROR_INVALID_PARAMETER); the array is freed with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                           DWORD* count);
void WTSFreeMemory(PVOID memory);
// WTSUserName and WTSDomainName (empty while nobody is signed on), WTSConnectState,
// WTSClientProtocolType and WTSClientAddress; other classes answer ERROR_NOT_SUPPORTED. The buffer
// is freed with WTSFreeMemory.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned);
// DWORD(-1) when there is no console session.
DWORD WTSGetActiveConsoleSessionId();
// LocalSystem only (ERROR_PRIVILEGE_NOT_HELD). A primary token of the signed-on user's Linux account
// in that session; ERROR_NO_TOKEN when nobody is signed on, ERROR_NO_SUCH_USER when Linux does not
// know the account.
BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);
// Recorded. The answer is the one a test set for the session when waiting (IDTIMEOUT when none),
// IDASYNC when not waiting. Title and message lengths are in bytes.
BOOL WTSSendMessageW(HANDLE server, DWORD sessionId, LPWSTR title, DWORD titleLength, LPWSTR message,
                     DWORD messageLength, DWORD style, DWORD timeout, DWORD* response, BOOL wait);
// The session becomes disconnected; its user stays signed on. Like WTSLogoffSession it tells the
// running services that take session changes (platform/service), without waiting for them.
BOOL WTSDisconnectSession(HANDLE server, DWORD sessionId, BOOL wait);
// The user is signed off: the console session stays (with nobody on it), any other session goes.
BOOL WTSLogoffSession(HANDLE server, DWORD sessionId, BOOL wait);
// Recorded only.
BOOL WTSShutdownSystem(HANDLE server, DWORD shutdownFlag);
// Kept per user and class (<root>/session/userconfig); this computer only (null, "" or its own
// name), another server answers RPC_S_SERVER_UNAVAILABLE.
BOOL WTSSetUserConfigW(LPWSTR serverName, LPWSTR userName, WTS_CONFIG_CLASS configClass, LPWSTR buffer,
                       DWORD dataLength);


namespace test {

// Client addresses as text: "10.1.2.3" gives family 2, "fe80::1" family 23, "" family 0.
detail::SessionRecord MakeSession(DWORD id, std::u16string station, WTS_CONNECTSTATE_CLASS state,
                                  std::u16string user, std::u16string domain, USHORT protocol,
                                  const std::string& clientAddress = {});
// Adds a session, or replaces the one with its id. A record with a user is signed on.
bool AddSession(const detail::SessionRecord& session);
bool RemoveSession(DWORD id);
// The hooks from LogOnSession to DisconnectSession tell the running services that take session
// changes (logon, logoff, lock, unlock, console or remote connect by the protocol, disconnect by
// the session's protocol) and return once they have answered; the others change the table only.
bool LogOnSession(DWORD id, const std::u16string& user, const std::u16string& domain);
bool LogOffSession(DWORD id);
bool LockSession(DWORD id);
// Input another program of the session saw at the platform tick (GetLastInputInfo answers it).
bool SetSessionLastInput(DWORD id, ULONGLONG tick);
// WM_QUERYENDSESSION, then WM_ENDSESSION (ending, reason), to one process's top-level windows,
// as a logoff of its session sends them; false when the process is not there.
bool SendEndSession(DWORD processId, BOOL ending, LPARAM reason);
// The sessions LockWorkStation locked, oldest first.
std::vector<DWORD> WorkstationLocks();
bool UnlockSession(DWORD id);
// Active again, over the protocol and from the client address given.
bool ConnectSession(DWORD id, USHORT protocol, const std::string& clientAddress);
bool DisconnectSession(DWORD id);
bool SetConsoleSession(DWORD id);  // DWORD(-1): none
// WTSSendMessageW's answer for the session when the caller waits (0 takes it away).
bool SetMessageAnswer(DWORD id, int answer);

detail::SessionTable Sessions();
std::vector<detail::SentMessage> SentMessages();
std::vector<DWORD> ShutdownRequests();  // the flags of each request, oldest first
// The bytes WTSSetUserConfigW kept for the user (any case) and class.
std::optional<std::vector<BYTE>> UserConfig(const std::u16string& user, WTS_CONFIG_CLASS configClass);

}  // namespace test
}  // namespace win
