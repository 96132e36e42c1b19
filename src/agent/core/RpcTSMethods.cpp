/*
 * Answers the remote calls that act on Terminal Services sessions, on the console desktop, and on
 * one per-user logon setting. Each handler wraps its parameters in an RpcRequest, returns the
 * request's refusal at once if there is one, and then reads named members through the small reader
 * functions. The work goes to a CKSTSManager, to the agent's credential provider channel, or to
 * the shared desktop settings block. Replies carry a code: 0 when the call is accepted, 104 for a
 * missing or unacceptable member, 119 when sign-on is disabled, 1000 when the operation fails.
 * Reported session states are first corrected for a locked console that nobody is connected to.
 */
#include "agent/core/RpcTSMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/monitors/PortState.h"
#include "agent/rpc/AccountNames.h"
#include "agent/rpc/RpcReply.h"
#include "agent/rpc/RpcRequest.h"
#include "platform/rt/WinError.h"
#include "platform/session/Wts.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/foundation/CredProvBlock.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace win;

namespace {

// Must stay equal to the index of "DISCONNECTED" in SessionStateName, since the value returned
// with it is looked up there.
constexpr int kStateDisconnected = 4;
// The session list skips a session silently on this error; other errors from the same query are
// logged as a warning.
constexpr DWORD kSessionNotFound = 7022;

std::u16string Shown(const WCHAR* text) { return kes::Log::Obfuscate(EscapeLogText(text ? text : u"")); }

// Members as the methods read them: a member of another type reads as 0, empty or false.
bool Present(CKSRpcArgs& args, const WCHAR* name) { return args.GetMember(name).GetValue() != nullptr; }

// The fallback stands in only for an absent member. One that is present but unreadable gives what
// GetInt returns, so a caller cannot rely on seeing its default. Strict typing is switched off
// before the read, which the text and flag readers do not do.
std::int32_t IntMember(CKSRpcArgs& args, const WCHAR* name, std::int32_t missing) {
    CKSRpcValue value = args.GetMember(name);
    if (!value.GetValue()) return missing;
    value.SetStrictType(false);
    return value.GetInt();
}

// An absent member gives the fallback, but a present one without readable text gives an empty
// string. A MESSAGE_TITLE of the wrong type therefore ends up empty, not "Network Message".
CKSString TextMember(CKSRpcArgs& args, const WCHAR* name, const WCHAR* missing) {
    CKSRpcValue value = args.GetMember(name);
    if (!value.GetValue()) return CKSString(missing);
    const WCHAR* text = value.GetString();
    return CKSString(text ? text : u"");
}

// Callers pass true as the fallback for their wait flags, so leaving the member out means waiting.
bool FlagMember(CKSRpcArgs& args, const WCHAR* name, bool missing) {
    CKSRpcValue value = args.GetMember(name);
    if (!value.GetValue()) return missing;
    return value.GetBool();
}

// Overwrites a text that held a secret, when this copy is the only one.
void Wipe(CKSString& text) {
    // A buffer with other holders keeps its characters, because zeroing it would change their text
    // too; then only this reference is dropped.
    CKSStringData* data = text.GetData();
    if (data->refs == 1 && data->length > 0) {
        // Writing through volatile keeps the compiler from dropping stores to memory that is not
        // read again.
        volatile WCHAR* chars = data->data();
        for (std::int64_t i = 0; i < data->length; ++i) chars[i] = 0;
    }
    text = u"";
}

// The secret member read straight from the request, so that no cached copy stays behind; the
// UTF-8 copy is wiped before it is freed. A missing member, or one of another type, is empty.
CKSString SecretMember(CKSRpcArgs& args, const WCHAR* name) {
    CKSString text;
    CKSRpcValue value = args.GetMember(name);
    if (!value.GetValue()) return text;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* utf8 = nullptr;
    size_t length = 0;
    // A failed read sets a fault in env and leaves the text empty, so callers cannot tell it from
    // an empty secret.
    xmlrpc_read_string_lp(&env, value.GetValue(), &length, &utf8);
    // The length from the library is used instead of a search for the terminator, so a null
    // character inside the text does not cut it short.
    if (!env.fault_occurred && utf8) text = kes::rpc::FromUtf8(utf8, static_cast<int>(length));
    // The library hands over an allocated copy that the caller must free; this does not depend on
    // whether the text was taken.
    if (utf8) {
        std::memset(const_cast<char*>(utf8), 0, length);
        std::free(const_cast<char*>(utf8));
    }
    xmlrpc_env_clean(&env);
    return text;
}

// Logs which member was at fault and answers 104. It also serves members that are present but
// unacceptable, such as an unknown SHUTDOWN_FLAG or a malformed USERNAME.
xmlrpc_value* Missing(const WCHAR* method, const WCHAR* member) {
    kes::Log::Dig(u"{}({})", method, member);
    return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
}

// The reply struct for the registry, which drops it after sending; traced first.
xmlrpc_value* Finish(CKSRpcArgs& reply) {
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // The struct belongs to the caller's local CKSRpcArgs. The extra reference keeps it alive once
    // that object is gone.
    xmlrpc_INCREF(value);
    return LogRpcResponse(value);
}

// An empty reply text is passed on as null, so the error is built from the code alone.
xmlrpc_value* Answer(const std::optional<CKSAgent::CredProvReply>& reply) {
    if (!reply) return MakeRpcError(0, nullptr);
    return MakeRpcError(reply->code, reply->text.IsEmpty() ? nullptr : static_cast<const WCHAR*>(reply->text));
}

// The flag is copied under the mutex that guards it, and the mutex is free again before
// ReportedState looks at any ports. Without an agent the console counts as unlocked.
bool ConsoleLocked(CKSAgent* agent) {
    if (!agent) return false;
    std::lock_guard<std::mutex> guard(agent->m_delayedEventsLock);
    return agent->m_bConsoleLocked;
}

// The state reported for a session: the locked, active console session counts as disconnected
// while no display-protocol client is connected to it.
int ReportedState(CKSAgent* agent, int state, DWORD session) {
    // The conditions run in this order so that ports are looked at only for the locked, active
    // console. Example: console session 1 is active (0) and locked, and none of the known ports
    // has an established connection; the result is 4, shown as "DISCONNECTED". A session with
    // another number keeps its 0.
    if (state == WTSActive && ConsoleLocked(agent) && session == WTSGetActiveConsoleSessionId())
        return IsLockedConsoleDisconnected(state, session);
    return state;
}

// One display's resolution as "TS.Desktop.Login" asks; failures are logged, never answered.
void AdjustDisplay(KSDisplaySelector selector, const char16_t* which, DWORD width, DWORD height) {
    // Absent size members read as 0, so a login that names no resolution leaves the display as it
    // is. One zero of the two is enough to skip it.
    if (width == 0 || height == 0) return;
    DWORD currentWidth = 0, currentHeight = 0;
    // If the current resolution cannot be read, the change is still attempted; only a confirmed
    // match skips it.
    if (KSGetDisplayResolution(selector, currentWidth, currentHeight) && currentWidth == width &&
        currentHeight == height) {
        kes::Log::Trc(u"Not changing, {} monitor resolution is already set to {} x {}", which, width, height);
        return;
    }
    const LONG result = KSSetDisplayResolution(selector, width, height);
    if (result == 0)
        kes::Log::Trc(u"Changed {} monitor resolution to {} x {}", which, width, height);
    else
        kes::Log::Err(u"Unable to change {} monitor resolution, error {}", which, result);
}

// The frame of the four console methods; texts only for Login and Unlock.
xmlrpc_value* DesktopCommand(xmlrpc_value* params, void* user, const WCHAR* method, DWORD command) {
    // Checks run from the outside in: a refused request first, then disabled sign-on (119), then a
    // missing agent (1000). The sign-on setting therefore blocks lock and logout as well as login
    // and unlock.
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, method);
    if (request.Refused()) return request.Refusal();
    if (agent && !agent->GetSettings().m_signOnEnabled) return MakeRpcError(119, nullptr);
    if (!agent) return MakeRpcError(1000, nullptr);

    CKSRpcArgs& args = request.Args();
    const bool texts = command == CREDPROV_LOGIN || command == CREDPROV_UNLOCK;
    std::optional<CKSAgent::CredProvReply> reply;
    if (texts) {
        // The three texts live only in this block. The password is wiped as soon as the send
        // returns, before the reply is looked at, so the early return below cannot bypass the
        // wipe.
        const CKSString name = TextMember(args, u"USERNAME", u"");
        const CKSString domain = TextMember(args, u"DOMAIN", u"");
        CKSString password = SecretMember(args, u"PASSWORD");
        kes::Log::Dig(u"Broker specified user({}@{})", Shown(name), Shown(domain));
        reply = agent->SendCommandToCredProv(command, name, domain, password);
        Wipe(password);
    } else {
        reply = agent->SendCommandToCredProv(command, nullptr, nullptr, nullptr);
    }
    // Any reply ends the call with its own code and text, even for a login. An empty optional
    // counts as success, and only then are the displays adjusted.
    if (reply) return Answer(reply);
    if (command == CREDPROV_LOGIN) {
        const auto width = static_cast<DWORD>(IntMember(args, u"PRIMARY_DISPLAY_WIDTH", 0));
        const auto height = static_cast<DWORD>(IntMember(args, u"PRIMARY_DISPLAY_HEIGHT", 0));
        const auto secondWidth = static_cast<DWORD>(IntMember(args, u"SECONDARY_DISPLAY_WIDTH", 0));
        const auto secondHeight = static_cast<DWORD>(IntMember(args, u"SECONDARY_DISPLAY_HEIGHT", 0));
        AdjustDisplay(KSDisplaySelector::Primary, u"primary", width, height);
        AdjustDisplay(KSDisplaySelector::Secondary, u"secondary", secondWidth, secondHeight);
    }
    return MakeRpcError(0, nullptr);
}

// Shared by disconnect and logoff. Both read the wait flag from LOGOFF_WAIT, in spite of its name,
// and wait unless told otherwise.
xmlrpc_value* SessionAction(xmlrpc_value* params, const WCHAR* method, bool logoff) {
    RpcRequest request(params, method);
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();
    // Presence is tested separately because an absent id would read as 0, which is itself a valid
    // session number.
    if (!Present(args, u"SESSION_ID")) return Missing(method, u"SESSION_ID");
    const auto session = static_cast<DWORD>(IntMember(args, u"SESSION_ID", 0));
    const bool wait = FlagMember(args, u"LOGOFF_WAIT", true);
    kes::Log::Dig(u"{}(sessionID({}), wait({}))", method, session, wait ? u"true" : u"false");
    CKSTSManager manager;
    if (logoff) {
        kes::Log::Trc(u"Logging off remote session({})", session);
        // The error code is fetched directly after the failed call, since a later system call
        // could overwrite it.
        if (!manager.LogoffSession(session, wait))
            return MakeRpcResultW(1000, u"Failed to Logoff session, error %d", static_cast<int>(GetLastError()));
    } else if (!manager.DisconnectSession(session, wait)) {
        return MakeRpcResultW(1000, u"Failed to Disconnect from session, error %d", static_cast<int>(GetLastError()));
    }
    return MakeRpcError(0, nullptr);
}

// A Terminal Services text of a session, freed here; false when it cannot be queried.
bool QueryText(CKSTSManager& manager, DWORD session, WTS_INFO_CLASS infoClass, CKSString& text) {
    LPWSTR buffer = nullptr;
    if (!manager.QuerySessionInformation(session, infoClass, &buffer)) return false;
    // The text is taken over before the buffer is freed. A query that succeeds with a null buffer
    // counts as an empty text.
    text = buffer ? buffer : u"";
    KSFreeWTSMemory(buffer);
    return true;
}

// This information class yields a USHORT, not text; the buffer has a text type only to fit the
// shared query call. The value is therefore copied out as raw bytes. On failure the caller's
// variable is left untouched, and a null buffer gives 0.
bool QueryProtocol(CKSTSManager& manager, DWORD session, USHORT& protocol) {
    LPWSTR buffer = nullptr;
    if (!manager.QuerySessionInformation(session, WTSClientProtocolType, &buffer)) return false;
    protocol = 0;
    if (buffer) std::memcpy(&protocol, buffer, sizeof protocol);
    KSFreeWTSMemory(buffer);
    return true;
}

}  // namespace

// Returns a state, not a yes or no: the given one if a listed port has an established connection,
// otherwise disconnected. With state 0 and a connection on 4172, the first two rows fail, the
// third matches and 0 comes back. The session number is used only for logging; the port check
// covers the whole machine.
int IsLockedConsoleDisconnected(int state, DWORD session) {
    kes::Log::Dig(u"Checking if locked console session({}) is disconnected", session);
    // A further display protocol needs only a row here; the loop stops at the first established
    // port.
    static constexpr struct {
        const char16_t* name;
        USHORT port;
    } kProtocols[] = {{u"RGS", 42966}, {u"TGX", 40001}, {u"PCoIP", 4172}};
    for (const auto& protocol : kProtocols) {
        if (GetTcpPortState(protocol.port).state == kTcpEstablished) {
            kes::Log::Dig(u"{} session({}) locked and connected", protocol.name, session);
            return state;
        }
    }
    kes::Log::Trc(u"Console session is locked and disconnected");
    return kStateDisconnected;
}

// Turns the message box result into the text sent as MESSAGE_RESPONSE, for example 6 into "YES". A
// value outside the list, including the 0 that the caller starts with, becomes "UNKNOWN".
const WCHAR* MessageResponseName(int response) {
    switch (response) {
    case 1: return u"OK";
    case 2: return u"CANCEL";
    case 3: return u"ABORT";
    case 4: return u"RETRY";
    case 5: return u"IGNORE";
    case 6: return u"YES";
    case 7: return u"NO";
    case IDTIMEOUT: return u"TIMEOUT";
    case IDASYNC: return u"ASYNC";
    default: return u"UNKNOWN";
    }
}

// Works from text to flag, despite its name. The match is exact and case-sensitive: "REBOOT" gives
// WTS_WSD_REBOOT, while "reboot", an empty text and null give -1, which the caller takes as an
// invalid member.
int ShutdownKindName(const WCHAR* kind) {
    static constexpr struct {
        const char16_t* name;
        int flag;
    } kKinds[] = {{u"LOGOFF", WTS_WSD_LOGOFF},
                  {u"SHUTDOWN", WTS_WSD_SHUTDOWN},
                  {u"REBOOT", WTS_WSD_REBOOT},
                  {u"POWEROFF", WTS_WSD_POWEROFF},
                  {u"FASTREBOOT", WTS_WSD_FASTREBOOT}};
    if (!kind) return -1;
    const std::u16string_view text(kind);
    for (const auto& k : kKinds)
        if (text == k.name) return k.flag;
    return -1;
}

// The state is used as an index, so the names must keep the numeric order of the Windows
// connection states. 4 gives "DISCONNECTED"; -1 and 10 fall outside the ten entries and give
// "UNKNOWN".
const WCHAR* SessionStateName(int state) {
    static constexpr const char16_t* kNames[] = {u"ACTIVE", u"CONNECTED", u"CONNECTQUERY", u"SHADOW", u"DISCONNECTED",
                                                 u"IDLE",   u"LISTEN",    u"RESET",        u"DOWN",   u"INIT"};
    if (state < 0 || state >= static_cast<int>(std::size(kNames))) return u"UNKNOWN";
    return kNames[state];
}

// This handler and the next three differ only in method name and command; the command decides in
// DesktopCommand whether credentials are read and displays adjusted.
xmlrpc_value* RpcTSDesktopLock(xmlrpc_env*, xmlrpc_value* params, void* agent) {
    return DesktopCommand(params, agent, u"TS.Desktop.Lock", CREDPROV_LOCK);
}

xmlrpc_value* RpcTSDesktopLogin(xmlrpc_env*, xmlrpc_value* params, void* agent) {
    return DesktopCommand(params, agent, u"TS.Desktop.Login", CREDPROV_LOGIN);
}

xmlrpc_value* RpcTSDesktopLogout(xmlrpc_env*, xmlrpc_value* params, void* agent) {
    return DesktopCommand(params, agent, u"TS.Desktop.Logout", CREDPROV_LOGOUT);
}

xmlrpc_value* RpcTSDesktopUnlock(xmlrpc_env*, xmlrpc_value* params, void* agent) {
    return DesktopCommand(params, agent, u"TS.Desktop.Unlock", CREDPROV_UNLOCK);
}

xmlrpc_value* RpcTSSessionDisconnect(xmlrpc_env*, xmlrpc_value* params, void*) {
    return SessionAction(params, u"TS.Session.Disconnect", false);
}

xmlrpc_value* RpcTSSessionLogoff(xmlrpc_env*, xmlrpc_value* params, void*) {
    return SessionAction(params, u"TS.Session.Logoff", true);
}

// Does not lock the session itself. It finds the session's user in the cached session table, marks
// a lock request for that user in the shared settings block and signals the change, so code 0 does
// not mean that the desktop is already locked.
xmlrpc_value* RpcTSSessionLock(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"TS.Session.Lock");
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();
    if (!Present(args, u"SESSION_ID")) return Missing(u"TS.Session.Lock", u"SESSION_ID");
    const auto session = static_cast<DWORD>(IntMember(args, u"SESSION_ID", 0));
    SessionInfo record;
    // Without a logged-on user there is nothing to lock, so this is only a warning and still
    // answers 0.
    if (!CKSTSManager::LookupCachedSession(session, record) || record.userName.IsEmpty()) {
        kes::Log::Wrn(u"Unable to lock session({}), no logged on user found", session);
        return MakeRpcError(0, nullptr);
    }
    CKSDesktopSettings* settings = agent ? agent->m_pDesktopSettings.get() : nullptr;
    if (!settings || !settings->GetBlock())
        return MakeRpcError(1000, u"Unable to lock workstation, missing desktop settings");
    // Set only once the block has really been changed. The signal goes out after the scope below
    // has released the block lock, so a woken reader does not have to wait for it.
    bool signal = false;
    {
        CKSDesktopSettings::BlockLock lock(*settings, u"TS.Session.Lock");
        if (lock.Held()) {
            int index = settings->AddUser(record.userName, record.domain);
            if (index >= 0) {
                // Keeps the write inside the users array: an index equal to
                // KS_DESKTOP_SETTINGS_USERS is brought back to the last entry.
                index = std::min(index, KS_DESKTOP_SETTINGS_USERS - 1);
                // The general flag and the user's own mark are set under the same lock, so another
                // holder of that lock sees both or neither.
                settings->GetBlock()->flags |= DesktopLockWorkstation;
                settings->GetBlock()->users[index].lockRequest = 1;
                signal = true;
            }
        }
    }
    if (signal) settings->SignalChange();
    return MakeRpcError(0, nullptr);
}

xmlrpc_value* RpcTSSessionSendMessage(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"TS.Session.SendMessage");
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();
    if (!Present(args, u"SESSION_ID")) return Missing(u"TS.Session.SendMessage", u"SESSION_ID");
    if (!Present(args, u"MESSAGE")) return Missing(u"TS.Session.SendMessage", u"MESSAGE");
    const auto session = static_cast<DWORD>(IntMember(args, u"SESSION_ID", 0));
    const CKSString message = TextMember(args, u"MESSAGE", u"");
    // A MESSAGE that is present but empty, or has no readable text, gets its own explanation
    // instead of the general one for invalid parameters.
    if (message.IsEmpty()) {
        kes::Log::Dig(u"TS.Session.SendMessage({})", u"MESSAGE");
        return MakeRpcError(104, u"Message text may not be empty.");
    }
    const CKSString title = TextMember(args, u"MESSAGE_TITLE", u"Network Message");
    const auto style = static_cast<DWORD>(IntMember(args, u"MESSAGE_STYLE", 64));
    const auto timeout = static_cast<DWORD>(IntMember(args, u"TIMEOUT", 0));
    const bool wait = FlagMember(args, u"WAIT", true);
    kes::Log::Dig(u"Session({}), Title({}), Msg({}), Style({}), Timeout({}), Wait({})", session, EscapeLogText(title),
                  EscapeLogText(message), style, timeout, wait ? u"true" : u"false");
    // Starts at 0 so that a call which stores no response is reported as "UNKNOWN".
    DWORD response = 0;
    CKSTSManager manager;
    if (!manager.SendMessage(session, title, message, style, timeout, wait, &response))
        return MakeRpcResultW(1000, u"Failed to send message to session, error %d", static_cast<int>(GetLastError()));
    const WCHAR* name = MessageResponseName(static_cast<int>(response));
    kes::Log::Dig(u"Send message response ({})", name);
    CKSRpcArgs reply;
    reply.SetString(u"MESSAGE_RESPONSE", name);
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

// Only a failed state query fails the call. If the user name or domain cannot be read, a warning
// is logged and that member goes out empty, whereas the session list leaves such a session out.
xmlrpc_value* RpcTSSessionStatus(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"TS.Session.Status");
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();
    if (!Present(args, u"SESSION_ID")) return Missing(u"TS.Session.Status", u"SESSION_ID");
    const auto session = static_cast<DWORD>(IntMember(args, u"SESSION_ID", 0));
    kes::Log::Dig(u"Session({})", session);
    CKSTSManager manager;
    int state = 0;
    if (!manager.GetSessionState(session, state))
        return MakeRpcResultW(1000, u"Failed to retrieve session state, error %d", static_cast<int>(GetLastError()));
    CKSString userName, domain;
    if (!QueryText(manager, session, WTSUserName, userName))
        kes::Log::Wrn(u"Unable to retrieve session username, error {}", GetLastError());
    if (!manager.GetSessionDomain(session, domain))
        kes::Log::Wrn(u"Unable to retrieve session domain name, error {}", GetLastError());
    // Corrected before both the log line and the reply, so the two show the same state.
    state = ReportedState(agent, state, session);
    kes::Log::Dig(u"State: {}, Username: {}, Domain: {}", SessionStateName(state), Shown(userName), Shown(domain));
    CKSRpcArgs reply;
    reply.SetString(u"SESSION_STATE", SessionStateName(state));
    reply.SetString(u"SESSION_USERNAME", userName);
    reply.SetString(u"SESSION_DOMAIN", domain);
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

xmlrpc_value* RpcTSSessionsList(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"TS.Sessions.List");
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();
    const CKSString type = TextMember(args, u"SESSION_TYPE", u"RDP");
    const std::u16string_view typeText(static_cast<const WCHAR*>(type));
    // "ALL" turns the filter off and "CONSOLE" selects console sessions. Any other text, even an
    // unknown or empty one, selects RDP, the same as leaving the member out.
    const bool filtered = typeText != u"ALL";
    const USHORT wanted = typeText == u"CONSOLE" ? WTS_PROTOCOL_TYPE_CONSOLE : WTS_PROTOCOL_TYPE_RDP;
    kes::Log::Dig(u"Requested {} sessions", EscapeLogText(type));

    CKSTSManager manager;
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // From here on the array is owned by this function and must be freed on every way out, which
    // is why the loop below uses continue and never returns.
    if (!manager.EnumerateSessions(&sessions, &count))
        return MakeRpcResultW(1000, u"Failed to retrieve terminal session list, error %d",
                              static_cast<int>(GetLastError()));
    // With no sessions at all the answer is a bare code 0 without SESSION_LIST. If sessions exist
    // but the filter removes them all, the reply is still built with that member.
    if (count == 0) {
        KSFreeWTSMemory(sessions);
        kes::Log::Dig(u"No terminal sessions to report");
        kes::Log::Dig(u"There were no console sessions to report");
        return MakeRpcError(0, nullptr);
    }
    CKSRpcArgsArray list;
    int listed = 0;
    std::u16string lines;
    for (DWORD i = 0; i < count; ++i) {
        const WTS_SESSION_INFOW& info = sessions[i];
        USHORT protocol = 0;
        if (!QueryProtocol(manager, info.SessionId, protocol)) {
            // Saved first, because logging could change the thread's last error.
            const DWORD error = GetLastError();
            if (error != kSessionNotFound) kes::Log::Wrn(u"Unable to retrieve session type, error {}, skipping", error);
            continue;
        }
        // Filtering comes before the name and domain queries, so unwanted sessions cost no further
        // calls and cause no warnings.
        if (filtered && protocol != wanted) continue;
        CKSString userName, domain;
        if (!QueryText(manager, info.SessionId, WTSUserName, userName)) {
            kes::Log::Wrn(u"Unable to retrieve session username, error {}, skipping", GetLastError());
            continue;
        }
        if (!manager.GetSessionDomain(info.SessionId, domain)) {
            kes::Log::Wrn(u"Unable to retrieve session domain name, error {}, skipping", GetLastError());
            continue;
        }
        const int state = ReportedState(agent, static_cast<int>(info.State), info.SessionId);
        const CKSString station(info.pWinStationName ? info.pWinStationName : u"");
        CKSRpcArgs entry;
        entry.SetInt(u"SESSION_ID", info.SessionId);
        entry.SetString(u"SESSION_NAME", station);
        entry.SetString(u"SESSION_USERNAME", userName);
        entry.SetString(u"SESSION_DOMAIN", domain);
        // Comes from the manager and not from the protocol number used for filtering; the member
        // is left out when the manager has no text for it.
        const CKSString sessionType = manager.GetSessionType(info.SessionId);
        if (!sessionType.IsEmpty()) entry.SetString(u"SESSION_TYPE", sessionType);
        SessionInfo cached;
        if (CKSTSManager::LookupCachedSession(info.SessionId, cached) && !cached.dcvSessionId.IsEmpty())
            entry.SetString(u"SESSION_ID_NAME", cached.dcvSessionId);
        entry.SetString(u"SESSION_STATE", SessionStateName(state));
        list.Append(entry.GetStruct());
        ++listed;
        CKSString line;
        line.Format(u"  id(%d), winsta(%s), state(%s), user(%s@%s)", static_cast<int>(info.SessionId),
                    EscapeLogText(station).c_str(), SessionStateName(state), Shown(userName).c_str(),
                    Shown(domain).c_str());
        lines += u"\n";
        lines += static_cast<const WCHAR*>(line);
    }
    // Freed only after the loop, because info refers to elements inside this array.
    KSFreeWTSMemory(sessions);
    if (!lines.empty()) kes::Log::Dig(u"Current sessions:{}", lines);
    // This counts the enumerated sessions, the next line those put in the reply. With five
    // sessions, two of them matching, the log shows 5 and then 2.
    kes::Log::Dig(u"Total terminal service sessions: {}", count);
    if (filtered) kes::Log::Dig(u"Total {} sessions found: {}", EscapeLogText(type), listed);
    if (listed == 0) kes::Log::Dig(u"There were no console sessions to report");
    CKSRpcArgs reply;
    reply.SetValue(u"SESSION_LIST", list.GetArray());
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

xmlrpc_value* RpcTSShutdown(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"TS.Shutdown");
    if (request.Refused()) return request.Refusal();
    // No separate presence test is needed: an absent flag reads as empty, matches no kind and is
    // answered like an unknown one.
    const CKSString kind = TextMember(request.Args(), u"SHUTDOWN_FLAG", u"");
    const int flag = ShutdownKindName(kind);
    if (flag < 0) return Missing(u"TS.Shutdown", u"SHUTDOWN_FLAG");
    CKSTSManager manager;
    if (!manager.ShutdownSystem(static_cast<DWORD>(flag)))
        return MakeRpcResultW(1000, u"Failed to Shutdown terminal services, error %d", static_cast<int>(GetLastError()));
    return MakeRpcError(0, nullptr);
}

// Members are checked one after another, and the setting is written only after every check has
// passed; the first failure decides the answer.
xmlrpc_value* RpcTSUserConfigSet(xmlrpc_env*, xmlrpc_value* params, void*) {
    constexpr const WCHAR* kMethod = u"TS.UserConfig.Set";
    RpcRequest request(params, kMethod);
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();
    if (!Present(args, u"USERNAME")) return Missing(kMethod, u"USERNAME");
    CKSString userName = TextMember(args, u"USERNAME", u"");
    // Trimming comes first so that a name made only of spaces is reported as not specified, and
    // the check for a well-formed name sees the text that is later used.
    userName.Trim();
    if (userName.IsEmpty()) {
        kes::Log::Err(u"Username not specified");
        return MakeRpcError(104, u"Username not specified");
    }
    // The name goes to the account database: only a well-formed one.
    if (!IsValidAccountName(std::u16string_view(static_cast<const WCHAR*>(userName))))
        return Missing(kMethod, u"USERNAME");
    if (!Present(args, u"PARAMETER")) return Missing(kMethod, u"PARAMETER");
    CKSString parameter = TextMember(args, u"PARAMETER", u"");
    parameter.Trim();
    // Only this one parameter is accepted, spelled exactly so after trimming; another letter case
    // is refused.
    if (std::u16string_view(static_cast<const WCHAR*>(parameter)) != u"AllowLogonTerminalServer")
        return MakeRpcResultW(104, u"Unsupported paramter(%s)", EscapeLogText(parameter).c_str());
    if (!Present(args, u"PARAMETER_VALUE")) return Missing(kMethod, u"PARAMETER_VALUE");
    CKSString value = TextMember(args, u"PARAMETER_VALUE", u"");
    value.Trim();
    kes::Log::Dig(u"Username({}), Parameter({}), Value({})", Shown(userName), EscapeLogText(parameter),
                  EscapeLogText(value));
    CKSTSManager manager;
    // The size is in bytes and includes the terminating null: a value of "1" gives (1 + 1) * 2 =
    // 4.
    const auto bytes = static_cast<DWORD>((value.GetLength() + 1) * sizeof(WCHAR));
    if (!manager.SetUserConfig(userName, WTSUserConfigfAllowLogonTerminalServer, value, bytes))
        return MakeRpcResultW(1000, u"Failed to set user(%s) AllowLogonTerminalServer, error %d",
                              static_cast<const WCHAR*>(userName), static_cast<int>(GetLastError()));
    return MakeRpcError(0, nullptr);
}
