/*
 * Drives the two RGS monitors, one fed by the sender's event log and one by the state of a TCP
 * port, against the platform's test settings. The fixture sets up domain, session, cache and
 * agent; Start puts one monitor into a new list and tells whether it installed. A test then plants
 * log records or TCP rows, and Poll runs the list once and hands back the events the agent
 * recorded. Expectations look at both the events and the captured log lines, so the wording of the
 * monitors' messages is part of what is tested.
 */
#include "agent/core/KSTSManager.h"
#include "agent/monitors/MonitorList.h"
#include "agent/monitors/MonitorRGS.h"
#include "agent/monitors/MonitorRGSUsingEventLog.h"
#include "agent/monitors/MonitorTestAgent.h"
#include "platform/eventlog/EventLog.h"
#include "platform/net/IpHelper.h"
#include "platform/net/IpTables.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Root.h"
#include "platform/session/Wts.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string Text(const CKSString& s) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(s)); }

// The console is session 1, cached with the user bob of corp.example.com; the machine belongs
// to that domain, whose flat name is CORP. The RGS sender is installed.
class RGSMonitors : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        win::detail::DomainSetting domain;
        domain.joined = true;
        domain.dnsName = u"corp.example.com";
        ASSERT_TRUE(win::test::WriteDomainSetting(domain));
        // The session cache belongs to CKSTSManager and outlives a fixture, so whatever an earlier
        // test left is dropped before this test's session is loaded.
        CKSTSManager::ClearSessionCache();
        // The tests count DIG and TRC lines, so both levels have to stay in this mask.
        log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                       kes::Log::kDig);
        ASSERT_TRUE(win::test::AddSession(win::test::MakeSession(1, u"Console", win::WTSActive, u"bob", u"CORP", 0)));
        ASSERT_TRUE(win::test::SetConsoleSession(1));
        // Must follow the two calls above, since the cache is filled from the session they set up.
        ASSERT_TRUE(CKSTSManager::LoadSessionCache());
        agent = std::make_unique<MonitorTestAgent>();
        KSSENDERINFO rgs;
        rgs.protocol = SENDER_HPRGS;
        // The event-log monitor refuses to install without this record; one test clears the list
        // to show it.
        agent->senders.push_back(rgs);
    }
    void TearDown() override {
        // The list goes first, so the monitors are gone before the agent that records their
        // events. The manager's static state is reset after both, when no monitor can change it
        // again.
        list.reset();
        agent.reset();
        CKSTSManager::SetProtocolSession(0, u"");
        CKSTSManager::ClearSessionCache();
        log.reset();
        TempRoot::TearDown();
    }
    // Null data gives a record with no strings at all, which is a case of its own for the monitor.
    // A failed ASSERT leaves only this helper; the test is marked failed but runs on.
    static void Write(win::DWORD id, const char16_t* data, const char16_t* source = u"rgsender") {
        win::test::EventLogEntry e;
        e.source = source;
        e.type = win::EVENTLOG_INFORMATION_TYPE;
        e.eventId = id;
        if (data) e.strings.push_back(data);
        ASSERT_TRUE(win::test::WriteEventLog(u"HPRemote", e));
    }
    // The sender's log as its installation leaves it: the key, no records yet.
    static void CreateLog() {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\HPRemote",
                                       0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }
    bool Start(std::shared_ptr<Monitor> monitor) {
        // Assigning the new list destroys the previous one, so a test can start a second monitor
        // without the first still polling beside it.
        list = std::make_unique<MonitorList>();
        list->Add(u"RGS", monitor);
        return list->contexts.front()->monitor->IsInstalled();
    }
    std::vector<MonitorTestAgent::Recorded> Poll() {
        list->PollAll();
        return agent->Take();
    }
    int Lines(const char* tag, const std::string& text) const {
        int n = 0;
        // A line counts once when it holds both the text and the tag, wherever they stand. Only
        // lines captured since the last log->Take() are seen, which is why tests call it before
        // counting afresh.
        for (const auto& line : log->Containing(text)) n += line.find(tag) != std::string::npos;
        return n;
    }

    // Members are destroyed in reverse order, list, agent, log, which is the order TearDown uses
    // as well.
    std::unique_ptr<kes::test::CapturedLog> log;
    std::unique_ptr<MonitorTestAgent> agent;
    std::unique_ptr<MonitorList> list;
};

TEST_F(RGSMonitors, RecordsWrittenAfterTheStartBecomeEventsForTheUserTheyName) {
    Write(4, u"CORP\\carol");   // before the start: never reported
    ASSERT_TRUE(Start(std::make_shared<MonitorRGSUsingEventLog>()));
    EXPECT_EQ(Lines("DIG", "MonitorRGS: installed"), 1);
    EXPECT_EQ(Lines("TRC", "StartRGSMonitoring(*): exit"), 1);
    EXPECT_TRUE(Poll().empty());

    SessionInfo cached;
    ASSERT_TRUE(CKSTSManager::LookupCachedSession(1, cached));
    ASSERT_EQ(Text(cached.userName), "bob");
    // Read from the cache instead of spelled out, so the cases do not depend on the form in which
    // the cache keeps the domain.
    const std::string cachedDomain = Text(cached.domain);
    struct Case {
        const char* what;
        const char16_t* data;
        std::string user;
        std::string domain;
    };
    // The record's user is used only when it has a domain part and differs from the cached user,
    // letter case aside; otherwise the cached user and domain stand. CORP is the flat name of the
    // joined domain and is reported as corp.example.com, while a name that already has dots is
    // passed on as written.
    const Case cases[] = {
        {"another user", u"CORP\\alice", "alice", "corp.example.com"},
        {"no domain part", u"alice", "bob", cachedDomain},
        {"the cached user in other letters", u"CORP\\BOB", "bob", cachedDomain},
        {"a dotted domain", u"lab.example.net\\dave", "dave", "lab.example.net"},
        {"no string", nullptr, "bob", cachedDomain},
    };
    for (const Case& c : cases) {
        Write(4, c.data);
        // Polling after each record ties the one expected event to its case; a leftover from the
        // case before would make the size 2.
        const auto events = Poll();
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].type, AgentEventRemoteConnect) << c.what;
        EXPECT_EQ(events[0].locksHeld, 0) << c.what;
        EXPECT_EQ(events[0].session.sessionId, 1u) << c.what;
        EXPECT_EQ(Text(events[0].session.userName), c.user) << c.what;
        EXPECT_EQ(Text(events[0].session.domain), c.domain) << c.what;
        EXPECT_EQ(Text(events[0].session.sessionType), "HPRGS") << c.what;
        // The event carries the user; the cache keeps its own record.
        ASSERT_TRUE(CKSTSManager::LookupCachedSession(1, cached));
        EXPECT_EQ(Text(cached.userName), "bob") << c.what;
    }
    EXPECT_EQ(Lines("DIG", "RGS sesson(1) connection detected"), 5);
}

TEST_F(RGSMonitors, EveryRecordOfAPollCountsInOrderAndOnlyConnectsAndDisconnectsAreSent) {
    CreateLog();
    ASSERT_TRUE(Start(std::make_shared<MonitorRGSUsingEventLog>()));
    // Five records wait for a single poll. Ids 4 and 5 from rgsender become connect and
    // disconnect, id 6 is only logged, and the record from the other source is dropped: three
    // events and four log lines.
    Write(4, u"CORP\\alice");
    Write(5, u"CORP\\alice");
    Write(6, u"CORP\\alice");
    Write(4, u"CORP\\alice", u"othersender");
    Write(4, u"CORP\\alice");
    std::vector<AgentEventType> types;
    for (const auto& e : Poll()) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<AgentEventType>{AgentEventRemoteConnect, AgentEventRemoteDisconnect,
                                                  AgentEventRemoteConnect}));
    EXPECT_EQ(Lines("DIG", "New Event Log, Source 'rgsender', EventId: 6, Data: 'CORP\\alice'"), 1);
    EXPECT_EQ(Lines("DIG", "New Event Log"), 4);   // the other source's record leaves no line
    EXPECT_EQ(Lines("DIG", "RGS session(1) disconnect detected"), 1);
    // The first poll has moved past all five records, so none may be reported twice.
    EXPECT_TRUE(Poll().empty());
}

TEST_F(RGSMonitors, AnEmptyLogInstallsTheMonitorAndAMissingLogOrSenderDoesNot) {
    // The log's key without records: installed, and its first record is reported.
    CreateLog();
    ASSERT_TRUE(Start(std::make_shared<MonitorRGSUsingEventLog>()));
    Write(4, u"CORP\\alice");
    ASSERT_EQ(Poll().size(), 1u);

    ASSERT_EQ(win::RegDeleteKeyW(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\HPRemote"),
              win::ERROR_SUCCESS);
    // The key and the record file are both removed, so nothing of the log is left for the monitor
    // to open.
    std::remove(win::PlatformPath("eventlog/HPRemote.log").c_str());
    log->Take();
    EXPECT_FALSE(Start(std::make_shared<MonitorRGSUsingEventLog>()));
    EXPECT_EQ(Lines("DIG", "Can't open event log 'HPRemote'"), 1);

    // Writing a record brings the log back, which leaves the missing sender as the only reason to
    // refuse.
    Write(4, u"CORP\\alice");
    agent->senders.clear();
    log->Take();
    EXPECT_FALSE(Start(std::make_shared<MonitorRGSUsingEventLog>()));
    EXPECT_EQ(Lines("TRC", "StartRGSMonitoring(*): enter"), 1);
    // No complaint about the log shows that the refusal came from the sender check and not from a
    // failed open.
    EXPECT_EQ(Lines("DIG", "Can't open event log"), 0);
}

TEST_F(RGSMonitors, TheTcpPortVariantWatchesPort42966) {
    ASSERT_TRUE(Start(std::make_shared<MonitorRGS>()));
    EXPECT_EQ(Lines("TRC", "StartRGSMonitoring: enter"), 1);
    EXPECT_EQ(Lines("DIG", "MonitorRGS: installed"), 1);
    win::MIB_TCPROW row{};
    row.dwState = win::MIB_TCP_STATE_ESTAB;
    // Addresses and ports go in as the real table holds them, in network order; the port lookup
    // swaps them back before comparing.
    row.dwLocalAddr = htonl(0x0A000001);
    row.dwLocalPort = htons(42966);
    row.dwRemoteAddr = htonl(0xC0000232);
    row.dwRemotePort = htons(50000);
    win::test::SetTcpRows({row});
    auto events = Poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, AgentEventRemoteConnect);
    EXPECT_EQ(Text(events[0].session.sessionType), "HPRGS");
    // The old state is blank because this is the first poll: a port already established when first
    // looked at counts as a connect.
    EXPECT_EQ(Lines("DIG", "RGS TCP port(42966) state changed from() to(ESTABLISHED)"), 1);
    EXPECT_EQ(Lines("DIG", "RGS session(1) connection detected"), 1);
    // With no row left the port's state is -1, and leaving ESTABLISHED for that is reported as a
    // disconnect.
    win::test::SetTcpRows({});
    events = Poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, AgentEventRemoteDisconnect);
    EXPECT_EQ(Lines("DIG", "RGS session(1) disconnect detected"), 1);
    win::test::SetTcpRows({});
}

}  // namespace
