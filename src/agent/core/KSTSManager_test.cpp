/*
 * Exercises CKSTSManager against a simulated terminal session table, domain setting and user
 * store. SetUp builds that table. Tests then go one of two ways: through static calls that load,
 * search, change and clear a session cache shared by the whole process, or through an instance
 * that queries a server and acts on its sessions. Because the cache and the protocol session mark
 * are static, they outlive a test, so the cache is cleared on both sides of each test and the mark
 * is put back by the test that moves it. Failures are checked by return value and often by
 * counting captured log lines.
 */
#include "agent/core/KSTSManager.h"

#include "platform/file/Path.h"
#include "platform/security/Identity.h"
#include "platform/session/Wts.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace win;

namespace {

// The session table the tests share: a service session, the console, an RDP and an ICA session,
// a disconnected one; the machine is in the domain corp.example.com (flat name CORP).
class TSManager : public kes::test::TempRoot {
protected:
    // The base fixture comes first, then the cache is emptied, since records left by an earlier
    // test in the same process would otherwise answer the look-ups here.
    void SetUp() override {
        TempRoot::SetUp();
        CKSTSManager::ClearSessionCache();
        // A new capture for each test keeps the counts from Logged free of lines that earlier
        // tests wrote. All four levels are taken because tests look for ERR, WRN and TRC lines.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                         kes::Log::kTrc);
        // With this setting the flat name CORP resolves to corp.example.com, while WORK, used by
        // session 4, belongs to no known domain and takes the failure path.
        detail::DomainSetting domain;
        domain.joined = true;
        domain.dnsName = u"corp.example.com";
        domain.flatName = u"CORP";
        ASSERT_TRUE(test::WriteDomainSetting(domain));
        // The number after the domain is the client protocol type: 0 for the console, 1 for ICA, 2
        // for RDP. Id 3 is left free, and a later test adds it.
        ASSERT_TRUE(test::AddSession(test::MakeSession(0, u"Services", WTSDisconnected, u"", u"", 0)));
        ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"alice", u"CORP", 0)));
        ASSERT_TRUE(test::AddSession(test::MakeSession(2, u"RDP-Tcp#2", WTSActive, u"bob", u"CORP", 2, "10.1.2.3")));
        ASSERT_TRUE(test::AddSession(test::MakeSession(4, u"ICA-Tcp#4", WTSActive, u"carol", u"WORK", 1, "fe80::4")));
        ASSERT_TRUE(test::AddSession(test::MakeSession(5, u"RDP-Tcp#5", WTSDisconnected, u"dave", u"CORP", 2)));
        ASSERT_TRUE(test::SetConsoleSession(1));
    }
    // Runs in the reverse order of SetUp, so the cache is emptied while the log capture and the
    // base fixture still exist.
    void TearDown() override {
        CKSTSManager::ClearSessionCache();
        m_log.reset();
        TempRoot::TearDown();
    }

    // How many lines of that level say that.
    int Logged(const std::string& tag, const std::string& text) const {
        // Containing narrows the captured lines to those with the text, and the level tag may then
        // stand anywhere in the line.
        int n = 0;
        for (const std::string& line : m_log->Containing(text))
            if (line.find(tag) != std::string::npos) ++n;
        return n;
    }
    // Uses EXPECT_TRUE because the ASSERT macros need a function returning void. On a miss the
    // failure names the session id and the caller goes on with a default record.
    static SessionInfo Cached(DWORD session) {
        SessionInfo record;
        EXPECT_TRUE(CKSTSManager::LookupCachedSession(session, record)) << session;
        return record;
    }

    std::unique_ptr<kes::test::CapturedLog> m_log;
};

// Records the cache holds for the look-up cases: ids, users and domains as Terminal Services gave them.
void Cache(std::initializer_list<std::tuple<DWORD, const char16_t*, const char16_t*>> rows) {
    // A failing ASSERT leaves this helper but not the test that called it. Each row is made an
    // active RDP session, because loading passes over disconnected ones.
    for (const auto& [id, user, domain] : rows)
        ASSERT_TRUE(test::AddSession(test::MakeSession(id, u"RDP-Tcp", WTSActive, user, domain, 2)));
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
}

// Sessions 0 and 5 are disconnected and are passed over, which leaves 1, 2 and 4. A session whose
// type or domain cannot be worked out is still cached, with a warning for each gap.
TEST_F(TSManager, LoadingCachesTheActiveSessionsWithTheirTypes) {
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    SessionInfo record;
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(0, record));  // disconnected
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(5, record));
    const SessionInfo console = Cached(1), rdp = Cached(2), ica = Cached(4);
    EXPECT_EQ(console.userName, u"alice");
    // The table gives CORP; loading replaces it with the DNS name from the domain setting.
    EXPECT_EQ(console.domain, u"corp.example.com");
    EXPECT_EQ(console.sessionType, u"CONSOLE");
    EXPECT_EQ(console.sessionId, 1u);
    EXPECT_EQ(console.abortEvent, nullptr);
    EXPECT_EQ(rdp.sessionType, u"RDP");
    EXPECT_EQ(rdp.sessionId, 2u);
    EXPECT_EQ(ica.userName, u"carol");
    // Protocol type 1 has no name here, so the type stays empty and one warning is logged, but the
    // rest of the record is filled in.
    EXPECT_EQ(ica.sessionType, u"");
    EXPECT_EQ(Logged("WRN", "Unable to retrieve session type, error"), 1);
    // No controller knows WORK: the flat name stays, with its warning.
    EXPECT_EQ(ica.domain, u"WORK");
    EXPECT_EQ(Logged("WRN", "Unable to get fully qualified domain name for 'WORK', error 1355"), 1);
}

// An empty table is a normal state at start: the load returns true and leaves a trace line, not
// the warning kept for a failed enumeration.
TEST_F(TSManager, AnEmptyTableLoadsNothingAndSucceeds) {
    for (DWORD id : {0u, 1u, 2u, 4u, 5u}) ASSERT_TRUE(test::RemoveSession(id));
    EXPECT_TRUE(CKSTSManager::LoadSessionCache());
    SessionInfo record;
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(1, record));
    EXPECT_EQ(Logged("TRC", "No terminal sessions at initialization"), 1);
    EXPECT_EQ(Logged("WRN", "Unable to retrieve terminal session list"), 0);
}

// Session 0 has protocol type 0 just like session 1, yet it answers with an empty text and not
// CONSOLE, which shows that the mark is consulted before the client protocol. Session 9 is not in
// the table and also gives an empty text.
TEST_F(TSManager, SessionZeroIsTheUnmarkedProtocolSession) {
    CKSTSManager local;
    EXPECT_EQ(local.GetSessionType(0), u"");  // the mark starts as session 0 with no name
    EXPECT_EQ(local.GetSessionType(1), u"CONSOLE");
    EXPECT_EQ(local.GetSessionType(9), u"");
}

TEST_F(TSManager, FindingASessionByUserAndDomain) {
    // Without a domain join every domain stays as given, dotted or not.
    ASSERT_TRUE(test::WriteDomainSetting(detail::DomainSetting{}));
    for (DWORD id : {0u, 1u, 2u, 4u, 5u}) ASSERT_TRUE(test::RemoveSession(id));
    // Id 7 is listed before 3 on purpose: both match ALICE at corp.example.com, and the answer
    // must be 3, so the order of adding does not decide. Id 6 has the same user under an undotted
    // domain and must not match the dotted queries.
    Cache({{7, u"Alice", u"corp.example.com"}, {3, u"alice", u"corp.example.com"}, {6, u"alice", u"CORP"},
           {8, u"erin", u"corp"}});
    // The id is signed because FindCachedSession returns -1 when nothing matches or when the user
    // or domain is null.
    struct Case {
        const char16_t* user;
        const char16_t* domain;
        int id;
    } cases[] = {
        {u"ALICE", u"corp.example.com", 3},     // the lowest id of two matches
        {u"alice", u"pc.corp.example.com", 3},  // the query ends with "." plus the cached name
        {u"alice", u"example.com", 3},          // and the other way round
        {u"alice", u"CORP.EXAMPLE.COM", 3},
        {u"alice", u"xcorp.example.com", -1},   // not at a dot
        {u"alice", u"corp", 6},                 // undotted: the same name, any case
        {u"ERIN", u"CORP", 8},
        {u"erin", u"corpx", -1},
        {u"erin", u"example.com", -1},
        {u"frank", u"CORP", -1},
        {nullptr, u"CORP", -1},
        {u"alice", nullptr, -1},
    };
    // The null checks are for the failure message, since the text conversion is given real strings
    // only.
    for (const Case& c : cases)
        EXPECT_EQ(CKSTSManager::FindCachedSession(c.user, c.domain), c.id)
            << (c.user ? Utf16ToUtf8(c.user) : "(null)") << " " << (c.domain ? Utf16ToUtf8(c.domain) : "(null)");
}

// Only the last marked session answers its protocol; an earlier one falls back to its client
// protocol while its cached record keeps the type it was given.
TEST_F(TSManager, MarkingAProtocolSessionMovesTheMarkAndRetypesItsCachedRecord) {
    // Sessions 3 and 5 must both be cached for the checks on retyped records. Session 5 starts out
    // disconnected, so it is removed and added again as active before the load.
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"erin", u"CORP", 2)));
    ASSERT_TRUE(test::RemoveSession(5));
    ASSERT_TRUE(test::AddSession(test::MakeSession(5, u"RDP-Tcp#5", WTSActive, u"dave", u"CORP", 2)));
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    CKSTSManager local;

    // One call does two things: it moves the mark that GetSessionType reads and writes the name
    // into the cached record of that session.
    CKSTSManager::SetProtocolSession(3, u"TGX");
    EXPECT_EQ(local.GetSessionType(3), u"TGX");
    EXPECT_EQ(Cached(3).sessionType, u"TGX");

    // Marking 5 takes the mark from 3. A live query for 3 now gives RDP from its client protocol,
    // while its cached record still says TGX, so the two sources can differ until the record is
    // refreshed.
    CKSTSManager::SetProtocolSession(5, u"PCOIP");
    EXPECT_EQ(local.GetSessionType(5), u"PCOIP");
    EXPECT_EQ(Cached(5).sessionType, u"PCOIP");
    EXPECT_EQ(local.GetSessionType(3), u"RDP");
    EXPECT_EQ(Cached(3).sessionType, u"TGX");
    EXPECT_EQ(Cached(2).sessionType, u"RDP");
    EXPECT_EQ(Cached(1).sessionType, u"CONSOLE");

    // A marked session that is not cached is marked all the same.
    CKSTSManager::SetProtocolSession(7, u"NX");
    // Session 7 is neither in the table nor in the cache, so this answer can come from the mark
    // alone.
    EXPECT_EQ(local.GetSessionType(7), u"NX");
    EXPECT_EQ(local.GetSessionType(5), u"RDP");

    // The mark belongs to the process, and SessionZeroIsTheUnmarkedProtocolSession expects session
    // 0 with an empty name in whatever order the tests run.
    CKSTSManager::SetProtocolSession(0, u"");  // the process starts unmarked; leave it so
}

// UpdateCachedSession replaces an existing record and never inserts one, so a late update cannot
// bring back a session that was removed. Session 2 is in the table but not yet loaded, hence the
// first refusal.
TEST_F(TSManager, UpdatingAnUncachedSessionAddsNothing) {
    SessionInfo record;
    record.userName = u"mallory";
    record.sessionId = 2;
    EXPECT_FALSE(CKSTSManager::UpdateCachedSession(2, record));
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(2, record));
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    record.sessionType = u"PCoIP";
    EXPECT_TRUE(CKSTSManager::UpdateCachedSession(2, record));
    // The whole record is replaced: the user read from the table, bob, gives way to the caller's
    // value.
    EXPECT_EQ(Cached(2).userName, u"mallory");
    EXPECT_EQ(Cached(2).sessionType, u"PCoIP");
}

// Refreshing reads the session again but carries over what the table cannot supply: the DCV id,
// the abort event and, once the user has logged off, the user name.
TEST_F(TSManager, RefreshingKeepsTheDcvIdAndAbortEvent) {
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    // A manual-reset event, initially unset. The cache stores the handle value, and the test stays
    // its owner and closes it.
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SessionInfo record = Cached(2);
    record.dcvSessionId = u"dcv-console-2";
    record.abortEvent = abort;
    ASSERT_TRUE(CKSTSManager::UpdateCachedSession(2, record));
    // The user logs off and the session is back at the console; the cached record keeps its user.
    ASSERT_TRUE(test::LogOffSession(2));
    ASSERT_TRUE(test::ConnectSession(2, WTS_PROTOCOL_TYPE_CONSOLE, ""));

    SessionInfo refreshed;
    // The result goes both to the caller's record and into the cache, so the checks below look at
    // each of them.
    ASSERT_TRUE(CKSTSManager::RefreshCachedSession(2, refreshed));
    EXPECT_EQ(refreshed.dcvSessionId, u"dcv-console-2");
    EXPECT_EQ(refreshed.abortEvent, abort);
    EXPECT_EQ(refreshed.userName, u"bob");
    EXPECT_EQ(refreshed.sessionType, u"CONSOLE");
    EXPECT_EQ(Cached(2).abortEvent, abort);
    EXPECT_EQ(Cached(2).sessionType, u"CONSOLE");

    // A listed session that was not cached is added under its id; an unknown one changes nothing.
    SessionInfo added;
    // Session 5 is disconnected, so loading left it out. A refresh by id has no such filter and
    // adds it.
    ASSERT_TRUE(CKSTSManager::RefreshCachedSession(5, added));
    EXPECT_EQ(Cached(5).sessionId, 5u);
    EXPECT_EQ(Cached(5).userName, u"dave");
    SessionInfo unknown;
    EXPECT_FALSE(CKSTSManager::RefreshCachedSession(9, unknown));
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(9, unknown));
    CloseHandle(abort);
}

// Setting the abort event tells whoever waits on it that the session's record is gone. Removing
// one record signals that record's event, and clearing the cache signals those still held.
TEST_F(TSManager, RemovingAndClearingSetTheAbortEvents) {
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    HANDLE events[3];
    DWORD ids[3] = {1, 2, 4};
    // Each session gets an event of its own, so the waits below can tell which records were
    // signalled. A wait of 0 ms reads the state without blocking, and manual reset leaves it set.
    for (int i = 0; i < 3; ++i) {
        events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SessionInfo record = Cached(ids[i]);
        record.abortEvent = events[i];
        ASSERT_TRUE(CKSTSManager::UpdateCachedSession(ids[i], record));
    }
    CKSTSManager::RemoveCachedSession(2);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    SessionInfo record;
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(2, record));
    CKSTSManager::RemoveCachedSession(2);  // no longer cached: nothing happens

    // Events 0 and 2 belong to sessions 1 and 4, still cached at this point. The handles are
    // closed after the clearing, because it has to set them.
    CKSTSManager::ClearSessionCache();
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_OBJECT_0);
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(1, record));
    for (HANDLE e : events) CloseHandle(e);
}

// Session 2 has an IPv4 address, session 1 none and session 4 an IPv6 one, so one table covers
// success, the empty address and the refusal.
TEST_F(TSManager, ClientAddressesOfIPv4Only) {
    CKSTSManager local;
    CKSString address;
    EXPECT_TRUE(local.GetClientAddress(2, address));
    EXPECT_EQ(address, u"10.1.2.3");
    EXPECT_TRUE(local.GetClientAddress(1, address));  // the console: family 0
    EXPECT_EQ(address, u"0.0.0.0");
    // The IPv6 client fe80::4 has family 23, AF_INET6 on Windows. It is refused with a warning and
    // not converted.
    EXPECT_FALSE(local.GetClientAddress(4, address));
    EXPECT_EQ(Logged("WRN", "Unable to retrieve client address, address family(23) not supported"), 1);
    // Session 9 does not exist, so the query itself fails, here with 7022, the Windows code for a
    // session that was not found.
    EXPECT_FALSE(local.GetClientAddress(9, address));
    EXPECT_EQ(Logged("WRN", "Unable to retrieve client address, error 7022"), 1);
}

// For this class the text is parsed and stored as a 4-byte integer. Leading blanks and a sign are
// accepted and parsing stops at the first other character, so " 42abc" gives 42; text without
// digits, empty text and null give 0.
TEST_F(TSManager, AllowLogonTakesItsValueAsDecimalText) {
    CKSTSManager local;
    struct Case {
        const char16_t* text;
        std::int32_t value;
    } cases[] = {{u" 42abc", 42}, {u"-7", -7}, {u"", 0}, {u"+12", 12}, {u"abc", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        // The size of 99 fits none of the texts and has no effect: the stored value is 4 bytes
        // long in every case.
        ASSERT_TRUE(local.SetUserConfig(u"alice", WTSUserConfigfAllowLogonTerminalServer, c.text, 99));
        const auto kept = test::UserConfig(u"alice", WTSUserConfigfAllowLogonTerminalServer);
        ASSERT_TRUE(kept);
        ASSERT_EQ(kept->size(), 4u);
        std::int32_t value = 0;
        std::memcpy(&value, kept->data(), 4);
        EXPECT_EQ(value, c.value) << (c.text ? Utf16ToUtf8(c.text) : "(null)");
    }
    // Other classes pass value and size as given.
    const char16_t folder[] = u"C:\\Home";
    // The size counts bytes with the terminator: 8 UTF-16 units, so 16 bytes.
    ASSERT_TRUE(local.SetUserConfig(u"alice", WTSUserConfigTerminalServerHomeDir, folder, sizeof folder));
    EXPECT_EQ(test::UserConfig(u"alice", WTSUserConfigTerminalServerHomeDir)->size(), sizeof folder);
}

// An instance made with a server name sends user settings to the domain's primary controller and
// session queries to that server. Neither can be reached here, so every call fails, each at a
// different step.
TEST_F(TSManager, ANamedServerWritesToThePrimaryController) {
    CKSTSManager remote(u"FARAWAY");
    // The controller is found, but cannot be reached from here.
    EXPECT_FALSE(remote.SetUserConfig(u"alice", WTSUserConfigfAllowLogonTerminalServer, u"1", 0));
    // The failed remote write must not fall back to the local user store.
    EXPECT_FALSE(test::UserConfig(u"alice", WTSUserConfigfAllowLogonTerminalServer));
    // Without a domain the controller look-up itself fails with 1355, no such domain. A count of
    // one also shows that the earlier call got past this step.
    ASSERT_TRUE(test::WriteDomainSetting(detail::DomainSetting{}));
    EXPECT_FALSE(remote.SetUserConfig(u"alice", WTSUserConfigfAllowLogonTerminalServer, u"1", 0));
    EXPECT_EQ(Logged("ERR", "Failed to get domain controller name, error 1355"), 1);
    SessionInfo record;
    EXPECT_FALSE(remote.GetSessionInfo(1, record));
    // 1722 is the Windows error for an RPC server that is unavailable.
    EXPECT_EQ(Logged("WRN", "Unable to retrieve terminal session list, error 1722"), 1);
}

// GetSessionInfo fills a record the caller may have begun: a user name already there stays, the
// domain and type are overwritten, and the session id and DCV id are left alone.
TEST_F(TSManager, SessionInfoKeepsAKnownUser) {
    CKSTSManager local;
    SessionInfo record;
    record.userName = u"earlier";
    record.dcvSessionId = u"dcv";
    record.sessionId = 77;
    ASSERT_TRUE(local.GetSessionInfo(2, record));
    EXPECT_EQ(record.userName, u"earlier");
    EXPECT_EQ(record.domain, u"corp.example.com");
    EXPECT_EQ(record.sessionType, u"RDP");
    EXPECT_EQ(record.sessionId, 77u);  // left as the caller gave it
    EXPECT_EQ(record.dcvSessionId, u"dcv");
    EXPECT_FALSE(local.GetSessionInfo(9, record));
    for (DWORD id : {0u, 1u, 2u, 4u, 5u}) ASSERT_TRUE(test::RemoveSession(id));
    // An empty table is reported with its own warning, which names the session asked for.
    EXPECT_FALSE(local.GetSessionInfo(2, record));
    EXPECT_EQ(Logged("WRN", "No terminal sessions associated with session(2)"), 1);
}

// The steps on session 2 build on each other: message, disconnect, then logoff, after which the
// session has no state to query.
TEST_F(TSManager, InstanceActionsReachTheirSessions) {
    CKSTSManager local;
    DWORD response = 0;
    // The prepared answer stands in for the user's click, so the waiting SendMessage below returns
    // with response 1.
    ASSERT_TRUE(test::SetMessageAnswer(2, 1));
    EXPECT_TRUE(local.SendMessage(2, u"Title", u"Body text", 0x40, 15, true, &response));
    EXPECT_EQ(response, 1u);
    const auto sent = test::SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].title, u"Title");
    EXPECT_EQ(sent[0].message, u"Body text");
    int state = -1;
    EXPECT_TRUE(local.DisconnectSession(2, false));
    EXPECT_TRUE(local.GetSessionState(2, state));
    EXPECT_EQ(state, WTSDisconnected);
    EXPECT_TRUE(local.LogoffSession(2, true));
    EXPECT_FALSE(local.GetSessionState(2, state));
    EXPECT_TRUE(local.ShutdownSystem(WTS_WSD_REBOOT));
    EXPECT_EQ(test::ShutdownRequests(), std::vector<DWORD>{WTS_WSD_REBOOT});
    PWTS_SESSION_INFOW sessions = nullptr;
    // Missing output pointers are refused with false, and freeing a null pointer is accepted.
    EXPECT_FALSE(local.EnumerateSessions(&sessions, nullptr));
    EXPECT_FALSE(local.QuerySessionInformation(1, WTSUserName, nullptr));
    KSFreeWTSMemory(nullptr);
}

// Four threads refresh, update, search and remove at once. What the calls return depends on
// timing, so the checks wait for the end and cover results that hold for any interleaving.
TEST_F(TSManager, CacheOperationsFromManyThreadsSeeOneCache) {
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                SessionInfo record;
                if (t == 0) {
                    CKSTSManager::RefreshCachedSession(2, record);
                } else if (t == 1) {
                    // Look-up and update are two separate calls, so another thread may run between
                    // them. No other thread here touches session 1.
                    if (CKSTSManager::LookupCachedSession(1, record)) {
                        record.dcvSessionId = u"dcv";
                        CKSTSManager::UpdateCachedSession(1, record);
                    }
                } else if (t == 2) {
                    CKSTSManager::FindCachedSession(u"bob", u"corp.example.com");
                } else if (i % 5 == 0) {
                    CKSTSManager::RemoveCachedSession(4);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Session 2 is refreshed but never removed, so bob is still found, and example.com matches the
    // cached corp.example.com at a dot. Session 4 stays away because no thread adds it again.
    EXPECT_EQ(CKSTSManager::FindCachedSession(u"bob", u"example.com"), 2);
    SessionInfo record;
    EXPECT_FALSE(CKSTSManager::LookupCachedSession(4, record));
}

// Session 0 has no signed-on user, so there is no token to start a process with, and 1008 is the
// Windows code for that. The SYSTEM identity is needed because Windows hands out session user
// tokens to that account, and another one would fail earlier for lack of privilege.
TEST_F(TSManager, NoProcessWithoutASignedOnUser) {
    test::ScopedIdentity system(test::MakeIdentity(u"SYSTEM", 0, true));
    EXPECT_FALSE(CKSTSManager::CreateProcessInSession(0, u"Z:\\usr\\bin\\true"));
    EXPECT_EQ(Logged("WRN", "Unable to get user token, reason 1008"), 1);
}

}  // namespace
