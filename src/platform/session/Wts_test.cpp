/*
 * Checks the terminal-services session calls against a session table kept as a file under a
 * temporary root. The fixture seeds three sessions before each test: 0 with no user, 1 as the
 * console with the account nobody, and 3 as a remote session with daemon. Tests change the table
 * through the public WTS calls or the test hooks and mostly read it back through the other side,
 * so both have to agree on one state. The user names matter beyond the table, because token tests
 * look them up in the host's password database.
 */
#include "platform/session/Wts.h"

#include "platform/rt/Root.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/ui/window/SystemMetrics.h"
#include "support/OtherAccount.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

using namespace win;

namespace {

class Wts : public kes::test::TempRoot {
protected:
    void SetUp() override {
        // The base fixture goes first so that the sessions below land in this test's own root. A
        // failed ASSERT in SetUp keeps the test body from running on a half-filled table.
        TempRoot::SetUp();
        // The empty user name means nobody is signed on, which is what makes WTSQueryUserToken
        // answer ERROR_NO_TOKEN for this session later.
        ASSERT_TRUE(test::AddSession(test::MakeSession(0, u"Services", WTSDisconnected, u"", u"", 0)));
        ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"nobody", u"CORP", 0)));
        // The id skips 2 on purpose for the checks: the entry at index 2 has session id 3, so
        // mixing up index and id shows. The protocol 2 reads back as WTS_PROTOCOL_TYPE_RDP.
        ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"daemon", u"CORP", 2, "10.1.2.3")));
        ASSERT_TRUE(test::SetConsoleSession(1));
    }

    // Returns a copy so that the buffer can be freed here. The byte count has to include the
    // terminator: "daemon" gives (6 + 1) * 2 = 14. Failure comes back as "<failed>", which keeps
    // it apart from a successful empty string.
    static std::u16string Text(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(server, session, infoClass, &buffer, &bytes)) return u"<failed>";
        std::u16string out(buffer);
        EXPECT_EQ(bytes, (out.size() + 1) * sizeof(WCHAR));
        WTSFreeMemory(buffer);
        return out;
    }
    // Reads a fixed-size class by copying its bytes into a T. It uses EXPECT because a fatal
    // ASSERT cannot sit in a function that returns a value, so a call that leaves the buffer null
    // yields a zeroed T and a recorded failure.
    template <typename T>
    static T Value(DWORD session, WTS_INFO_CLASS infoClass) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        T out{};
        EXPECT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, infoClass, &buffer, &bytes));
        EXPECT_EQ(bytes, sizeof(T));
        if (buffer) std::memcpy(&out, buffer, sizeof out);
        WTSFreeMemory(buffer);
        return out;
    }
};

TEST_F(Wts, EnumerationAndQueriesReadTheTable) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(sessions[0].SessionId, 0u);
    EXPECT_EQ(std::u16string(sessions[1].pWinStationName), u"Console");
    EXPECT_EQ(sessions[2].SessionId, 3u);
    EXPECT_EQ(sessions[2].State, WTSActive);
    EXPECT_EQ(std::u16string(sessions[2].pWinStationName), u"RDP-Tcp#3");
    // The station names are compared before this point because they go away with the list.
    WTSFreeMemory(sessions);

    EXPECT_EQ(Text(nullptr, 3, WTSUserName), u"daemon");
    EXPECT_EQ(Text(nullptr, 3, WTSDomainName), u"CORP");
    // A session without a user is still a successful query, so the result is an empty string and
    // not "<failed>".
    EXPECT_EQ(Text(nullptr, 0, WTSUserName), u"");
    EXPECT_EQ(Value<int>(0, WTSConnectState), WTSDisconnected);
    EXPECT_EQ(Value<USHORT>(3, WTSClientProtocolType), WTS_PROTOCOL_TYPE_RDP);
    const auto address = Value<WTS_CLIENT_ADDRESS>(3, WTSClientAddress);
    EXPECT_EQ(address.AddressFamily, 2u);
    EXPECT_EQ(address.Address[2], 10);
    EXPECT_EQ(address.Address[5], 3);
    EXPECT_EQ(Value<WTS_CLIENT_ADDRESS>(1, WTSClientAddress).AddressFamily, 0u);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);

    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    // Three refusals with three errors: an id not in the table, a class that is not supported for
    // a session that does exist, and an enumeration version other than 1.
    EXPECT_FALSE(WTSQuerySessionInformationW(nullptr, 9, WTSUserName, &buffer, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
    EXPECT_FALSE(WTSQuerySessionInformationW(nullptr, 3, WTSClientName, &buffer, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(WTSEnumerateSessionsW(nullptr, 0, 2, &sessions, &count));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Wts, WithoutATableThereAreNoSessions) {
    // Deleting the table file must read as an empty list and not as an error.
    ASSERT_EQ(::unlink(PlatformPath("session/sessions").c_str()), 0);
    PWTS_SESSION_INFOW sessions = nullptr;
    // Starts at 7 so that the zero expected below has to be written by the call.
    DWORD count = 7;
    ASSERT_TRUE(WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count));
    EXPECT_EQ(count, 0u);
    WTSFreeMemory(sessions);
    // All bits set is the documented answer when no session is attached to the console.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
}

TEST_F(Wts, AnotherComputerIsUnavailableThisOneAnswers) {
    // Held in strings and not passed as literals because the calls take a pointer to writable
    // text.
    std::u16string other = u"FARAWAY", self = u"localhost";
    HANDLE remote = WTSOpenServerW(other.data());
    HANDLE local = WTSOpenServerW(self.data());
    // Opening succeeds even for a computer that cannot be reached; the error comes with the first
    // call that uses the handle.
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(local, nullptr);
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    EXPECT_FALSE(WTSEnumerateSessionsW(remote, 0, 1, &sessions, &count));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(Text(remote, 3, WTSUserName), u"<failed>");
    EXPECT_FALSE(WTSLogoffSession(remote, 3, FALSE));
    EXPECT_EQ(Text(local, 3, WTSUserName), u"daemon");
    // The refused remote logoff must not have fallen back on the local session with the same id.
    EXPECT_TRUE(test::Sessions().Find(3));
    std::u16string user = u"nobody";
    DWORD value = 1;
    // This call takes a server name and not a handle, so its refusal needs a check of its own.
    EXPECT_FALSE(WTSSetUserConfigW(other.data(), user.data(), WTSUserConfigfAllowLogonTerminalServer,
                                   reinterpret_cast<LPWSTR>(&value), sizeof value));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    WTSCloseServer(remote);
    WTSCloseServer(local);
}

TEST_F(Wts, UserTokensOnlyForLocalSystemAndASignedOnUser) {
    HANDLE token = nullptr;
    {
        // Differs from the SYSTEM identity below only in name and uid, so the refusal is down to
        // the account. The block ends this identity before the next one begins.
        test::ScopedIdentity as(test::MakeIdentity(u"grace", 1007, true));
        EXPECT_FALSE(WTSQueryUserToken(1, &token));
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    }
    test::ScopedIdentity system(test::MakeIdentity(u"SYSTEM", 0, true));
    EXPECT_FALSE(WTSQueryUserToken(0, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    EXPECT_FALSE(WTSQueryUserToken(8, &token));
    EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
    // Session 0 now has a user, but one the host has no account for, so the error moves on from
    // ERROR_NO_TOKEN to ERROR_NO_SUCH_USER.
    ASSERT_TRUE(test::LogOnSession(0, u"no-such-account-here", u"CORP"));
    EXPECT_FALSE(WTSQueryUserToken(0, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_USER);

    ASSERT_TRUE(WTSQueryUserToken(3, &token));
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &copy));
    // The duplicate is checked next to the original because the session id and the user both have
    // to survive DuplicateTokenEx.
    for (HANDLE t : {token, copy}) {
        DWORD session = 0, size = 0;
        ASSERT_TRUE(GetTokenInformation(t, TokenSessionId, &session, sizeof session, &size));
        EXPECT_EQ(session, 3u);
        BYTE buffer[128];
        ASSERT_TRUE(GetTokenInformation(t, TokenUser, buffer, sizeof buffer, &size));
        // The expected SID is derived from daemon's uid on this host, so no number is fixed here.
        // User.Sid is read while the buffer that received the answer is in scope.
        EXPECT_EQ(detail::SidToString(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid),
                  detail::SidToString(detail::SidForUid(::getpwnam("daemon")->pw_uid).data()));
    }
    CloseHandle(copy);
    CloseHandle(token);
}

TEST_F(Wts, MessagesAreRecordedAndAnswered) {
    ASSERT_TRUE(test::SetMessageAnswer(3, 6));  // IDYES
    std::u16string title = u"Notice", message = u"The desktop restarts";
    // Session 3 has an answer set, so waiting returns 6. Session 1 has none, so waiting ends as a
    // timeout. Without waiting the response is IDASYNC, even though session 3 has an answer.
    struct Case {
        DWORD session;
        BOOL wait;
        DWORD response;
    } cases[] = {{3, TRUE, 6}, {1, TRUE, static_cast<DWORD>(IDTIMEOUT)}, {3, FALSE, static_cast<DWORD>(IDASYNC)}};
    for (const Case& c : cases) {
        DWORD response = 0;
        // Lengths are in bytes: the title is sent whole as 6 * 2 = 12, and the message is cut to
        // its first six characters.
        ASSERT_TRUE(WTSSendMessageW(nullptr, c.session, title.data(), static_cast<DWORD>(title.size() * 2),
                                    message.data(), 6 * 2, 0x24, 30, &response, c.wait));
        EXPECT_EQ(response, c.response) << c.session << " " << c.wait;
    }
    const auto sent = test::SentMessages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].title, u"Notice");
    EXPECT_EQ(sent[0].message, u"The de");  // the length counts, not the terminator
    EXPECT_EQ(sent[1].session, 1u);
    EXPECT_EQ(sent[2].style, 0x24u);
    EXPECT_EQ(sent[2].timeout, 30u);
    EXPECT_FALSE(sent[2].wait);
    DWORD response = 0;
    EXPECT_FALSE(WTSSendMessageW(nullptr, 5, title.data(), 2, message.data(), 2, 0, 0, &response, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
}

TEST_F(Wts, LogoffDisconnectAndShutdownChangeOnlyTheTable) {
    ASSERT_TRUE(WTSDisconnectSession(nullptr, 3, TRUE));
    EXPECT_EQ(test::Sessions().Find(3)->state, WTSDisconnected);
    EXPECT_EQ(test::Sessions().Find(3)->user, u"daemon");  // still signed on
    // Logging off a session other than the console removes its entry, whereas the console's entry
    // below only loses its user.
    ASSERT_TRUE(WTSLogoffSession(nullptr, 3, FALSE));
    EXPECT_FALSE(test::Sessions().Find(3));
    ASSERT_TRUE(WTSLogoffSession(nullptr, 1, FALSE));
    ASSERT_TRUE(test::Sessions().Find(1));  // the console stays, with nobody on it
    EXPECT_FALSE(test::Sessions().Find(1)->signedOn);
    EXPECT_EQ(Text(nullptr, 1, WTSUserName), u"");
    EXPECT_FALSE(WTSLogoffSession(nullptr, 3, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);

    ASSERT_TRUE(WTSShutdownSystem(nullptr, WTS_WSD_REBOOT));
    ASSERT_TRUE(WTSShutdownSystem(nullptr, WTS_WSD_POWEROFF));
    // Each request is recorded in the order it was made, and the process carries on.
    EXPECT_EQ(test::ShutdownRequests(), (std::vector<DWORD>{WTS_WSD_REBOOT, WTS_WSD_POWEROFF}));
}

TEST_F(Wts, HooksMoveSessionsThroughTheirStates) {
    ASSERT_TRUE(test::LockSession(3));
    EXPECT_TRUE(test::Sessions().Find(3)->locked);
    ASSERT_TRUE(test::UnlockSession(3));
    ASSERT_TRUE(test::DisconnectSession(3));
    ASSERT_TRUE(test::ConnectSession(3, WTS_PROTOCOL_TYPE_ICA, "fe80::1"));
    EXPECT_EQ(Value<int>(3, WTSConnectState), WTSActive);
    EXPECT_EQ(Value<USHORT>(3, WTSClientProtocolType), WTS_PROTOCOL_TYPE_ICA);
    // 23 is the Windows number for AF_INET6. Linux uses 10, so the host's own constant would not
    // match.
    EXPECT_EQ(Value<WTS_CLIENT_ADDRESS>(3, WTSClientAddress).AddressFamily, 23u);
    ASSERT_TRUE(test::LogOffSession(3));
    // The id can be signed on again after a logoff by hook, and the new domain replaces CORP.
    ASSERT_TRUE(test::LogOnSession(3, u"bin", u"WORK"));
    EXPECT_EQ(Text(nullptr, 3, WTSDomainName), u"WORK");
    ASSERT_TRUE(test::RemoveSession(3));
    EXPECT_FALSE(test::RemoveSession(3));
    EXPECT_FALSE(test::LockSession(3));
}

TEST_F(Wts, UserConfigIsKeptPerUserAndClass) {
    // Stored as "Nobody" and read back as "nobody" and "NOBODY", so user names are matched without
    // regard to case.
    std::u16string user = u"Nobody";
    DWORD allow = 0, drives = 1;
    ASSERT_TRUE(WTSSetUserConfigW(nullptr, user.data(), WTSUserConfigfAllowLogonTerminalServer,
                                  reinterpret_cast<LPWSTR>(&allow), sizeof allow));
    ASSERT_TRUE(WTSSetUserConfigW(nullptr, user.data(), WTSUserConfigfDeviceClientDrives,
                                  reinterpret_cast<LPWSTR>(&drives), sizeof drives));
    // The second write of this class has to replace the earlier 0 and leave the drives setting
    // written in between alone.
    allow = 1;
    ASSERT_TRUE(WTSSetUserConfigW(nullptr, user.data(), WTSUserConfigfAllowLogonTerminalServer,
                                  reinterpret_cast<LPWSTR>(&allow), sizeof allow));
    // The value is kept as raw bytes, so a DWORD of 1 is {1, 0, 0, 0} in little-endian order.
    EXPECT_EQ(test::UserConfig(u"nobody", WTSUserConfigfAllowLogonTerminalServer), (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_EQ(test::UserConfig(u"NOBODY", WTSUserConfigfDeviceClientDrives), (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_FALSE(test::UserConfig(u"daemon", WTSUserConfigfDeviceClientDrives));
}

TEST_F(Wts, OtherAccountsReadTheTableButCannotChangeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::OpenPathToOtherAccounts(PlatformPath("session/sessions"));
    kes::test::OpenPathToOtherAccounts(PlatformPath("session/sessions.lock"));
    const unsigned nobody = ::getpwnam("nobody")->pw_uid;
    // The lambda's result tells which step went wrong: 1 for a refused query, 2 for the wrong
    // user, 3 for a logoff that was allowed, 4 for the wrong error; 0 is a pass.
    EXPECT_EQ(kes::test::RunAsAccount(nobody, [] {
                  LPWSTR buffer = nullptr;
                  DWORD bytes = 0;
                  if (!WTSQuerySessionInformationW(nullptr, 3, WTSUserName, &buffer, &bytes)) return 1;
                  const bool daemon = std::u16string(buffer) == u"daemon";
                  WTSFreeMemory(buffer);
                  if (!daemon) return 2;
                  if (WTSLogoffSession(nullptr, 3, FALSE)) return 3;
                  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 4;
              }),
              0);
    EXPECT_TRUE(test::Sessions().Find(3));
}

}  // namespace

namespace {

// The remote-session metric follows the caller's own session: its client protocol, and no
// session record at all counts as the console.
TEST_F(Wts, RemoteSessionMetricIsTheCallersSessionProtocol) {
    // Session 1 was seeded with protocol 0, session 3 with RDP, and session 7 is not in the table.
    const struct {
        const char* session;
        int remote;
    } cases[] = {{"1", 0}, {"3", 1}, {"7", 0}};
    for (const auto& c : cases) {
        kes::test::ScopedEnv session("KESTROVA_SESSION_ID", c.session);
        EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), c.remote) << "session " << c.session;
    }
    // Once the console is connected over RDP the same id reports remote, so the metric follows the
    // table's current protocol and not the session number.
    ASSERT_TRUE(test::ConnectSession(1, WTS_PROTOCOL_TYPE_RDP, "10.1.2.4"));
    kes::test::ScopedEnv session("KESTROVA_SESSION_ID", "1");
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1);
}

}  // namespace
