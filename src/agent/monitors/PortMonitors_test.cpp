#include "agent/core/KSTSManager.h"
#include "agent/monitors/MonitorList.h"
#include "agent/monitors/MonitorNX.h"
#include "agent/monitors/MonitorPCoIP.h"
#include "agent/monitors/MonitorTGX.h"
#include "agent/monitors/MonitorTestAgent.h"
#include "agent/monitors/PortState.h"
#include "platform/net/IpHelper.h"
#include "platform/net/IpTables.h"
#include "platform/rt/Clock.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using win::MIB_TCPROW;

namespace {

constexpr win::DWORD LISTEN = win::MIB_TCP_STATE_LISTEN;
constexpr win::DWORD ESTABLISHED = win::MIB_TCP_STATE_ESTAB;
constexpr win::DWORD TIME_WAIT = win::MIB_TCP_STATE_TIME_WAIT;

win::DWORD Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A row on a local port; rows of one port sort by their local address (10.0.0.<host>), so the
// host number gives their order in the table.
MIB_TCPROW Row(win::DWORD state, win::USHORT port, int host = 1) {
    MIB_TCPROW r{};
    r.dwState = state;
    const std::string local = "10.0.0." + std::to_string(host);
    r.dwLocalAddr = Ip(local.c_str());
    r.dwLocalPort = htons(port);
    if (state != LISTEN) {
        r.dwRemoteAddr = Ip("192.0.2.50");
        r.dwRemotePort = htons(50000);
    }
    return r;
}

std::string Text(const CKSString& s) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(s)); }

// The console is session 1 (alice), cached; an agent that records the events reported.
class PortMonitors : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        CKSTSManager::ClearSessionCache();
        log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                       kes::Log::kDig);
        ASSERT_TRUE(win::test::AddSession(win::test::MakeSession(1, u"Console", win::WTSActive, u"alice", u"", 0)));
        ASSERT_TRUE(win::test::SetConsoleSession(1));
        ASSERT_TRUE(CKSTSManager::LoadSessionCache());
        agent = std::make_unique<MonitorTestAgent>();
        win::test::SetTcpRows({});
        win::test::SetUdpRows({});
    }
    void TearDown() override {
        list.reset();
        agent.reset();
        CKSTSManager::SetProtocolSession(0, u"");
        CKSTSManager::ClearSessionCache();
        log.reset();
        TempRoot::TearDown();
    }

    void Install(SenderProtocol protocol) {
        KSSENDERINFO s;
        s.protocol = protocol;
        agent->senders.push_back(s);
    }
    // The monitor in a list of its own, started; its polls go through the list.
    void Add(const char16_t* name, std::shared_ptr<Monitor> monitor) {
        list = std::make_unique<MonitorList>();
        list->Add(name, std::move(monitor));
    }
    // One poll; the events it reported, each checked to have reached the agent with no lock held.
    std::vector<AgentEventType> Poll() {
        list->PollAll();
        std::vector<AgentEventType> types;
        for (const auto& e : agent->Take()) {
            EXPECT_EQ(e.locksHeld, 0);
            EXPECT_EQ(e.session.sessionId, reported.value_or(1u));
            if (!reported || *reported == 1) {
                EXPECT_EQ(e.session.userName, u"alice");
            }
            types.push_back(e.type);
        }
        return types;
    }
    int Lines(const char* tag, const std::string& text) const {
        int n = 0;
        for (const auto& line : log->Containing(text)) n += line.find(tag) != std::string::npos;
        return n;
    }

    std::unique_ptr<kes::test::CapturedLog> log;
    std::unique_ptr<MonitorTestAgent> agent;
    std::unique_ptr<MonitorList> list;
    std::optional<win::DWORD> reported;  // the session the events are expected for; 1 unless set
};

using Events = std::vector<AgentEventType>;
const Events kNone;
const Events kConnect = {AgentEventRemoteConnect};
const Events kDisconnect = {AgentEventRemoteDisconnect};

// The port's state from its rows in table order: the first row counts, a later one replaces it
// unless LISTEN, ESTABLISHED ends the scan; rows of other ports do not count.
TEST_F(PortMonitors, PortStateFollowsTheRowsOfThePortInTableOrder) {
    struct Case {
        const char* name;
        std::vector<MIB_TCPROW> rows;
        int state;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"none", {}, -1, "UNKNOWN"},
        {"another port only", {Row(ESTABLISHED, 4001)}, -1, "UNKNOWN"},
        {"listen then established", {Row(LISTEN, 4000, 1), Row(ESTABLISHED, 4000, 2)}, 5, "ESTABLISHED"},
        {"time-wait then listen", {Row(TIME_WAIT, 4000, 1), Row(LISTEN, 4000, 2)}, 11, "TIME-WAIT"},
        {"established stops the scan", {Row(ESTABLISHED, 4000, 1), Row(TIME_WAIT, 4000, 2)}, 5, "ESTABLISHED"},
        {"later rows replace", {Row(LISTEN, 4000, 1), Row(TIME_WAIT, 4000, 2), Row(win::MIB_TCP_STATE_FIN_WAIT2, 4000, 3)},
         7, "FIN-WAIT-2 "},
        {"a listener alone", {Row(ESTABLISHED, 3999, 1), Row(LISTEN, 4000, 2), Row(ESTABLISHED, 4001, 3)}, 2, "LISTEN"},
        {"a state Windows does not name", {Row(13, 4000)}, 13, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given backwards: the table's own sort decides the order.
        win::test::SetTcpRows(std::vector<MIB_TCPROW>(c.rows.rbegin(), c.rows.rend()));
        const PortState s = GetTcpPortState(4000);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(Text(s.name), c.text);
    }
    EXPECT_EQ(Text(TcpStateName(12)), "DELETE-TCB");
    EXPECT_EQ(Text(TcpStateName(0)), "UNKNOWN");

    // A range: the first established port, else the first port's state.
    win::test::SetTcpRows({Row(LISTEN, 40001), Row(ESTABLISHED, 40005), Row(ESTABLISHED, 40018)});
    EXPECT_EQ(GetTcpPortRangeState(40001, 17).state, 5);
    win::test::SetTcpRows({Row(LISTEN, 40001), Row(TIME_WAIT, 40005), Row(ESTABLISHED, 40018)});
    EXPECT_EQ(GetTcpPortRangeState(40001, 17).state, 2);
    win::test::SetTcpRows({Row(LISTEN, 40002)});
    EXPECT_EQ(Text(GetTcpPortRangeState(40001, 17).name), "UNKNOWN");

    win::test::SetUdpRows({{Ip("10.0.0.9"), htons(4171)}, {Ip("10.0.0.7"), htons(4172)}, {Ip("10.0.0.8"), htons(4172)}});
    EXPECT_EQ(static_cast<win::DWORD>(GetUdpPortAddress(4172)), Ip("10.0.0.7"));
    EXPECT_EQ(GetUdpPortAddress(4173), -1);
}

// Only entering and leaving ESTABLISHED are events, one each, for the console session, which is
// marked NX; other changes are stored without a line.
TEST_F(PortMonitors, NXReportsEnteringAndLeavingEstablishedOnly) {
    Install(SENDER_NX);
    Add(u"NX", std::make_shared<MonitorNX>());
    ASSERT_TRUE(list->contexts.front()->monitor->IsInstalled());
    EXPECT_EQ(Lines("DIG", "MonitorNX: installed"), 1);
    EXPECT_EQ(Lines("TRC", "StartNXMonitoring: exit"), 1);

    struct Step {
        std::vector<MIB_TCPROW> rows;
        Events events;
    };
    const std::vector<Step> steps = {
        {{Row(LISTEN, 4000)}, kNone},
        {{Row(TIME_WAIT, 4000)}, kNone},
        {{Row(LISTEN, 4000, 1), Row(ESTABLISHED, 4000, 2)}, kConnect},
        {{Row(LISTEN, 4000, 1), Row(ESTABLISHED, 4000, 2)}, kNone},
        {{Row(TIME_WAIT, 4000, 1), Row(LISTEN, 4000, 2)}, kDisconnect},
        {{}, kNone},
        {{Row(ESTABLISHED, 4000)}, kConnect},
        {{}, kDisconnect},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        win::test::SetTcpRows(steps[i].rows);
        EXPECT_EQ(Poll(), steps[i].events);
    }
    EXPECT_EQ(Lines("DIG", "state changed"), 4);
    EXPECT_EQ(Lines("DIG", "NX TCP port(4000) state changed from(TIME-WAIT) to(ESTABLISHED)"), 1);
    EXPECT_EQ(Lines("DIG", "NX TCP port(4000) state changed from(ESTABLISHED) to(TIME-WAIT)"), 1);
    EXPECT_EQ(Lines("DIG", "NX TCP port(4000) state changed from(ESTABLISHED) to(UNKNOWN)"), 1);
    EXPECT_EQ(Lines("DIG", "NX sesson(1) connection detected"), 2);
    EXPECT_EQ(Lines("DIG", "NX session(1) disconnect detected"), 2);
    EXPECT_EQ(CKSTSManager().GetSessionType(1), u"NX");
}

// Without a sender the monitor is not installed; with no console attached, session 0 is
// reported after the warning.
TEST_F(PortMonitors, NXWithoutASenderIsNotInstalledAndADetachedConsoleIsSessionZero) {
    Add(u"NX", std::make_shared<MonitorNX>());
    EXPECT_FALSE(list->contexts.front()->monitor->IsInstalled());
    EXPECT_EQ(Lines("DIG", "installed"), 0);
    win::test::SetTcpRows({Row(ESTABLISHED, 4000)});
    EXPECT_EQ(Poll(), kNone);

    Install(SENDER_NX);
    Add(u"NX", std::make_shared<MonitorNX>());
    ASSERT_TRUE(win::test::SetConsoleSession(0xFFFFFFFFu));
    reported = 0;
    EXPECT_EQ(Poll(), kConnect);
    EXPECT_EQ(Lines("WRN", "Physical console session is not attached"), 1);
    EXPECT_EQ(Lines("DIG", "NX sesson(0) connection detected"), 1);
}

// Any established port of the range connects, logged as port 40001; leaving counts only after
// 8000 ms out of the state, and a return before that is no event at all.
TEST_F(PortMonitors, TGXConnectsAtOnceAndLeavesOnlyAfterTheGrace) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");  // no other thread runs here
    Install(SENDER_TGX);
    Add(u"TGX", std::make_shared<MonitorTGX>());
    ASSERT_TRUE(list->contexts.front()->monitor->IsInstalled());
    EXPECT_EQ(Lines("DIG", "MonitorTGX: installed"), 1);

    const std::vector<MIB_TCPROW> in = {Row(LISTEN, 40001), Row(ESTABLISHED, 40005)};
    const std::vector<MIB_TCPROW> out = {Row(LISTEN, 40001)};
    win::test::SetTcpRows(in);
    EXPECT_EQ(Poll(), kConnect);
    EXPECT_EQ(Lines("DIG", "TGX TCP port(40001) state changed from() to(ESTABLISHED)"), 1);
    EXPECT_EQ(Lines("DIG", "TGX sesson(1) connection detected"), 1);
    EXPECT_EQ(CKSTSManager().GetSessionType(1), u"TGX");

    // Out for one poll, then back.
    win::test::SetTcpRows(out);
    EXPECT_EQ(Poll(), kNone);
    win::test::SetTcpRows(in);
    EXPECT_EQ(Poll(), kNone);

    // Out for good: silent within the grace, one disconnect once it has passed.
    // The grace runs from the first poll that saw the range out, between these two ticks.
    win::test::SetTcpRows(out);
    const win::ULONGLONG beforeFirstOut = win::GetTickCount64();
    EXPECT_EQ(Poll(), kNone);
    const win::ULONGLONG afterFirstOut = win::GetTickCount64();
    const Events early = Poll();
    if (win::GetTickCount64() - beforeFirstOut < 8000) {
        EXPECT_EQ(early, kNone);
    }
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (win::GetTickCount64() - afterFirstOut < 8000 && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    Events events = early;
    for (AgentEventType e : Poll()) events.push_back(e);
    EXPECT_EQ(events, kDisconnect);
    EXPECT_EQ(Poll(), kNone);
    EXPECT_EQ(Lines("DIG", "TGX TCP port(40001) state changed from(ESTABLISHED) to(LISTEN)"), 1);
    EXPECT_EQ(Lines("DIG", "TGX session(1) disconnect detected"), 1);
    EXPECT_EQ(Lines("DIG", "state changed"), 2);
}

class PCoIPMonitor : public PortMonitors {
protected:
    static constexpr const char16_t* kKey = u"SOFTWARE\\Teradici\\PCoIPAgent";

    static std::string Value(const char16_t* name) {
        CKSRegistry key(kKey, win::HKEY_LOCAL_MACHINE, false, true);
        win::WCHAR text[64] = {};
        if (!key.ReadString(name, text, sizeof text)) return "(none)";
        return win::Utf16ToUtf8(text);
    }
    static win::MIB_UDPROW Udp(const char* address) { return {Ip(address), htons(4172)}; }
};

TEST_F(PCoIPMonitor, WithoutTheAgentKeyNothingIsInstalledOrWritten) {
    agent->publicAddress = u"203.0.113.7";
    MonitorPCoIP monitor;
    EXPECT_FALSE(monitor.Start());
    EXPECT_FALSE(monitor.IsInstalled());
    EXPECT_EQ(Lines("TRC", "StartPCoIPMonitoring: exit"), 1);
    EXPECT_EQ(Lines("ERR", "Failed to find PCoIP agent registry key(SOFTWARE\\Teradici\\PCoIPAgent), error 2"), 1);
    EXPECT_FALSE(CKSRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, kKey));
}

// With the key and a public address, both addresses are written; the port mapped at the first
// poll connects; a changed address warns and a TCP change only logs; unmapping disconnects.
TEST_F(PCoIPMonitor, UdpMappingIsTheConnectionAndTheAddressesAreWrittenForTheAgent) {
    { CKSRegistry create(kKey, win::HKEY_LOCAL_MACHINE, true); }
    win::test::NetAdapter eth;
    eth.name = "eth0";
    eth.addresses = {"10.20.30.40"};
    win::test::SetAdapters({eth});
    agent->publicAddress = u"203.0.113.7";
    win::test::SetUdpRows({Udp("10.20.30.40")});
    Add(u"PCoIP", std::make_shared<MonitorPCoIP>());
    ASSERT_TRUE(list->contexts.front()->monitor->IsInstalled());
    EXPECT_EQ(Lines("DIG", "MonitorPCoIP: installed"), 1);
    EXPECT_EQ(Value(u"PCoIPClientConnectionAddress"), "203.0.113.7");
    EXPECT_EQ(Value(u"PCoIPConnectionAddress"), "10.20.30.40");

    EXPECT_EQ(Poll(), kConnect);
    EXPECT_EQ(Lines("DIG", "PCoIP session(1) connection detected"), 1);
    EXPECT_EQ(CKSTSManager().GetSessionType(1), u"PCOIP");

    win::test::SetTcpRows({Row(ESTABLISHED, 4172)});
    EXPECT_EQ(Poll(), kNone);
    EXPECT_EQ(Lines("DIG", "PCoIP TCP port(4172) state changed from() to(ESTABLISHED)"), 1);
    win::test::SetTcpRows({});
    EXPECT_EQ(Poll(), kNone);

    win::test::SetUdpRows({Udp("10.20.30.41")});
    EXPECT_EQ(Poll(), kNone);
    const std::string from = std::to_string(static_cast<win::LONG>(Ip("10.20.30.40")));
    const std::string to = std::to_string(static_cast<win::LONG>(Ip("10.20.30.41")));
    EXPECT_EQ(Lines("WRN", "PCoIP UDP port(4172) address changed from(" + from + ") to(" + to + ")"), 1);

    // Leaving while the console is being detached: session 0, not marked again.
    CKSTSManager::SetProtocolSession(1, u"TGX");
    ASSERT_TRUE(win::test::SetConsoleSession(0xFFFFFFFFu));
    win::test::SetUdpRows({});
    reported = 0;
    EXPECT_EQ(Poll(), kDisconnect);
    EXPECT_EQ(Lines("WRN", "Physical console session is in the process of being detached"), 1);
    EXPECT_EQ(Lines("DIG", "PCoIP session(0) disconnect detected"), 1);
    EXPECT_EQ(Lines("TRC", "PCoIP UDP port(4172) address changed from(" + to + ") to unmapped"), 1);
    EXPECT_EQ(CKSTSManager().GetSessionType(1), u"TGX");
    EXPECT_EQ(Poll(), kNone);
}

}  // namespace
