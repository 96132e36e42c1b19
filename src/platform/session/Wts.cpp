/*
 * Answers session queries and session changes out of the session table, which is read afresh for
 * each call and not cached here. The calls that take a server handle check it with LocalServer
 * first. Queries then work on a copied row from Lookup, while changes to an existing row go
 * through ChangeSession, which edits it under the table lock. Services are notified after the
 * table is written, never from inside the edit. The hooks in the test namespace share these
 * helpers, but those that raise an event wait for the services to answer.
 */
#include "platform/session/Wts.h"

#include "platform/process/Process.h"
#include "platform/security/UserToken.h"
#include "platform/service/SessionNotification.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "platform/ui/window/CrossProcess.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace win {
namespace {

// Returns FALSE so that a caller can set the last error and leave in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Whether the name was local is settled once, when the handle is opened. The name itself is not
// kept, so later calls have only this flag to go by.
class WtsServer : public KernelObject {
public:
    explicit WtsServer(bool local) : m_local(local) {}
    const char* TypeName() const override { return "WtsServer"; }
    bool Local() const { return m_local; }

private:
    bool m_local;
};

// Whether a server handle names this computer; false with the last error set otherwise.
bool LocalServer(HANDLE server) {
    if (server == WTS_CURRENT_SERVER_HANDLE) return true;
    auto s = ReferenceHandleAs<WtsServer>(server);
    if (!s) return false;
    if (!s->Local()) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return false;
    }
    return true;
}

// WTS_CURRENT_SESSION has the same value, 0xFFFFFFFF, as the console id of a table without a
// console session. A caller that passes on WTSGetActiveConsoleSessionId's answer unchecked
// therefore reaches its own session here.
DWORD Resolve(DWORD sessionId) {
    if (sessionId != WTS_CURRENT_SESSION) return sessionId;
    DWORD own = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &own);
    return own;
}

// A copy of the session's row; false with ERROR_CTX_WINSTATION_NOT_FOUND when it has none.
bool Lookup(DWORD sessionId, detail::SessionRecord& out) {
    detail::SessionTable table = detail::ReadSessionTable();
    if (detail::SessionRecord* s = table.Find(Resolve(sessionId))) {
        // The row is copied because the pointer leads into the local table, which is gone when
        // this returns.
        out = *s;
        return true;
    }
    SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
    return false;
}

// One block for the answer: freed with WTSFreeMemory.
void* Allocate(std::size_t bytes) {
    // At least one byte is asked for, since calloc may answer null for zero bytes and that would
    // pass for a lack of memory. The zero fill also matters: AnswerText relies on it for the
    // terminator.
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// The size reported includes the terminator: "bob" takes 4 units, so 8 bytes, of which 6 are
// copied and the last 2 are the block's own zeros. Empty text still gives a 2-byte block.
BOOL AnswerText(const std::u16string& text, LPWSTR* buffer, DWORD* bytes) {
    const std::size_t size = (text.size() + 1) * sizeof(WCHAR);
    auto* out = static_cast<WCHAR*>(Allocate(size));
    if (!out) return FALSE;
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    *buffer = out;
    if (bytes) *bytes = static_cast<DWORD>(size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The answer is a raw value, not text, in spite of the LPWSTR: the caller casts the pointer back.
// No terminator is added, so a USHORT protocol reports exactly 2 bytes.
BOOL AnswerBytes(const void* data, std::size_t size, LPWSTR* buffer, DWORD* bytes) {
    void* out = Allocate(size);
    if (!out) return FALSE;
    std::memcpy(out, data, size);
    *buffer = static_cast<LPWSTR>(out);
    if (bytes) *bytes = static_cast<DWORD>(size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A change of one existing session's row.
template <typename Change>
BOOL ChangeSession(DWORD sessionId, Change change) {
    const DWORD id = Resolve(sessionId);
    const bool ok = detail::ChangeSessionTable([&](detail::SessionTable& t) {
        detail::SessionRecord* s = t.Find(id);
        if (!s) {
            // Answering false keeps the table from being written, and this error is the one the
            // caller of the API sees.
            SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
            return false;
        }
        // The table is passed along with the row because a change may erase the row, as
        // WTSLogoffSession's does. The row must not be used after this call.
        change(t, *s);
        return true;
    });
    if (ok) SetLastError(ERROR_SUCCESS);
    return ok ? TRUE : FALSE;
}

// The row keeps its station, connect state and client address. The lock is cleared too, so that
// the next user to sign on does not start out locked.
void SignOff(detail::SessionRecord& s) {
    s.user.clear();
    s.domain.clear();
    s.signedOn = false;
    s.locked = false;
}

void SetClientAddress(detail::SessionRecord& s, const std::string& text) {
    // Both fields are cleared first, so text that is neither an IPv4 nor an IPv6 address ends as
    // family 0 with no bytes left from an earlier address.
    s.clientFamily = 0;
    s.clientAddress.fill(0);
    if (text.empty()) return;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        s.clientFamily = 2;
        std::memcpy(&s.clientAddress[2], &v4, 4);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        // This is the Windows number for IPv6. Linux defines AF_INET6 as 10, so the system
        // constant given to inet_pton cannot be stored here.
        s.clientFamily = 23;
        std::memcpy(&s.clientAddress[2], &v6, 16);
    }
}

// The services hear of a change once it is in the table.
DWORD DisconnectCode(USHORT protocol) {
    // Only the console protocol counts as a console disconnect; every other value, ICA as well as
    // RDP, is remote.
    return protocol == WTS_PROTOCOL_TYPE_CONSOLE ? WTS_CONSOLE_DISCONNECT : WTS_REMOTE_DISCONNECT;
}

}  // namespace

HANDLE WTSOpenServerW(LPWSTR serverName) {
    return InsertHandle(std::make_shared<WtsServer>(detail::IsLocalServerName(serverName)));
}

void WTSCloseServer(HANDLE server) {
    // The type check keeps a handle of another kind from being closed through this call.
    if (server != WTS_CURRENT_SERVER_HANDLE && ReferenceHandleAs<WtsServer>(server)) CloseHandle(server);
}

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                           DWORD* count) {
    if (!sessions || !count || reserved != 0 || version != 1) return Fail(ERROR_INVALID_PARAMETER);
    if (!LocalServer(server)) return FALSE;
    // One snapshot serves both the sizing and the filling below, so a table changed in between
    // cannot overrun the block.
    const detail::SessionTable table = detail::ReadSessionTable();
    // Rows and names share one block, so a single WTSFreeMemory releases them all. For "Console"
    // and "Services" in a 64-bit build that is 2 rows of 24 bytes, then 16 and 18 bytes of text,
    // 82 in all. An empty table still yields a block to free, with a count of 0.
    std::size_t bytes = table.sessions.size() * sizeof(WTS_SESSION_INFOW);
    for (const auto& s : table.sessions) bytes += (s.station.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<BYTE*>(Allocate(bytes));
    if (!block) return FALSE;
    auto* rows = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    // The names follow the last row. Rows come first because they hold pointers and need the
    // stricter alignment; text placed before them could leave them misaligned.
    auto* text = reinterpret_cast<WCHAR*>(block + table.sessions.size() * sizeof(WTS_SESSION_INFOW));
    for (std::size_t i = 0; i < table.sessions.size(); ++i) {
        const auto& s = table.sessions[i];
        rows[i].SessionId = s.id;
        rows[i].State = s.state;
        rows[i].pWinStationName = text;
        std::memcpy(text, s.station.c_str(), (s.station.size() + 1) * sizeof(WCHAR));
        text += s.station.size() + 1;
    }
    *sessions = rows;
    *count = static_cast<DWORD>(table.sessions.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Must stay the counterpart of the calloc in Allocate.
void WTSFreeMemory(PVOID memory) { std::free(memory); }

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned) {
    if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
    if (!LocalServer(server)) return FALSE;
    detail::SessionRecord s;
    if (!Lookup(sessionId, s)) return FALSE;
    switch (infoClass) {
        // The flag decides, not the stored name: a row may carry a user while signedOn is false,
        // and then the answer is empty text.
        case WTSUserName: return AnswerText(s.signedOn ? s.user : std::u16string(), buffer, bytesReturned);
        case WTSDomainName: return AnswerText(s.signedOn ? s.domain : std::u16string(), buffer, bytesReturned);
        case WTSConnectState: {
            const WTS_CONNECTSTATE_CLASS state = s.state;
            return AnswerBytes(&state, sizeof state, buffer, bytesReturned);
        }
        case WTSClientProtocolType: {
            const USHORT protocol = s.protocol;
            return AnswerBytes(&protocol, sizeof protocol, buffer, bytesReturned);
        }
        case WTSClientAddress: {
            WTS_CLIENT_ADDRESS address{};
            address.AddressFamily = s.clientFamily;
            std::memcpy(address.Address, s.clientAddress.data(), sizeof address.Address);
            return AnswerBytes(&address, sizeof address, buffer, bytesReturned);
        }
        default: return Fail(ERROR_NOT_SUPPORTED);
    }
}

DWORD WTSGetActiveConsoleSessionId() { return detail::ReadSessionTable().console; }

BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    // Checked before the lookup, so a caller other than LocalSystem gets the same error whether or
    // not the session exists.
    if (!detail::CurrentIdentity().localSystem) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    detail::SessionRecord s;
    if (!Lookup(sessionId, s)) return FALSE;
    // Both are tested because a row can be marked signed on with an empty name, for instance by
    // LogOnSession with an empty user.
    if (!s.signedOn || s.user.empty()) return Fail(ERROR_NO_TOKEN);
    detail::Identity who;
    if (!detail::AccountIdentity(s.user, who)) return Fail(ERROR_NO_SUCH_USER);
    // The id comes from the row, since sessionId may still be WTS_CURRENT_SESSION.
    HANDLE h = detail::NewUserToken(who, s.id);
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WTSSendMessageW(HANDLE server, DWORD sessionId, LPWSTR title, DWORD titleLength, LPWSTR message,
                     DWORD messageLength, DWORD style, DWORD timeout, DWORD* response, BOOL wait) {
    if (!response) return Fail(ERROR_INVALID_PARAMETER);
    if (!LocalServer(server)) return FALSE;
    detail::SessionRecord s;
    if (!Lookup(sessionId, s)) return FALSE;
    detail::SentMessage m;
    m.session = s.id;
    // The lengths are in bytes and the texts need no terminator.
    if (title) m.title.assign(title, titleLength / sizeof(WCHAR));
    // Dividing turns bytes into UTF-16 units: 10 bytes give 5 units, and an odd byte at the end is
    // dropped.
    if (message) m.message.assign(message, messageLength / sizeof(WCHAR));
    m.style = style;
    // Only recorded: nothing here waits for the timeout to pass.
    m.timeout = timeout;
    m.wait = wait != FALSE;
    // Nobody sits at the stand-in's sessions: a wait ends as the test said, or as timed out.
    m.response = !wait ? IDASYNC : s.answer != 0 ? static_cast<DWORD>(s.answer) : static_cast<DWORD>(IDTIMEOUT);
    detail::RecordMessage(m);
    *response = m.response;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The services are told without waiting for them: the caller may be a service's own handler.
BOOL WTSDisconnectSession(HANDLE server, DWORD sessionId, BOOL /*wait*/) {
    if (!LocalServer(server)) return FALSE;
    DWORD id = 0;
    USHORT protocol = 0;
    const BOOL ok = ChangeSession(sessionId, [&](detail::SessionTable&, detail::SessionRecord& s) {
        s.state = WTSDisconnected;
        // Copied out because the notification is sent after the edit, when the row reference is no
        // longer valid.
        id = s.id;
        protocol = s.protocol;
    });
    if (ok) {
        service_detail::NotifySessionChange(DisconnectCode(protocol), id, false);
        // Set again, as the notification may have left another last error behind.
        SetLastError(ERROR_SUCCESS);
    }
    return ok;
}

namespace {
// The windows of a session being logged off hear of it first, each within this bound.
constexpr DWORD kEndSessionAnswerMs = 5000;
// The unsigned literal keeps the upper half zero in a 64-bit LPARAM; a negative 32-bit value would
// be sign-extended.
constexpr LPARAM kEndSessionLogoff = static_cast<LPARAM>(0x80000000u);  // ENDSESSION_LOGOFF

void EndSessionWindows(DWORD sessionId) {
    detail::SessionTable table = detail::ReadSessionTable();
    // An id without a row sends nothing, so no windows are told of a logoff for a session that the
    // table does not have.
    if (!table.Find(sessionId)) return;
    // Process id 0 stands for the whole session here, where SendEndSession names a single process.
    ui_detail::CrossProcess::EndSession(sessionId, 0, TRUE, kEndSessionLogoff, kEndSessionAnswerMs);
}
}  // namespace

BOOL WTSLogoffSession(HANDLE server, DWORD sessionId, BOOL /*wait*/) {
    if (!LocalServer(server)) return FALSE;
    // Comes before the table change, so the windows are told while the user is still signed on in
    // the table.
    EndSessionWindows(sessionId);
    DWORD id = 0;
    const BOOL ok = ChangeSession(sessionId, [&](detail::SessionTable& t, detail::SessionRecord& s) {
        // The id has to be copied before the erase: s refers to an element of the vector that
        // erase_if shifts, so the predicate cannot compare against s.id.
        id = s.id;
        if (s.id == t.console) {
            SignOff(s);
            return;
        }
        std::erase_if(t.sessions, [id](const detail::SessionRecord& r) { return r.id == id; });
    });
    if (ok) {
        service_detail::NotifySessionChange(WTS_SESSION_LOGOFF, id, false);
        SetLastError(ERROR_SUCCESS);
    }
    return ok;
}

BOOL WTSShutdownSystem(HANDLE server, DWORD shutdownFlag) {
    if (!LocalServer(server)) return FALSE;
    detail::RecordShutdown(shutdownFlag);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WTSSetUserConfigW(LPWSTR serverName, LPWSTR userName, WTS_CONFIG_CLASS configClass, LPWSTR buffer,
                       DWORD dataLength) {
    // A null buffer is accepted with length 0 and stores an empty value.
    if (!userName || !*userName || (!buffer && dataLength)) return Fail(ERROR_INVALID_PARAMETER);
    if (!detail::IsLocalServerName(serverName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
    const auto* bytes = reinterpret_cast<const BYTE*>(buffer);
    // The length is in bytes and the data is kept as given, with no terminator added.
    if (!detail::WriteUserConfig(userName, configClass, std::vector<BYTE>(bytes, bytes + dataLength))) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {
namespace {

// A change of the session's row, then the change told to the running services, which have
// answered it when this returns.
template <typename Apply>
bool Change(DWORD id, DWORD eventType, Apply apply) {
    // The event starts as the caller's, but apply may replace it once it has seen the row, as
    // DisconnectSession does. A code of 0 means that no service is told.
    DWORD code = eventType;
    const bool ok = ChangeSession(id, [&](detail::SessionTable&, detail::SessionRecord& s) { apply(s, code); }) != FALSE;
    // The last argument makes this wait for the services. It stays outside the edit so that the
    // table lock is not held while they answer.
    if (ok && code != 0) service_detail::NotifySessionChange(code, id, true);
    return ok;
}

}  // namespace

detail::SessionRecord MakeSession(DWORD id, std::u16string station, WTS_CONNECTSTATE_CLASS state, std::u16string user,
                                  std::u16string domain, USHORT protocol, const std::string& clientAddress) {
    detail::SessionRecord s;
    s.id = id;
    s.station = std::move(station);
    s.state = state;
    s.user = std::move(user);
    s.domain = std::move(domain);
    s.protocol = protocol;
    // Reads the record's own user, because the parameter has already been moved from.
    s.signedOn = !s.user.empty();
    SetClientAddress(s, clientAddress);
    return s;
}

bool AddSession(const detail::SessionRecord& session) {
    return detail::ChangeSessionTable([&](detail::SessionTable& t) {
        if (detail::SessionRecord* s = t.Find(session.id))
            *s = session;
        else
            t.sessions.push_back(session);
        return true;
    });
}

bool RemoveSession(DWORD id) {
    return detail::ChangeSessionTable([&](detail::SessionTable& t) {
        // When no row matches, this answers false and the table is not written. The console id is
        // left as it was, even if it named the removed session.
        return std::erase_if(t.sessions, [id](const detail::SessionRecord& r) { return r.id == id; }) > 0;
    });
}

bool LogOnSession(DWORD id, const std::u16string& user, const std::u16string& domain) {
    return Change(id, WTS_SESSION_LOGON, [&](detail::SessionRecord& s, DWORD&) {
        s.user = user;
        s.domain = domain;
        s.signedOn = true;
    });
}

// Unlike WTSLogoffSession, the row stays for every session, not just the console's, so the same id
// can be logged on again.
bool LogOffSession(DWORD id) {
    EndSessionWindows(id);
    return Change(id, WTS_SESSION_LOGOFF, [](detail::SessionRecord& s, DWORD&) { SignOff(s); });
}

bool LockSession(DWORD id) {
    return Change(id, WTS_SESSION_LOCK, [](detail::SessionRecord& s, DWORD&) { s.locked = true; });
}

bool UnlockSession(DWORD id) {
    return Change(id, WTS_SESSION_UNLOCK, [](detail::SessionRecord& s, DWORD&) { s.locked = false; });
}

bool ConnectSession(DWORD id, USHORT protocol, const std::string& clientAddress) {
    // Chosen from the protocol being connected, not from the one still in the row.
    const DWORD code = protocol == WTS_PROTOCOL_TYPE_CONSOLE ? WTS_CONSOLE_CONNECT : WTS_REMOTE_CONNECT;
    return Change(id, code, [&](detail::SessionRecord& s, DWORD&) {
        s.state = WTSActive;
        s.protocol = protocol;
        SetClientAddress(s, clientAddress);
    });
}

bool DisconnectSession(DWORD id) {
    // The code given here is only a starting value; the callback sets the real one from the
    // protocol stored in the row.
    return Change(id, WTS_CONSOLE_DISCONNECT, [](detail::SessionRecord& s, DWORD& code) {
        s.state = WTSDisconnected;
        code = DisconnectCode(s.protocol);
    });
}

bool SetConsoleSession(DWORD id) {
    return detail::ChangeSessionTable([id](detail::SessionTable& t) {
        // The id is not checked against the rows, so the console may be named before its session
        // is added.
        t.console = id;
        return true;
    });
}

bool SetMessageAnswer(DWORD id, int answer) {
    // Event 0 changes the row without telling any service.
    return Change(id, 0, [answer](detail::SessionRecord& s, DWORD&) { s.answer = answer; });
}

detail::SessionTable Sessions() { return detail::ReadSessionTable(); }
std::vector<detail::SentMessage> SentMessages() { return detail::ReadMessages(); }
std::vector<DWORD> ShutdownRequests() { return detail::ReadShutdowns(); }

bool SetSessionLastInput(DWORD id, ULONGLONG tick) {
    return ChangeSession(id, [&](detail::SessionTable&, detail::SessionRecord& s) { s.lastInput = tick; }) != FALSE;
}

std::vector<DWORD> WorkstationLocks() { return detail::ReadLocks(); }

bool SendEndSession(DWORD processId, BOOL ending, LPARAM reason) {
    DWORD session = 0;
    // The session comes from the process, not from the session table, so no row is needed for it.
    if (!ProcessIdToSessionId(processId, &session)) return false;
    ui_detail::CrossProcess::EndSession(session, processId, ending, reason, kEndSessionAnswerMs);
    return true;
}

std::optional<std::vector<BYTE>> UserConfig(const std::u16string& user, WTS_CONFIG_CLASS configClass) {
    return detail::ReadUserConfig(user, configClass);
}

}  // namespace test
}  // namespace win
