// The DCV monitor against the stand-in DCV program (tests/peers/fake_dcv.py) at its path under
// the test's root, polled by the framework as the agent polls it.
#include "agent/core/KSTSManager.h"
#include "agent/monitors/MonitorDCVUsingAPI.h"
#include "agent/monitors/MonitorList.h"
#include "agent/monitors/MonitorTestAgent.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "support/CapturedLog.h"
#include "support/FakeDcv.h"
#include "support/Json.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kes::test::JsonQuote;

std::string Text(const CKSString& s) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(s)); }

// One list-sessions step: a session array of (id, connections) pairs.
std::string Sessions(const std::vector<std::pair<std::string, int>>& sessions) {
    std::string array = "[";
    // The text starts as "[", so a size above 1 means an entry is already there and a comma must
    // come first. No sessions gives "[]".
    for (const auto& [id, connections] : sessions)
        array += std::string(array.size() > 1 ? "," : "") + R"({"id":")" + id + R"(","owner":"alice","num-of-connections":)" +
                 std::to_string(connections) + R"(,"type":"console"})";
    // The array is quoted as a JSON string because the scenario is JSON itself: the program has to
    // print the array as text, not receive it as nested values.
    return R"({"output":)" + JsonQuote(array + "]") + "}";
}
// Every entry has the same connection id, so tests built on this tell connections apart by user
// name alone.
std::string Connections(const std::vector<std::string>& users) {
    std::string array = "[";
    for (const std::string& user : users)
        array += std::string(array.size() > 1 ? "," : "") + R"({"connection-id":"c","username":)" + JsonQuote(user) + "}";
    return R"({"output":)" + JsonQuote(array + "]") + "}";
}
// Takes the text as it is, so a step can print something that is not a valid array.
std::string Output(const std::string& text) { return R"({"output":)" + JsonQuote(text) + "}"; }

// The console is session 1, cached for bob; the DCV sender is installed.
class DCVMonitor : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        CKSTSManager::ClearSessionCache();
        // The trace and debug levels are captured too, since tests look for a DIG line as well as
        // for warnings and errors.
        log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                       kes::Log::kDig);
        // The session and the console choice must be in place before LoadSessionCache, which fills
        // the cache the monitor's results are checked against.
        ASSERT_TRUE(win::test::AddSession(win::test::MakeSession(1, u"Console", win::WTSActive, u"bob", u"CORP", 0)));
        ASSERT_TRUE(win::test::SetConsoleSession(1));
        ASSERT_TRUE(CKSTSManager::LoadSessionCache());
        agent = std::make_unique<MonitorTestAgent>();
        KSSENDERINFO dcv;
        // This sender record is what makes the monitor count as installed; with the list of
        // senders cleared, Start returns false.
        dcv.protocol = SENDER_DCV;
        agent->senders.push_back(dcv);
        dcvProgram = std::make_unique<kes::test::FakeDcv>();
        ASSERT_TRUE(dcvProgram->Installed());
        // The count of invalid outputs outlives a monitor, so without this reset an earlier test
        // could decide which output gets logged here.
        ResetDcvInvalidOutputsForTest();
    }
    void TearDown() override {
        // The monitors go first, while the agent that receives their events still exists. The
        // session cache and protocol session are static state and would otherwise reach the next
        // test.
        list.reset();
        agent.reset();
        CKSTSManager::SetProtocolSession(0, u"");
        CKSTSManager::ClearSessionCache();
        log.reset();
        TempRoot::TearDown();
    }
    // Builds a fresh list with a new monitor, so users and connection state remembered by an
    // earlier monitor are dropped. The result tells whether the monitor is installed.
    bool Start() {
        list = std::make_unique<MonitorList>();
        list->Add(u"DCV", std::make_shared<MonitorDCVUsingAPI>());
        return list->contexts.front()->monitor->IsInstalled();
    }
    // Takes the recorded events after one round of polling, so that each call's result can be
    // compared with a single step of the scenario.
    std::vector<MonitorTestAgent::Recorded> Poll() {
        list->PollAll();
        return agent->Take();
    }
    // "CONNECT user" / "DISCONNECT user" per event.
    static std::vector<std::string> Names(const std::vector<MonitorTestAgent::Recorded>& events) {
        std::vector<std::string> names;
        for (const auto& e : events)
            names.push_back((e.type == AgentEventRemoteConnect      ? "CONNECT "
                             : e.type == AgentEventRemoteDisconnect ? "DISCONNECT "
                                                                    : "OTHER ") +
                            Text(e.session.userName));
        return names;
    }
    int ErrLines() const { return static_cast<int>(log->Containing("ERR").size()); }

    std::unique_ptr<kes::test::CapturedLog> log;
    std::unique_ptr<MonitorTestAgent> agent;
    std::unique_ptr<MonitorList> list;
    std::unique_ptr<kes::test::FakeDcv> dcvProgram;
};

TEST_F(DCVMonitor, OnlyTheFirstSessionCountsAndItsIdReachesTheCachedRecord) {
    // The second session has a connection and the first has none. An event here, or a
    // list-connections call, would show that the monitor looked beyond the first entry.
    ASSERT_TRUE(dcvProgram->SetScenario(R"({"list-sessions":[)" + Sessions({{"s1", 0}, {"s2", 1}}) + "]}"));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(log->Has("DIG", "MonitorDCVUsingAPI: installed"));
    EXPECT_TRUE(Poll().empty());
    EXPECT_EQ(dcvProgram->CommandLines(), std::vector<std::string>{"list-sessions --json"});
    SessionInfo cached;
    ASSERT_TRUE(CKSTSManager::LookupCachedSession(1, cached));
    EXPECT_EQ(Text(cached.dcvSessionId), "s1");
    // The poll writes the session id and type into the cached record but must leave the cached
    // user alone.
    EXPECT_EQ(Text(cached.userName), "bob");
    EXPECT_EQ(Text(cached.sessionType), "DCV");

    // No session listed: the id is cleared again.
    ASSERT_TRUE(dcvProgram->SetScenario(R"({"list-sessions":[{"output":"[]"}]})"));
    EXPECT_TRUE(Poll().empty());
    ASSERT_TRUE(CKSTSManager::LookupCachedSession(1, cached));
    EXPECT_EQ(Text(cached.dcvSessionId), "");
    EXPECT_EQ(ErrLines(), 0);

    // Without the DCV sender the monitor is not installed and runs nothing.
    agent->senders.clear();
    ASSERT_TRUE(dcvProgram->SetScenario("{}"));
    EXPECT_FALSE(Start());
    EXPECT_TRUE(dcvProgram->Calls().empty());
}

TEST_F(DCVMonitor, EachUserWhoJoinsOrLeavesIsReportedOnce) {
    // Four session steps serve five polls, the last one being repeated. The count stays at 2
    // between the second and third poll, so carol's arrival and alice's leaving can be found only
    // by comparing user lists. The third list names bob twice and carol with a domain: the
    // duplicate must raise no event and the domain must be cut off.
    ASSERT_TRUE(dcvProgram->SetScenario(R"({"list-sessions":[)" + Sessions({{"s1", 1}}) + "," +
                                        Sessions({{"s1", 2}}) + "," + Sessions({{"s1", 2}}) + "," +
                                        Sessions({{"s1", 0}}) + R"(],"list-connections":[)" +
                                        Connections({"CORP\\alice"}) + "," + Connections({"alice", "bob"}) + "," +
                                        Connections({"bob", "CORP\\carol", "bob"}) + "]}"));
    ASSERT_TRUE(Start());
    // At the fourth poll bob and carol are both still connected, yet a single event is expected,
    // naming bob: the end of the last connection is reported for the session, not per user.
    const struct {
        const char* what;
        std::vector<std::string> events;
    } polls[] = {
        {"one connection: the whole change, with its user", {"CONNECT alice"}},
        {"bob joins", {"CONNECT bob"}},
        {"carol joins before alice leaves", {"CONNECT carol", "DISCONNECT alice"}},
        {"no connections: one disconnect with the first user left", {"DISCONNECT bob"}},
        {"still disconnected", {}},
    };
    for (const auto& p : polls) {
        const auto events = Poll();
        EXPECT_EQ(Names(events), p.events) << p.what;
        for (const auto& e : events) {
            EXPECT_EQ(e.session.sessionId, 1u) << p.what;
            EXPECT_EQ(Text(e.session.sessionType), "DCV") << p.what;
            EXPECT_EQ(Text(e.session.dcvSessionId), "s1") << p.what;
            // Events must arrive with no lock held, so that a receiver may call back into code
            // that takes one.
            EXPECT_EQ(e.locksHeld, 0) << p.what;
        }
    }
    // These lines mark the session going from no connections to some and back. Users who come and
    // go in between add none, so five events leave one line of each kind.
    EXPECT_EQ(log->Containing("DCV session(1) connection detected, info: 'id: s1, owner: alice'").size(), 1u);
    EXPECT_EQ(log->Containing("DCV session(1) disconnection detected, info: 'id: s1, owner: alice'").size(), 1u);
    const std::vector<std::string> lines = dcvProgram->CommandLines();
    // Five list-sessions calls plus three list-connections calls: the two polls that see no
    // connections don't ask for users.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "list-connections s1 --json");
    // The events carried the users; the cache keeps its own.
    SessionInfo cached;
    ASSERT_TRUE(CKSTSManager::LookupCachedSession(1, cached));
    EXPECT_EQ(Text(cached.userName), "bob");
    EXPECT_EQ(ErrLines(), 0);
}

TEST_F(DCVMonitor, InvalidOutputsCountAsNoSessionAndEveryTenthIsLogged) {
    const struct {
        const char* what;
        std::string step;
    } cases[] = {
        {"a blank before the array", Output(" []")},
        {"a byte-order mark before the array", Output("\xEF\xBB\xBF[]")},
        {"a broken array", Output(R"([{"id":"s1","num-of-connections":1)")},
        {"nothing, and a failure", R"({"output":"","exit":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the count again for each case, so that its first invalid output is logged
        // whatever the case before it left behind.
        ResetDcvInvalidOutputsForTest();
        // Empties the log, so the error lines counted below belong to this case alone.
        log->Take();
        // Connected first, so the invalid output ends the connection.
        ASSERT_TRUE(dcvProgram->SetScenario(R"({"list-sessions":[)" + Sessions({{"s1", 1}}) + "," + c.step +
                                            R"(],"list-connections":[)" + Connections({"alice"}) + "]}"));
        ASSERT_TRUE(Start());
        EXPECT_EQ(Names(Poll()), std::vector<std::string>{"CONNECT alice"});
        EXPECT_EQ(Names(Poll()), std::vector<std::string>{"DISCONNECT alice"});
        // The disconnecting poll was the first invalid output and these ten make eleven. Two error
        // lines are expected for them, where logging every one would give eleven. The polls raise
        // no events, as the session is already disconnected.
        for (int i = 1; i < 11; ++i) EXPECT_TRUE(Poll().empty());
        const auto errors = log->Containing("DCV: invalid data");
        ASSERT_EQ(errors.size(), 2u);
        // The check stops at the opening mark of the output, since what follows differs from case
        // to case.
        EXPECT_NE(errors[0].find("DCV: invalid data, command: '\"c:\\Program Files\\NICE\\DCV\\Server\\bin\\dcv.exe\" "
                                 "list-sessions --json', output: '"),
                  std::string::npos)
            << errors[0];
    }
}

TEST_F(DCVMonitor, AHungProgramIsEndedAndCountsAsInvalid) {
    // The output itself would be a valid empty array, so the invalid-data line below can come only
    // from the run being cut off at its time limit.
    ASSERT_TRUE(dcvProgram->SetScenario(R"({"list-sessions":[{"output":"[]","delay":120}]})"));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(Poll().empty());
    EXPECT_TRUE(log->Has("WRN", "Cmd: time-out after 10000 ms"));
    EXPECT_EQ(log->Containing("DCV: invalid data").size(), 1u);
}

TEST(DCVOutput, SessionsAndConnectionsAreReadFromArraysOfObjectsOnly) {
    // A count of 2.9 is cut to 2, and 1e300 is clamped to the int range instead of overflowing. An
    // entry needs a non-empty string id; a missing owner reads as empty and a count given as a
    // string as 0. An object in place of the array gives no sessions.
    const struct {
        const char* text;
        std::string sessions;  // id/owner/connections;...
    } sessionCases[] = {
        {R"([{"id":"a","owner":"o","num-of-connections":2.9},{"id":""},{"owner":"x"},7,{"id":"b","num-of-connections":"3"}])",
         "a/o/2;b//0;"},
        {R"([{"id":"big","num-of-connections":1e300},{"id":"neg","num-of-connections":-1e300}])",
         "big//2147483647;neg//-2147483648;"},
        {R"({"id":"a"})", ""},
        {"[", ""},
        {R"([{"id":5,"owner":true}])", ""},
    };
    // Each field is followed by a separator, so an empty owner shows up as "b//0;" and a session
    // too many can't go unnoticed.
    for (const auto& c : sessionCases) {
        std::string got;
        for (const DcvSession& s : ParseDcvSessions(win::Utf8ToUtf16(c.text)))
            got += win::Utf16ToUtf8(s.id) + "/" + win::Utf16ToUtf8(s.owner) + "/" + std::to_string(s.connections) + ";";
        EXPECT_EQ(got, c.sessions) << c.text;
    }
    // The name is cut after its first backslash only: a\b\c gives b\c. Entries without a string
    // user name are skipped and don't end the reading.
    const struct {
        const char* text;
        std::string users;
    } connectionCases[] = {
        {R"([{"username":"CORP\\alice"},{"username":"bob"},{"username":"a\\b\\c"},{"user":"x"},{"username":1},"s"])",
         "alice;bob;b\\c;"},
        {R"({"username":"alice"})", ""},
        {"", ""},
    };
    for (const auto& c : connectionCases) {
        std::string got;
        for (const std::u16string& user : ParseDcvConnections(win::Utf8ToUtf16(c.text))) got += win::Utf16ToUtf8(user) + ";";
        EXPECT_EQ(got, c.users) << c.text;
    }
}

}  // namespace
