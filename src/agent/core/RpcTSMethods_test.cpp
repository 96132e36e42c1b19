// The broker's terminal-services methods, by direct calls of the handlers over the machine's
// session table, with the replies rendered as compact text.
#include "agent/core/RpcTSMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/net/IpTables.h"
#include "platform/session/Wts.h"
#include "platform/sysinfo/Display.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/RpcValues.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;
namespace rpc = kes::test::rpc;
using Members = std::vector<std::pair<const char*, xmlrpc_value*>>;

// MakeAgent writes SignOnEnabled under this key before it creates the Host, so the settings are
// constructed with the value already in place.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// Gives the agent settings of its own and an empty instance id, and answers every question about
// the service's state with false, so the handlers run as in a live service on a physical machine.
class Host : public IKSAgentHost {
public:
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return false; }
    DWORD GetServiceThreadId() override { return 0; }
    bool IsVirtualMachine() override { return false; }
    // Public so that a test can change a setting after the agent has been made, as
    // DesktopMethodsNeedSignOn does.
    std::unique_ptr<CKSServiceConfig> settings = std::make_unique<CKSServiceConfig>();
    CKSString instanceId;
};

// A reply as text: structs with their members sorted by name, arrays in order.
std::string Render(xmlrpc_value* value) { return rpc::Render(value, rpc::Quoting::Plain); }

using Handler = xmlrpc_value* (*)(xmlrpc_env*, xmlrpc_value*, void*);

// Packs the members into one struct, passes it as the only parameter and returns the reply as
// text, or "null" when the handler gives none. Refusals are expected in the reply's ERROR member,
// so an XML-RPC fault fails the test. The call uses up the caller's references to the values: a
// Members list serves one call, and a second call with it would touch released values.
std::string Call(Handler handler, const Members& members, void* agent = nullptr) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* request = xmlrpc_struct_new(&env);
    for (const auto& [name, value] : members) {
        xmlrpc_struct_set_value(&env, request, name, value);
        // The struct holds a reference of its own, so the one that came with the list is dropped
        // here and the value lives as long as the request.
        xmlrpc_DECREF(value);
    }
    xmlrpc_value* params = rpc::Array({request});
    xmlrpc_value* reply = handler(&env, params, agent);
    EXPECT_FALSE(env.fault_occurred);
    std::string text = reply ? Render(reply) : "null";
    if (reply) xmlrpc_DECREF(reply);
    xmlrpc_DECREF(params);
    xmlrpc_env_clean(&env);
    return text;
}

// A connection from another machine to the given port on the loopback address. The table keeps
// addresses and ports in network byte order: port 4172 is 0x104C and is stored as 0x4C10 on a
// little-endian machine. Without the swap the handlers would compare against the wrong port.
MIB_TCPROW Established(USHORT port) {
    MIB_TCPROW row{};
    row.dwState = MIB_TCP_STATE_ESTAB;
    row.dwLocalAddr = htonl(0x7F000001);
    row.dwLocalPort = htons(port);
    row.dwRemoteAddr = htonl(0x0A000009);
    row.dwRemotePort = htons(50000);
    return row;
}

// Gives each test a fresh root and a captured log, while sessions and an agent are added only by
// the tests that need them. Several handlers are called without an agent on purpose, to show which
// answers do not depend on one.
class TSMethodsTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Inf is left out, so a test cannot look for lines of that level.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                         kes::Log::kDig);
    }
    // The agent goes before the host it was built on. The session cache and the connection rows
    // belong to the process, not to the fixture, and would show up in the next test if they
    // stayed. The log is kept until the agent is gone, so it outlives whatever the agent writes
    // while it is destroyed.
    void TearDown() override {
        m_agent.reset();
        m_host.reset();
        CKSTSManager::ClearSessionCache();
        test::ClearNetTableRows();
        m_log.reset();
        TempRoot::TearDown();
    }
    // Makes the agent with single sign-on on or off from the start. Call it once per test, since a
    // second call would replace the host while the first agent still depends on it.
    CKSAgent& MakeAgent(bool signOn) {
        {
            // The inner scope closes the key before the settings are constructed.
            CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
            EXPECT_TRUE(key.WriteDWORD(u"SignOnEnabled", signOn ? 1 : 0));
        }
        m_host = std::make_unique<Host>();
        m_agent = std::make_unique<CKSAgent>(*m_host);
        return *m_agent;
    }
    // The shared table: carol active on the console as session 1, alice active over RDP as 3, and
    // bob disconnected over RDP as 5 with an empty domain. A failed ASSERT leaves only this
    // helper, not the calling test, which goes on with whatever was added.
    static void AddSessions() {
        ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"carol", u"CORP", WTS_PROTOCOL_TYPE_CONSOLE)));
        ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"alice", u"CORP", WTS_PROTOCOL_TYPE_RDP)));
        ASSERT_TRUE(test::AddSession(test::MakeSession(5, u"RDP-Tcp#5", WTSDisconnected, u"bob", u"", WTS_PROTOCOL_TYPE_RDP)));
        ASSERT_TRUE(test::SetConsoleSession(1));
    }
    // Declared so that the implicit destruction, which runs in reverse, follows the same order as
    // TearDown: agent, host, log.
    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::unique_ptr<Host> m_host;
    std::unique_ptr<CKSAgent> m_agent;
};

// The cases share one session table and build on each other. The first disconnects session 3 and
// leaves alice in it, the next two are refused and must find it unchanged, and the last logs
// session 3 off and looks at session 1 to show that carol is untouched. Reordering them changes
// the expected states.
TEST_F(TSMethodsTest, DisconnectAndLogoffActOnTheSessionNamed) {
    AddSessions();
    struct Case {
        const char* what;
        Handler handler;
        Members members;
        const char* reply;
        DWORD session;
        WTS_CONNECTSTATE_CLASS state;
        const char16_t* user;
    } cases[] = {
        {"id as text", &RpcTSSessionDisconnect, {{"SESSION_ID", rpc::Str("3")}}, "{ERROR:0}", 3, WTSDisconnected, u"alice"},
        {"no id", &RpcTSSessionDisconnect, {{"LOGOFF_WAIT", rpc::Bool(true)}}, "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}", 3,
         WTSDisconnected, u"alice"},
        {"unknown session", &RpcTSSessionLogoff, {{"SESSION_ID", rpc::Int(9)}},
         "{ERROR:1000,ERROR_TEXT:\"Failed to Logoff session, error 7022\"}", 3, WTSDisconnected, u"alice"},
        {"logoff", &RpcTSSessionLogoff, {{"SESSION_ID", rpc::Int(3)}, {"LOGOFF_WAIT", rpc::Str("yes")}}, "{ERROR:0}", 1,
         WTSActive, u"carol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Call(c.handler, c.members), c.reply);
        // Without this flag a session gone from the table would skip both checks and the case
        // would pass.
        bool found = false;
        for (const auto& s : test::Sessions().sessions)
            if (s.id == c.session) {
                found = true;
                EXPECT_EQ(s.state, c.state);
                EXPECT_EQ(s.user, c.user);
            }
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(m_log->Has("DIG", "TS.Session.Disconnect(SESSION_ID)"));
    // This line can only come from the first case, which gave the id as text and no LOGOFF_WAIT:
    // the text "3" is read as a number and an omitted wait counts as true.
    EXPECT_TRUE(m_log->Has("DIG", "TS.Session.Disconnect(sessionID(3), wait(true))"));
    // A wait flag of another type counts as false.
    EXPECT_TRUE(m_log->Has("DIG", "TS.Session.Logoff(sessionID(3), wait(false))"));
    EXPECT_TRUE(m_log->Has("TRC", "Logging off remote session(3)"));
}

// A null title marks a case in which no box may be shown. The defaults case pins what an omitted
// member becomes: the title "Network Message", style 64 and waiting.
TEST_F(TSMethodsTest, SendMessageShowsTheBoxAndNamesTheAnswer) {
    AddSessions();
    // Session 3 will answer 6, the Windows code for Yes. The case that does not wait still reports
    // ASYNC, because the reply goes out without that answer.
    ASSERT_TRUE(test::SetMessageAnswer(3, 6));
    struct Case {
        const char* what;
        Members members;
        const char* reply;
        const char16_t* title;
        DWORD style;
        bool wait;
    } cases[] = {
        {"defaults", {{"SESSION_ID", rpc::Int(3)}, {"MESSAGE", rpc::Str("Hello")}}, "{ERROR:0,MESSAGE_RESPONSE:\"YES\"}",
         u"Network Message", 64, true},
        {"not waiting",
         {{"SESSION_ID", rpc::Int(3)}, {"MESSAGE", rpc::Str("Hello")}, {"MESSAGE_TITLE", rpc::Str("T")},
          {"MESSAGE_STYLE", rpc::Int(4)}, {"WAIT", rpc::Bool(false)}},
         "{ERROR:0,MESSAGE_RESPONSE:\"ASYNC\"}", u"T", 4, false},
        {"empty text", {{"SESSION_ID", rpc::Int(3)}, {"MESSAGE", rpc::Str("")}},
         "{ERROR:104,ERROR_TEXT:\"Message text may not be empty.\"}", nullptr, 0, false},
        {"no text", {{"SESSION_ID", rpc::Int(3)}}, "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}", nullptr, 0, false},
        {"unknown session", {{"SESSION_ID", rpc::Int(8)}, {"MESSAGE", rpc::Str("Hello")}},
         "{ERROR:1000,ERROR_TEXT:\"Failed to send message to session, error 7022\"}", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sent messages pile up over the loop, so each case compares with the count taken just
        // before its own call.
        const std::size_t before = test::SentMessages().size();
        EXPECT_EQ(Call(&RpcTSSessionSendMessage, c.members), c.reply);
        const auto sent = test::SentMessages();
        if (!c.title) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        // Has to stop the test on failure, since back() on an empty list is undefined.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().session, 3u);
        EXPECT_EQ(sent.back().title, c.title);
        EXPECT_EQ(sent.back().message, u"Hello");
        EXPECT_EQ(sent.back().style, c.style);
        EXPECT_EQ(sent.back().wait, c.wait);
    }
    EXPECT_TRUE(m_log->Has("DIG", "TS.Session.SendMessage(MESSAGE)"));
    EXPECT_TRUE(m_log->Has("DIG", "Send message response (YES)"));
    // The naming function is called directly for codes the cases above do not produce: 32000 is
    // the time-out answer, and 8 is not among the named ones.
    EXPECT_STREQ(Utf16ToUtf8(MessageResponseName(32000)).c_str(), "TIMEOUT");
    EXPECT_STREQ(Utf16ToUtf8(MessageResponseName(8)).c_str(), "UNKNOWN");
}

// The filter is compared exactly. "CONSOLE", "ALL" and "RDP" select as they read, while a missing
// filter and the lower-case "console" both give the remote sessions. No agent is passed, so the
// states are listed as the table holds them.
TEST_F(TSMethodsTest, SessionsListFiltersByProtocolAsWritten) {
    // Has to run before AddSessions. With an empty table the reply has no SESSION_LIST member at
    // all, unlike the end of this test, where sessions exist but none matches and the list is
    // present and empty.
    EXPECT_EQ(Call(&RpcTSSessionsList, {}), "{ERROR:0}");  // no session at all
    EXPECT_TRUE(m_log->Has("DIG", "No terminal sessions to report"));
    AddSessions();
    // Render sorts members by name, so the expected text starts with SESSION_DOMAIN whatever order
    // the handler sets them in.
    const std::string console =
        "{SESSION_DOMAIN:\"CORP\",SESSION_ID:1,SESSION_NAME:\"Console\",SESSION_STATE:\"ACTIVE\",SESSION_TYPE:\"CONSOLE\","
        "SESSION_USERNAME:\"carol\"}";
    const std::string rdp =
        "{SESSION_DOMAIN:\"CORP\",SESSION_ID:3,SESSION_NAME:\"RDP-Tcp#3\",SESSION_STATE:\"ACTIVE\",SESSION_TYPE:\"RDP\","
        "SESSION_USERNAME:\"alice\"},"
        "{SESSION_DOMAIN:\"\",SESSION_ID:5,SESSION_NAME:\"RDP-Tcp#5\",SESSION_STATE:\"DISCONNECTED\",SESSION_TYPE:\"RDP\","
        "SESSION_USERNAME:\"bob\"}";
    struct Case {
        const char* type;
        std::string list;
    } cases[] = {
        {nullptr, rdp}, {"CONSOLE", console}, {"console", rdp}, {"ALL", console + "," + rdp}, {"RDP", rdp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "default");
        Members members;
        // A null type leaves the member out of the request, which is not the same as sending an
        // empty text.
        if (c.type) members.push_back({"SESSION_TYPE", rpc::Str(c.type)});
        EXPECT_EQ(Call(&RpcTSSessionsList, members), "{ERROR:0,SESSION_LIST:[" + c.list + "]}");
    }
    EXPECT_TRUE(m_log->Has("DIG", "Total terminal service sessions: 3"));
    EXPECT_TRUE(m_log->Has("DIG", "Total console sessions found: 2"));
    // A filter that matches none answers an empty list.
    ASSERT_TRUE(test::RemoveSession(1));
    EXPECT_EQ(Call(&RpcTSSessionsList, {{"SESSION_TYPE", rpc::Str("CONSOLE")}}), "{ERROR:0,SESSION_LIST:[]}");
    EXPECT_TRUE(m_log->Has("DIG", "There were no console sessions to report"));
}

// An active session is reported as DISCONNECTED only when it is the console, the console is locked
// and no display-protocol client is connected. Each case changes one of these: ports 4172 and
// 40001 count as such a client, an established connection on 4173 does not, and session 3 stays
// ACTIVE with the lock flag set and no connection at all.
TEST_F(TSMethodsTest, LockedConsoleIsReportedByItsDisplayProtocolConnection) {
    AddSessions();
    CKSAgent& agent = MakeAgent(false);
    struct Case {
        const char* what;
        bool locked;
        std::vector<MIB_TCPROW> rows;
        DWORD session;
        const char* state;
    } cases[] = {
        {"unlocked", false, {}, 1, "ACTIVE"},
        {"locked, PCoIP connected", true, {Established(4172)}, 1, "ACTIVE"},
        {"locked, TGX connected", true, {Established(40001)}, 1, "ACTIVE"},
        {"locked, nobody connected", true, {Established(4173)}, 1, "DISCONNECTED"},
        {"locked, a remote session", true, {}, 3, "ACTIVE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // m_delayedEventsLock guards the flag. The scope releases it before the call, because
            // std::mutex is not recursive and a handler taking it on this thread would hang.
            std::lock_guard<std::mutex> guard(agent.m_delayedEventsLock);
            agent.m_bConsoleLocked = c.locked;
        }
        // Replaces the whole table, so the 40001 row of one case no longer counts in the next,
        // which expects DISCONNECTED.
        test::SetTcpRows(c.rows);
        const std::string reply = Call(&RpcTSSessionStatus, {{"SESSION_ID", rpc::Int(static_cast<int>(c.session))}}, &agent);
        EXPECT_NE(reply.find(std::string("SESSION_STATE:\"") + c.state + "\""), std::string::npos) << reply;
    }
    EXPECT_TRUE(m_log->Has("DIG", "PCoIP session(1) locked and connected"));
    EXPECT_TRUE(m_log->Has("TRC", "Console session is locked and disconnected"));
    // The whole status reply is compared once. It carries domain, state and user, but not the id,
    // name and type that a list entry has.
    EXPECT_EQ(Call(&RpcTSSessionStatus, {{"SESSION_ID", rpc::Int(3)}}, &agent),
              "{ERROR:0,SESSION_DOMAIN:\"CORP\",SESSION_STATE:\"ACTIVE\",SESSION_USERNAME:\"alice\"}");
    EXPECT_EQ(Call(&RpcTSSessionStatus, {{"SESSION_ID", rpc::Int(7)}}, &agent),
              "{ERROR:1000,ERROR_TEXT:\"Failed to retrieve session state, error 7022\"}");
    // The same rule holds in the list.
    test::SetTcpRows({});
    // The last case left m_bConsoleLocked set, so with the rows cleared session 1 is listed as
    // DISCONNECTED although the table still has it as WTSActive.
    const std::string list = Call(&RpcTSSessionsList, {{"SESSION_TYPE", rpc::Str("CONSOLE")}}, &agent);
    EXPECT_NE(list.find("SESSION_STATE:\"DISCONNECTED\""), std::string::npos) << list;
}

// A recorded value of -1 means that the machine must not have been asked to shut down. "reboot" is
// refused because of its case alone, and a missing flag gets the same answer.
TEST_F(TSMethodsTest, ShutdownTakesOnlyTheExactKindNames) {
    const struct {
        const char* flag;
        const char* reply;
        int recorded;
    } cases[] = {
        {"REBOOT", "{ERROR:0}", WTS_WSD_REBOOT},
        {"reboot", "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}", -1},
        {"FASTREBOOT", "{ERROR:0}", WTS_WSD_FASTREBOOT},
        {nullptr, "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag ? c.flag : "none");
        // Requests pile up over the loop, so a refused case is proved by an unchanged count and an
        // accepted one by exactly one more.
        const std::size_t before = test::ShutdownRequests().size();
        Members members;
        if (c.flag) members.push_back({"SHUTDOWN_FLAG", rpc::Str(c.flag)});
        EXPECT_EQ(Call(&RpcTSShutdown, members), c.reply);
        const auto requests = test::ShutdownRequests();
        if (c.recorded < 0) {
            EXPECT_EQ(requests.size(), before);
        } else {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back(), static_cast<DWORD>(c.recorded));
        }
    }
    EXPECT_TRUE(m_log->Has("DIG", "TS.Shutdown(SHUTDOWN_FLAG)"));
    // The last of these direct calls has a trailing blank: the kind is not trimmed before it is
    // compared, unlike the texts of the user setting.
    EXPECT_EQ(ShutdownKindName(u"LOGOFF"), 1);
    EXPECT_EQ(ShutdownKindName(u"POWEROFF"), 8);
    EXPECT_EQ(ShutdownKindName(u"SHUTDOWN "), -1);
}

// All three texts are trimmed first: " alice " is stored as alice, and a name of blanks only
// becomes empty and gets its own message. A slash in the name is refused, and the parameter name
// must match in case. Each refused case leaves the stored settings alone, which the end of the
// test checks.
TEST_F(TSMethodsTest, UserConfigSetChecksNameAndParameter) {
    struct Case {
        const char* what;
        Members members;
        const char* reply;
    } cases[] = {
        {"blanks around",
         {{"USERNAME", rpc::Str(" alice ")}, {"PARAMETER", rpc::Str("  AllowLogonTerminalServer ")},
          {"PARAMETER_VALUE", rpc::Str(" 1 ")}},
         "{ERROR:0}"},
        {"empty user", {{"USERNAME", rpc::Str("  ")}, {"PARAMETER", rpc::Str("AllowLogonTerminalServer")}, {"PARAMETER_VALUE", rpc::Str("1")}},
         "{ERROR:104,ERROR_TEXT:\"Username not specified\"}"},
        {"bad user", {{"USERNAME", rpc::Str("a/b")}, {"PARAMETER", rpc::Str("AllowLogonTerminalServer")}, {"PARAMETER_VALUE", rpc::Str("1")}},
         "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}"},
        {"no user", {{"PARAMETER", rpc::Str("AllowLogonTerminalServer")}, {"PARAMETER_VALUE", rpc::Str("1")}},
         "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}"},
        {"other parameter", {{"USERNAME", rpc::Str("bob")}, {"PARAMETER", rpc::Str("allowlogonterminalserver")}, {"PARAMETER_VALUE", rpc::Str("1")}},
         "{ERROR:104,ERROR_TEXT:\"Unsupported paramter(allowlogonterminalserver)\"}"},
        {"no value", {{"USERNAME", rpc::Str("bob")}, {"PARAMETER", rpc::Str("AllowLogonTerminalServer")}},
         "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Call(&RpcTSUserConfigSet, c.members), c.reply);
    }
    const auto alice = test::UserConfig(u"alice", WTSUserConfigfAllowLogonTerminalServer);
    // Both ASSERTs protect what follows: the first the access to the optional, the second the
    // copy, which reads exactly four bytes.
    ASSERT_TRUE(alice.has_value());
    ASSERT_EQ(alice->size(), sizeof(DWORD));
    DWORD value = 0;
    // The text " 1 " was stored as a binary DWORD, so the bytes are copied into a number and
    // compared as 1.
    std::memcpy(&value, alice->data(), sizeof value);
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(test::UserConfig(u"bob", WTSUserConfigfAllowLogonTerminalServer).has_value());
    EXPECT_FALSE(test::UserConfig(u"a/b", WTSUserConfigfAllowLogonTerminalServer).has_value());
}

// The lock is a request left in the shared desktop settings: the handler looks up the session's
// user in the session cache, marks that user's entry and raises a flag for the session program.
// Sign-on is off here, so this method does not depend on it.
TEST_F(TSMethodsTest, SessionLockAsksTheSessionProgramForTheCachedUser) {
    AddSessions();
    // The handler finds the user through the cache, not the session table, so the cache has to be
    // loaded after the sessions are added. Without it session 3 would be treated like session 9
    // below.
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    EXPECT_EQ(Call(&RpcTSSessionLock, {{"SESSION_ID", rpc::Int(3)}}, nullptr),
              "{ERROR:1000,ERROR_TEXT:\"Unable to lock workstation, missing desktop settings\"}");
    CKSAgent& agent = MakeAgent(false);
    // The test attaches the settings block itself. The call above, made without an agent and so
    // without a block, failed although alice was already cached.
    agent.m_pDesktopSettings = std::make_unique<CKSDesktopSettings>(true);
    ASSERT_NE(agent.m_pDesktopSettings->GetBlock(), nullptr);
    EXPECT_EQ(Call(&RpcTSSessionLock, {{"SESSION_ID", rpc::Int(3)}}, &agent), "{ERROR:0}");
    DesktopSettingsBlock* block = agent.m_pDesktopSettings->GetBlock();
    const int index = agent.m_pDesktopSettings->GetUserIndex(u"alice", u"CORP");
    // A negative index means the user has no entry, and using it below would read outside the
    // array.
    ASSERT_GE(index, 0);
    EXPECT_EQ(block->users[index].lockRequest, 1);
    // Only this bit is compared, so other flags in the block do not matter.
    EXPECT_EQ(block->flags & DesktopLockWorkstation, static_cast<DWORD>(DesktopLockWorkstation));
    // No cached user: nothing to lock, and not an error.
    EXPECT_EQ(Call(&RpcTSSessionLock, {{"SESSION_ID", rpc::Int(9)}}, &agent), "{ERROR:0}");
    EXPECT_TRUE(m_log->Has("WRN", "Unable to lock session(9), no logged on user found"));
    EXPECT_EQ(Call(&RpcTSSessionLock, {}, &agent), "{ERROR:104,ERROR_TEXT:\"Invalid parameters\"}");
}

// A resolution is changed only when both width and height are given and differ from the current
// one; a width alone is ignored without a log line. Numbers may come as text, such as "720". A
// display that cannot be changed is logged, but the login still answers ERROR 0.
TEST_F(TSMethodsTest, LoginAdjustsTheDisplaysAsAsked) {
    AddSessions();
    CKSAgent& agent = MakeAgent(true);
    {
        // Signed on already: the command goes out without a wait.
        std::lock_guard<std::mutex> guard(agent.m_delayedEventsLock);
        agent.m_bConsoleUserLoggedOn = true;
    }
    // The main display runs at 1920 x 1080 and also lists 1280 x 720, the mode the second case
    // switches to.
    const detail::DisplayDevice main{u"\\\\.\\DISPLAY1", u"Main", true, true, {1920, 1080, 32, 60}, {}, {{1280, 720, 32, 60}}};
    const detail::DisplayDevice side{u"\\\\.\\DISPLAY2", u"Side", false, true, {1280, 1024, 32, 60}, {}, {}};
    struct Case {
        const char* what;
        std::vector<detail::DisplayDevice> displays;
        Members members;
        // The expected widths after the call. The 0 of the last case is not compared, as there is
        // no second display to read.
        DWORD primaryWidth, secondaryWidth;
        const char* line;
    } cases[] = {
        {"width alone", {main, side}, {{"PRIMARY_DISPLAY_WIDTH", rpc::Int(1280)}}, 1920, 1280, nullptr},
        {"primary changed", {main, side},
         {{"PRIMARY_DISPLAY_WIDTH", rpc::Int(1280)}, {"PRIMARY_DISPLAY_HEIGHT", rpc::Str("720")}}, 1280, 1280,
         "TRC: Changed primary monitor resolution to 1280 x 720"},
        {"secondary as it is", {main, side},
         {{"SECONDARY_DISPLAY_WIDTH", rpc::Int(1280)}, {"SECONDARY_DISPLAY_HEIGHT", rpc::Int(1024)}}, 1920, 1280,
         "TRC: Not changing, secondary monitor resolution is already set to 1280 x 1024"},
        {"one display", {main},
         {{"SECONDARY_DISPLAY_WIDTH", rpc::Int(1024)}, {"SECONDARY_DISPLAY_HEIGHT", rpc::Int(768)}}, 1920, 0,
         "ERR: Unable to change secondary monitor resolution, error -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the displays back for each case. Otherwise the 1280 set by the second case would
        // remain when the third expects 1920.
        ASSERT_TRUE(test::SetDisplays(c.displays));
        // Empties the log, so the count of resolution lines below covers this case alone.
        m_log->Take();
        Members members = c.members;
        members.push_back({"USERNAME", rpc::Str("alice")});
        members.push_back({"PASSWORD", rpc::Str("pw")});
        EXPECT_EQ(Call(&RpcTSDesktopLogin, members, &agent), "{ERROR:0}");
        const auto displays = detail::ReadDisplays();
        EXPECT_EQ(displays[0].current.width, c.primaryWidth);
        if (displays.size() > 1) {
            EXPECT_EQ(displays[1].current.width, c.secondaryWidth);
        }
        if (c.line) {
            EXPECT_NE(m_log->Text().find(c.line), std::string::npos) << m_log->Text();
        }
        // Exactly one resolution line when one is expected and none otherwise, which also catches
        // a second, unwanted attempt on the other display.
        EXPECT_TRUE(m_log->Containing("monitor resolution").size() == (c.line ? 1u : 0u)) << m_log->Text();
        // The password sent with each login must not appear in any captured line.
        EXPECT_TRUE(m_log->Containing("pw").empty());
    }
}

// The checks come in a fixed order before the parameters are read, so empty requests are enough:
// 119 while the setting is off, 132 when it is on but the agent has no sign-on block, and 1000
// when there is no agent.
TEST_F(TSMethodsTest, DesktopMethodsNeedSignOn) {
    CKSAgent& off = MakeAgent(false);
    for (Handler h : {&RpcTSDesktopLock, &RpcTSDesktopLogin, &RpcTSDesktopLogout, &RpcTSDesktopUnlock})
        EXPECT_EQ(Call(h, {}, &off), "{ERROR:119}");
    // Switched on after the agent started: the agent has no block.
    m_host->settings->m_signOnEnabled = true;
    for (Handler h : {&RpcTSDesktopLock, &RpcTSDesktopLogin, &RpcTSDesktopLogout, &RpcTSDesktopUnlock})
        EXPECT_EQ(Call(h, {}, &off), "{ERROR:132,ERROR_TEXT:\"Single sign on not initialized\"}");
    EXPECT_EQ(Call(&RpcTSDesktopLogin, {}, nullptr), "{ERROR:1000}");
}

}  // namespace
