// Events from the agent to broker stubs on port 443: what each broker call carries, how failed
// deliveries are retried (at a time scale), fan-out to several brokers, the fall-back to a
// broker's last address, and the unregister event.
#include "agent/core/KSAgent.h"

#include "agent/core/BrokerCommand.h"
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::test::Json;
using kes::test::RequestMember;

// Where AgentValue puts the agent's settings. Each test writes its values here before it builds
// the host and the agent, so an agent under test starts with them already in place.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// Null gives an empty string, so a missing CKSString or literal compares as empty instead of being
// dereferenced.
std::string Narrow(const WCHAR* text) { return Utf16ToUtf8(text ? text : u""); }

// The service side as the agent sees it. SendNotification asks IsPreShutdownReceived() after an
// unregistration and posts WM_QUIT to GetServiceThreadId() only when it is true, so serviceThread
// may stay 0 while preShutdown is false. The agent is built on a reference to the host: the tests
// declare the host first, so that it is destroyed last.
class TestHost : public IKSAgentHost {
public:
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return preShutdown; }
    bool IsPreShutdownReceived() const override { return preShutdown; }
    DWORD GetServiceThreadId() override { return serviceThread; }
    bool IsVirtualMachine() override { return false; }

    std::unique_ptr<CKSServiceConfig> settings = std::make_unique<CKSServiceConfig>();
    CKSString instanceId;
    bool preShutdown = false;
    DWORD serviceThread = 0;
};

// A received scalar as text: strings quoted, numbers bare; "-" when the member is absent.
std::string Value(const Json& request, const std::string& name) {
    const Json& typed = RequestMember(request, name);
    if (typed.IsNull()) return "-";
    // The quotes keep the type in the comparison: a number 3 gives 3, a string "3" gives "3" with
    // its quotes, and an expectation for one fails on the other. An empty string gives two quotes
    // and so differs from the "-" of an absent member.
    if (typed["type"].Str() == "string") return "\"" + typed["value"].Str() + "\"";
    return typed["value"].Str();
}

// Copies the matching requests in the stub's order, so back() is the latest call of that method.
// The list may be empty: check its size, or wait for the delivery, before indexing it.
std::vector<Json> RequestsOf(const kes::test::BrokerStub& stub, const std::string& method) {
    std::vector<Json> out;
    for (const Json& r : stub.Requests())
        if (r["method"].Str() == method) out.push_back(r);
    return out;
}

// Builds the machine the agent sees (facts, one network adapter, registry values) and owns the
// broker stubs. A test starts its stubs, names them with Brokers(), then creates its own host and
// agent; these are locals, gone before TearDown stops the stubs.
class AgentEventsTest : public kes::test::TempRoot {
public:
    void SetUp() override {
        TempRoot::SetUp();
        // GTEST_SKIP returns from SetUp here, yet TearDown still runs. m_comOn is then still
        // false, which keeps TearDown from undoing COM and the adapters that were never set up.
        if (::geteuid() != 0) GTEST_SKIP() << "broker stubs on port 443 need root";
        test::SetWmiFactRoot(RootPath() + "/facts");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_comOn = true;
        test::NetAdapter lan;
        lan.name = "eth0";
        lan.type = MIB_IF_TYPE_ETHERNET;
        lan.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        lan.addresses = {"10.0.0.5"};
        lan.dnsSuffix = "events.test";
        test::SetAdapters({lan});
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        kes::test::ResetPublicKeyStore();
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        // Off by default, so a delivery that ends at another address than the broker's own does
        // not start a discovery. The test of the last address switches it on. The cast is needed:
        // a plain 0 converts equally well to a null pointer and to a DWORD, and the call would be
        // ambiguous between the two AgentValue overloads.
        AgentValue(u"AutoDiscover", DWORD(0));
        // The registration test expects this same number in RPC_PORT.
        AgentValue(u"RpcPort", DWORD(8123));
        CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE"));
        // Registrations carry their token whether or not an earlier test left tokens switched on.
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    }
    // The base class goes last, since the facts and the stubs' CA directory lie under its root.
    // CoUninitialize pairs with the one successful CoInitializeEx of SetUp.
    void TearDown() override {
        for (auto& stub : m_stubs) stub->Stop();
        if (m_comOn) {
            test::SetModuleFileName(u"");
            test::ClearAdapters();
            CoUninitialize();
            test::SetWmiFactRoot("");
        }
        TempRoot::TearDown();
    }

    // A failed ASSERT returns from this helper only: the test is marked as failed but its body
    // goes on.
    static void AgentValue(const WCHAR* name, const WCHAR* text) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(name, text));
    }
    static void AgentValue(const WCHAR* name, DWORD number) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, number));
    }

    // A stub on its own loopback address at port 443; every stub shares one CA, which the
    // agent trusts.
    kes::test::BrokerStub& StartStub(int host, const std::string& scenario) {
        // Stubs differ in address, not in port, so `host` must be different for each stub that
        // runs in the same test.
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(host);
        options.port = 443;
        options.scenario = scenario;
        options.caDir = RootPath() + "/stub-ca";
        // Held by pointer so that the reference returned for one stub stays valid when a later
        // StartStub makes the vector grow.
        m_stubs.push_back(std::make_unique<kes::test::BrokerStub>());
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(m_stubs.back()->Start(options, &error)) << error;
        // Written again for every stub, which does no harm: with one shared CA directory the last
        // value written serves the earlier stubs too.
        AgentValue(u"BrokerCAFile", ToWindowsPath(m_stubs.back()->CaFile()).c_str());
        return *m_stubs.back();
    }
    static void Brokers(const std::string& addresses) { AgentValue(u"BrokerAddress", Utf8ToUtf16(addresses).c_str()); }

    // True once at least `count` captured lines contain the text, so it doesn't notice surplus
    // lines; tests that care compare the exact number afterwards. Lines from before count as well
    // unless log.Take() has dropped them.
    static bool WaitForLine(const kes::test::CapturedLog& log, const std::string& text, std::size_t count = 1,
                            std::chrono::milliseconds bound = 60s) {
        return kes::test::WaitUntil([&] { return log.Containing(text).size() >= count; }, bound);
    }

    bool m_comOn = false;
    std::vector<std::unique_ptr<kes::test::BrokerStub>> m_stubs;
};

// The single scripted answer serves every registration of a test, not only the first, and a method
// it doesn't name, such as a session notification, is answered with success too.
constexpr const char* kRegisterReply =
    R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12", "CLUSTER_UUID": "cl-7"}}]}})";

// The agent's registration carries its identity; the later registrations send the kept one.
TEST_F(AgentEventsTest, RegistrationsCarryTheAgentsIdentity) {
    kes::test::BrokerStub& stub = StartStub(11, kRegisterReply);
    Brokers(stub.Address());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());

    struct Case {
        AgentEventType event;
        const char* reason;
        std::string line;
    } cases[] = {
        {AgentEventAgentStart, "AGENT_START",
         "Registered with broker(" + stub.Address() + "), cluster(cl-7), version(9.1.0.12)"},
        {AgentEventAddressChange, "ADDRESS_CHANGE", "Notified broker(" + stub.Address() + ") of address change"},
        {AgentEventHeartbeatSkipped, "HEARTBEAT_SKIPPED", "Notified broker(" + stub.Address() + ") of skipped heartbeat"},
    };
    // WaitForRequests counts from the stub's start, so this is a running total: the second case
    // waits for 2 requests, not for 1 more.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(agent.ProcessEvent(c.event, nullptr, nullptr));
        // The request's arrival shows only that the broker was called. SendNotification writes its
        // "Sent notification" line after the answer has been handled, so waiting for that line as
        // well makes the command's own line, written during the call, ready to be checked.
        ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
        ASSERT_TRUE(WaitForLine(log, std::string("Sent notification(") + c.reason + ") to broker(" + stub.Address()))
            << log.Text();
        EXPECT_TRUE(log.Has("INF", c.line)) << log.Text();
        // The latest request is this case's own, because the next event is raised only after the
        // previous one was delivered.
        const Json request = stub.Requests().back();
        EXPECT_EQ(request["method"].Str(), "Server.Register");
        EXPECT_EQ(Value(request, "REASON"), std::string("\"") + c.reason + "\"");
        EXPECT_EQ(Value(request, "PRODUCT_ID"), "1");
        EXPECT_EQ(Value(request, "AGENT_VERSION"), "\"2024.1.4.0\"");
        EXPECT_EQ(Value(request, "RPC_PORT"), "8123");
        EXPECT_EQ(Value(request, "CAPABILITIES"), std::to_string(agent.m_capabilities.load()));
        EXPECT_EQ(Value(request, "SETUP_STATE"), "\"IMAGE_STATE_COMPLETE\"");
        // Only its presence is checked: "-" is what Value gives for an absent member.
        EXPECT_NE(Value(request, "CALL_GUID"), "-");
    }
    // What the broker answered is kept in the broker's entry.
    RegisteredBroker entry;
    ASSERT_TRUE(agent.m_pRegisteredBrokers->Find(CKSString(stub.Address().c_str()), entry));
    EXPECT_EQ(Narrow(entry.cluster), "cl-7");
    agent.Uninitialize();
}

// Session events carry their session record; the stop and the discovery of the earlier work
// reach the broker too.
TEST_F(AgentEventsTest, SessionEventsStopAndDiscoveryReachTheBroker) {
    kes::test::BrokerStub& stub = StartStub(12, kRegisterReply);
    Brokers(stub.Address());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());

    // Without a DCV id the member must be left out of the request altogether, not sent as an empty
    // string.
    struct Case {
        const char* name;
        const char* dcv;
        std::string dcvSent;
    } cases[] = {{"without a DCV session", "", "-"}, {"with a DCV session", "dcv-4", "\"dcv-4\""}};
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionInfo session;
        session.userName = u"alice";
        session.domain = u"CORP";
        session.sessionType = u"RDP";
        session.dcvSessionId = Utf8ToUtf16(c.dcv).c_str();
        session.sessionId = 3;
        // The record is a local of this loop pass. That is enough, since QueueNotification copies
        // it into the task before ProcessEvent returns.
        ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLock, &session, nullptr));
        ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
        const Json request = stub.Requests().back();
        EXPECT_EQ(request["method"].Str(), "Server.SessionNotification");
        EXPECT_EQ(Value(request, "NOTIFICATION_EVENT"), "\"SESSION_LOCK\"");
        EXPECT_EQ(Value(request, "SESSION_ID"), "3");
        EXPECT_EQ(Value(request, "SESSION_USERNAME"), "\"alice\"");
        EXPECT_EQ(Value(request, "SESSION_DOMAIN"), "\"CORP\"");
        EXPECT_EQ(Value(request, "SESSION_TYPE"), "\"RDP\"");
        EXPECT_EQ(Value(request, "DCV_SESSION_ID"), c.dcvSent);
    }

    agent.DiscoverBroker(nullptr);
    ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
    EXPECT_EQ(stub.Requests().back()["method"].Str(), "Server.Register");
    ASSERT_TRUE(WaitForLine(log, "Sent notification(AGENT_START)"));

    // The synchronous form has delivered when it returns.
    ASSERT_TRUE(agent.SendEventSync(AgentEventAgentStart));
    // No wait here: SendEventSync runs SendNotification on this thread, so the request has been
    // counted by now.
    ASSERT_EQ(stub.Requests().size(), ++sent);
    EXPECT_EQ(Value(stub.Requests().back(), "REASON"), "\"AGENT_START\"");
    // The cluster in this line was learned from the discovery's registration, the only
    // Server.Register before this call.
    EXPECT_TRUE(log.Has("DIG", "Sending notification(AGENT_START) to broker(" + stub.Address() + "), cluster(cl-7) [sync]"));

    host.preShutdown = false;
    agent.NotifyStop(AgentEventAgentStop, nullptr);
    EXPECT_TRUE(agent.IsStopping());
    ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
    const Json stop = stub.Requests().back();
    EXPECT_EQ(stop["method"].Str(), "Server.Unregister");
    EXPECT_EQ(Value(stop, "REASON"), "\"AGENT_STOP\"");
    // The event is set when the task's counts are given back, after SendNotification has returned,
    // so the delivery is over by then.
    EXPECT_EQ(WaitForSingleObject(agent.m_hUnregisterEvent, 30000), WAIT_OBJECT_0);
    // EndUnregistration sets the event first and logs afterwards. The line may therefore still be
    // missing when the wait above returns, and has to be waited for too.
    EXPECT_TRUE(WaitForLine(log, "Signalled unregister event"));
    agent.Uninitialize();
}


// "default" answers each method with this fault; its code and text come back in the agent's lines
// as "error 7, broker busy".
constexpr const char* kAlwaysFaults = R"({"default": {"fault": {"code": 7, "string": "broker busy"}}})";

// The number in "... during 'N' minutes ...".
int Minutes(const std::string& line) {
    // The searched text is 8 characters long, so the number starts at at + 8, and stoi stops at
    // the closing quote: "during '61' minutes" gives 61. Without the text the result is -1, which
    // fails even a lower limit of 0.
    const std::size_t at = line.find("during '");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 8));
}

// Against a broker that always faults, the retried ones at 1000 times real speed (the
// unregistration's five-second socket bound must not run out first): each event's window and
// pause.
TEST_F(AgentEventsTest, FailedDeliveriesAreRetriedWithinTheirEventsWindow) {
    kes::test::BrokerStub& stub = StartStub(13, kAlwaysFaults);
    Brokers(stub.Address());
    struct Case {
        AgentEventType event;
        const char* method;
        std::string attemptLine;  // the command's own line for each failed attempt
        // At 1000 times real speed each real millisecond counts as a second, so small delays weigh
        // heavily. The hour's window lasts about 3.6 real seconds, and its 15 minutes of slack are
        // only 0.9 s; the 4 minutes of the session event are 0.24 s.
        int minMinutes, maxMinutes;  // the last attempt and pause may overshoot the window
        bool retried;
    } cases[] = {
        {AgentEventAgentStart, "Server.Register", "Unable to register with broker(" + stub.Address() + "), error 7, broker busy",
         60, 75, true},
        {AgentEventSessionLogoff, "Server.SessionNotification",
         "Unable to notify Connection Broker of event(SESSION_LOGOFF), error 7, broker busy", 5, 9, true},
        {AgentEventAgentStop, "Server.Unregister",
         "Unable notify Connection Broker(" + stub.Address() + ":443) of agent stop, error 7, broker busy", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Set while no agent thread runs.
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", c.retried ? "1000" : "1");
        kes::test::CapturedLog log;
        TestHost host;
        CKSAgent agent(host);
        ASSERT_TRUE(agent.Initialize());
        // Drops the lines of Initialize, so that the counts of "during '" and ERR lines below
        // belong to this event alone.
        log.Take();
        // One stub serves all the cases and keeps its requests, so each case counts from what was
        // there before it.
        const std::size_t before = stub.Requests().size();
        const std::size_t attemptsBefore = RequestsOf(stub, c.method).size();
        // Must be the scaled clock that the retries use. An hour is then 3,600,000 ms, which at
        // 30,000 ms a pause allows 120 + 1 attempts; unscaled time would allow just one.
        const ULONGLONG began = GetTickCount64();
        ASSERT_TRUE(agent.ProcessEvent(c.event, nullptr, nullptr));
        ASSERT_TRUE(WaitForLine(log, "Unable to communicate with broker(" + stub.Address() + ") during '")) << log.Text();
        const ULONGLONG elapsed = GetTickCount64() - began;
        const std::vector<std::string> final = log.Containing("during '");
        ASSERT_EQ(final.size(), 1u);
        EXPECT_NE(final[0].find("ERR"), std::string::npos);
        EXPECT_NE(final[0].find(", last error 7, broker busy"), std::string::npos) << final[0];
        EXPECT_GE(Minutes(final[0]), c.minMinutes) << final[0];
        EXPECT_LE(Minutes(final[0]), c.maxMinutes) << final[0];

        const std::size_t attempts = RequestsOf(stub, c.method).size() - attemptsBefore;
        // Every request that reached the broker has left exactly one failure line.
        EXPECT_EQ(log.Containing(c.attemptLine).size(), attempts) << log.Text();
        EXPECT_EQ(stub.Requests().size() - before, attempts);  // nothing else was called
        if (c.retried) {
            EXPECT_GE(attempts, 2u);
            // At once, then one attempt per 30 s pause at most.
            EXPECT_LE(attempts, elapsed / BrokerCommand::kRetryPauseMs + 1) << elapsed;
        } else {
            EXPECT_EQ(attempts, 1u);
            // One line for the failed attempt and one for giving up.
            EXPECT_EQ(log.Containing("ERR").size(), 2u) << log.Text();
        }
        EXPECT_TRUE(log.Containing("Sent notification(").empty());
        agent.Uninitialize();
    }
}

// AGENT_STOP ends a registration that waits to try again at its next step, with no more lines.
TEST_F(AgentEventsTest, AStopEndsAWaitingRegistration) {
    // At this scale the 30 s pause before the next attempt takes 3 real seconds, time enough for
    // the stop to arrive while the registration still waits.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    kes::test::BrokerStub& stub = StartStub(14, R"({"methods": {"Server.Register": [{"fault": {"code": 7, "string": "busy"}}]}})");
    Brokers(stub.Address());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_TRUE(agent.ProcessEvent(AgentEventAgentStart, nullptr, nullptr));
    // The stop may come only after the first attempt has failed; earlier, it would not meet a
    // waiting registration.
    ASSERT_TRUE(WaitForLine(log, "Unable to register with broker(")) << log.Text();
    EXPECT_TRUE(log.Containing("during '").empty());  // it waits: the window is an hour
    const ULONGLONG stopped = GetTickCount64();
    ASSERT_TRUE(agent.ProcessEvent(AgentEventAgentStop, nullptr, nullptr));
    // Both deliveries end: the unregistration's, and the registration's at its next step.
    ASSERT_TRUE(WaitForLine(log, "SendNotification: exit", 2)) << log.Text();
    // Both sides are in scaled milliseconds: the 8000 on top of one sleep step are 0.8 s of real
    // time.
    EXPECT_LT(GetTickCount64() - stopped, CKSAgent::kSleepStepMs + 8000u);
    EXPECT_EQ(RequestsOf(stub, "Server.Register").size(), 1u);
    EXPECT_EQ(log.Containing("Unable to register with broker(").size(), 1u);
    EXPECT_TRUE(log.Containing("during '").empty()) << log.Text();
    EXPECT_TRUE(log.Containing("Sent notification(AGENT_START)").empty());
    agent.Uninitialize();
}

// A failed IDLE_TIME whose IDLE_TIME_CANCEL came meanwhile succeeds at its next attempt
// without asking the broker.
TEST_F(AgentEventsTest, AnIdleTimeCancelledMeanwhileIsNotSentAgain) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    // The first IDLE_TIME attempt uses up the fault, and the cancellation gets the success.
    kes::test::BrokerStub& stub = StartStub(15, R"({"methods": {"Server.SessionNotification": [
        {"fault": {"code": 7, "string": "busy"}}, {"result": {"ERROR": 0}}]}})");
    Brokers(stub.Address());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    SessionInfo session;
    session.userName = u"bob";
    session.sessionId = 2;
    ASSERT_TRUE(agent.ProcessEvent(AgentEventIdleTime, &session, nullptr));
    // Makes sure the fault has gone to IDLE_TIME before the cancellation is raised. ProcessEvent
    // sets the idle-cancel event before it queues anything, so the waiting delivery finds it at
    // its next attempt, 30 s or 0.3 real seconds after the first.
    ASSERT_TRUE(WaitForLine(log, "Unable to notify Connection Broker of event(IDLE_TIME)")) << log.Text();
    ASSERT_TRUE(agent.ProcessEvent(AgentEventIdleTimeCancelled, &session, nullptr));
    ASSERT_TRUE(WaitForLine(log, "Sent notification(IDLE_TIME)")) << log.Text();
    ASSERT_TRUE(WaitForLine(log, "Sent notification(IDLE_TIME_CANCEL)")) << log.Text();
    EXPECT_TRUE(log.Has("INF", "Failed IDLE_TIME notification has been skipped because IDLE_TIME_CANCEL occurred"));
    const std::vector<Json> sent = RequestsOf(stub, "Server.SessionNotification");
    // Two requests for three attempts: the second IDLE_TIME attempt counts as sent but never
    // reached the broker.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Value(sent[0], "NOTIFICATION_EVENT"), "\"IDLE_TIME\"");
    EXPECT_EQ(Value(sent[1], "NOTIFICATION_EVENT"), "\"IDLE_TIME_CANCEL\"");
    agent.Uninitialize();
}

// One task and one line per broker; a target that is not registered gets nothing; with no
// broker at all nothing is queued.
TEST_F(AgentEventsTest, AnEventGoesToEveryRegisteredBrokerOrToItsTarget) {
    kes::test::BrokerStub& a = StartStub(21, kRegisterReply);
    kes::test::BrokerStub& b = StartStub(22, kRegisterReply);
    Brokers(a.Address() + "," + b.Address());
    kes::test::CapturedLog log;
    {
        TestHost host;
        CKSAgent agent(host);
        ASSERT_TRUE(agent.Initialize());
        SessionInfo session;
        session.userName = u"carol";
        session.sessionId = 5;
        ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLogon, &session, nullptr));
        ASSERT_TRUE(a.WaitForRequests(1, 30s));
        ASSERT_TRUE(b.WaitForRequests(1, 30s));
        ASSERT_TRUE(WaitForLine(log, "Sent notification(SESSION_LOGON)", 2)) << log.Text();
        for (const kes::test::BrokerStub* stub : {&a, &b}) {
            EXPECT_EQ(log.Containing("Sending notification(SESSION_LOGON) to broker(" + stub->Address() + ")").size(), 1u);
            EXPECT_EQ(Value(stub->Requests()[0], "SESSION_USERNAME"), "\"carol\"");
        }
        // The total rules out a line for some third target, which the count per broker would not
        // show.
        EXPECT_EQ(log.Containing("Sending notification(").size(), 2u);

        // Queueing happens before ProcessEvent returns, so an unknown target shows at once.
        ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLogoff, &session, u"10.9.9.9"));
        EXPECT_EQ(log.Containing("Sending notification(SESSION_LOGOFF)").size(), 0u);
        const CKSString onlyA(Utf8ToUtf16(a.Address()).c_str());
        ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLogoff, &session, onlyA));
        ASSERT_TRUE(WaitForLine(log, "Sent notification(SESSION_LOGOFF)")) << log.Text();
        // The logon plus the targeted logoff here; the other broker has had the logon only.
        EXPECT_EQ(a.Requests().size(), 2u);
        EXPECT_EQ(b.Requests().size(), 1u);
        agent.Uninitialize();
    }
    Brokers("");
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    // The log still holds the first agent's "Sending notification(" lines, which would make the
    // check below fail.
    log.Take();
    EXPECT_TRUE(agent.ProcessEvent(AgentEventAgentStart, nullptr, nullptr));
    EXPECT_TRUE(log.Containing("Sending notification(").empty());
    agent.Uninitialize();
}

// A broker whose name no longer resolves is reached at the address it last had; a discovery
// follows, and the discoveries that follow within 300 s are left out.
TEST_F(AgentEventsTest, ABrokerWhoseNameIsGoneIsReachedAtItsLastAddress) {
    kes::test::BrokerStub& stub = StartStub(
        31, R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12", "CLUSTER_UUID": "cl-9"}}]}})");
    kes::test::DnsServer dns({"local=/test/"});  // no broker record
    ASSERT_TRUE(dns.Started()) << dns.Output();
    const std::string gone = "gone.invalid";
    Brokers(gone);
    // SendNotification starts a discovery after a fall-back only while this is on.
    AgentValue(u"AutoDiscover", DWORD(1));
    // The third field is the address the broker last had, as the check after Initialize confirms.
    // The name itself can't resolve, because .invalid is reserved for that.
    AgentValue(u"RegisteredBrokers", Utf8ToUtf16(gone + ":" + gone + ":" + stub.Address()).c_str());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_EQ(Narrow(agent.m_pRegisteredBrokers->GetResolvedAddress(CKSString(u"gone.invalid"))), stub.Address());
    log.Take();

    SessionInfo session;
    session.userName = u"dave";
    session.sessionId = 4;
    // SendNotification tries the name once, fails, and goes on with the stored address. It takes
    // this path only because the stored address is IPv4 and the broker's own is not. Having ended
    // at another address than the target's, it then calls RediscoverBroker.
    ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLogon, &session, nullptr));
    // The discovery finds no broker, keeps the list and registers with it again: through the
    // address once more, after which no second discovery runs.
    ASSERT_TRUE(WaitForLine(log, "Broker discovery ran ")) << log.Text();
    EXPECT_TRUE(log.Has("INF", "Sent notification(SESSION_LOGON) to broker(" + stub.Address() + ")")) << log.Text();
    EXPECT_TRUE(log.Has("INF", "Sent notification(AGENT_START) to broker(" + stub.Address() + ")")) << log.Text();
    // One failed attempt on the name for each delivery: the logon and the registration that the
    // discovery queued.
    EXPECT_EQ(log.Containing("Unable to communicate with broker(" + gone + "), error").size(), 2u) << log.Text();
    EXPECT_EQ(log.Containing("Unable to find active broker, configure broker address").size(), 1u) << log.Text();
    const std::vector<Json> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].Str(), "Server.SessionNotification");
    EXPECT_EQ(requests[1]["method"].Str(), "Server.Register");

    RegisteredBroker entry;
    ASSERT_TRUE(agent.m_pRegisteredBrokers->Find(CKSString(u"gone.invalid"), entry));
    // Found under the name, not under the address that answered. The cluster can only come from
    // the registration, since it stands in the Server.Register reply.
    EXPECT_EQ(Narrow(entry.cluster), "cl-9");
    EXPECT_EQ(Narrow(entry.resolvedAddress), stub.Address());
    agent.Uninitialize();
}

// The unregister event is set by the last unregistration in flight: once for two that overlap,
// once each for two one after the other.
TEST_F(AgentEventsTest, TheLastUnregistrationInFlightSetsTheUnregisterEvent) {
    // The half second keeps the first unregistration in flight while the second is queued;
    // otherwise the count could fall to 0 in between and the event would be set twice.
    const char* slowUnregister = R"({"methods": {"Server.Unregister": [{"result": {"ERROR": 0}, "delay": 0.5}]}})";
    kes::test::BrokerStub& a = StartStub(41, slowUnregister);
    kes::test::BrokerStub& b = StartStub(42, slowUnregister);
    Brokers(a.Address() + "," + b.Address());
    struct Case {
        const char* name;
        bool overlapping;
    } cases[] = {{"overlapping", true}, {"one after the other", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kes::test::CapturedLog log;
        TestHost host;
        CKSAgent agent(host);
        ASSERT_TRUE(agent.Initialize());
        log.Take();
        if (c.overlapping) {
            agent.NotifyStop(AgentEventAgentStop, nullptr);
            ASSERT_TRUE(WaitForLine(log, "Signalled unregister event")) << log.Text();
            // Of the two, the first to finish brings the count from 2 to 1 and only logs; the
            // second brings it to 0 and sets the event.
            EXPECT_EQ(log.Containing("Dereferenced unregister event, count(1)").size(), 1u) << log.Text();
            // A zero timeout is enough, because the event is set before its line is logged. The
            // wait also resets the event, so the check after the branches would find a second
            // signal.
            EXPECT_EQ(WaitForSingleObject(agent.m_hUnregisterEvent, 0), WAIT_OBJECT_0);
        } else {
            for (const kes::test::BrokerStub* stub : {&a, &b}) {
                // Both rounds write the same line, so the second must wait for one more than is
                // already there.
                const std::size_t before = log.Containing("Signalled unregister event").size();
                agent.NotifyStop(AgentEventAgentStop, CKSString(Utf8ToUtf16(stub->Address()).c_str()));
                ASSERT_TRUE(WaitForLine(log, "Signalled unregister event", before + 1)) << log.Text();
                EXPECT_EQ(WaitForSingleObject(agent.m_hUnregisterEvent, 0), WAIT_OBJECT_0);
            }
            EXPECT_TRUE(log.Containing("Dereferenced unregister event").empty());
        }
        EXPECT_EQ(WaitForSingleObject(agent.m_hUnregisterEvent, 0), WAIT_TIMEOUT);
        EXPECT_EQ(agent.m_nPendingUnregister.load(), 0);
        agent.Uninitialize();
    }
    // One request per broker in each of the two cases.
    EXPECT_EQ(RequestsOf(a, "Server.Unregister").size(), 2u);
    EXPECT_EQ(RequestsOf(b, "Server.Unregister").size(), 2u);
}

// After a pre-shutdown every finished unregistration posts WM_QUIT to the service thread;
// without one, none does.
TEST_F(AgentEventsTest, UnregistrationsAfterAPreShutdownEndTheServiceLoop) {
    kes::test::BrokerStub& a = StartStub(51, "{}");
    kes::test::BrokerStub& b = StartStub(52, R"({"default": {"fault": {"code": 7, "string": "busy"}}})");
    Brokers(a.Address() + "," + b.Address());
    MSG msg{};
    // Peeking creates the message queue if the thread has none yet. PostThreadMessageW fails for a
    // thread without a queue, and the workers' WM_QUIT would be lost.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    for (const bool preShutdown : {true, false}) {
        SCOPED_TRACE(preShutdown ? "pre-shutdown" : "no pre-shutdown");
        kes::test::CapturedLog log;
        TestHost host;
        host.preShutdown = preShutdown;
        host.serviceThread = GetCurrentThreadId();
        CKSAgent agent(host);
        ASSERT_TRUE(agent.Initialize());
        log.Take();
        agent.NotifyStop(AgentEventSystemShutdown, nullptr);
        // The line is written after the last SendNotification has returned, and WM_QUIT is posted
        // inside it, so all posts are in the queue by now and need no further wait.
        ASSERT_TRUE(WaitForLine(log, "Signalled unregister event")) << log.Text();
        int quits = 0;
        // Empties the queue, so that no WM_QUIT of the first case is counted in the second.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.message == WM_QUIT) ++quits;
        // The failed delivery posts it as well.
        EXPECT_EQ(quits, preShutdown ? 2 : 0);
        EXPECT_EQ(Value(RequestsOf(a, "Server.Unregister").back(), "REASON"), "\"SYSTEM_SHUTDOWN\"");
        agent.Uninitialize();
    }
}

}  // namespace
