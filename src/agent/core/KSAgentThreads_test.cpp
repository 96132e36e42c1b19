// The agent's background watchers: the address watch, the heartbeat with its identity re-check,
// and the per-user CPU monitors. Each test runs in a platform root of its own, with test
// adapters, a fixed processor load and the time scale where long waits are involved.
#include "agent/core/KSAgent.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/net/IpHelper.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/session/Wts.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Pdh.h"
#include "platform/text/Text.h"
#include "platform/wmi/Wbem.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "platform/file/Path.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;

constexpr const WCHAR* kAgentKey = kes::test::kAgentParametersKey;
constexpr auto kBound = 60s;

using TestHost = kes::test::TestAgentHost;

test::NetAdapter Adapter(const std::string& name, std::vector<std::string> addresses) {
    test::NetAdapter a;
    a.name = name;
    a.description = name;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<BYTE>(name.back())};
    a.addresses = std::move(addresses);
    return a;
}

std::string Narrow(const WCHAR* text) { return Utf16ToUtf8(text ? text : u""); }

class AgentThreadsTest : public kes::test::TempRoot {
public:
    void SetUp() override {
        TempRoot::SetUp();
        test::SetWmiFactRoot(RootPath() + "/facts");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        test::SetAdapters({Adapter("eth0", {"10.0.0.5"})});
        // The process keeps the list it read last; the agent's start reads it afresh as well.
        KSGetNetworkAddresses(true);
        // No broker: events are handed on and go nowhere, so that no delivery outlives the agent
        // (whose end waits at most 10 s of platform time, little at a high time scale).
        AgentValue(u"BrokerAddress", u"");
        AgentValue(u"AutoDiscover", DWORD(0));
    }
    void TearDown() override {
        test::ClearAdapters();
        CoUninitialize();
        test::SetWmiFactRoot("");
        TempRoot::TearDown();
    }

    static void AgentValue(const WCHAR* name, const WCHAR* text) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(name, text));
    }
    static void AgentValue(const WCHAR* name, DWORD number) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, number));
    }
    static CKSString AgentText(const WCHAR* name) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
        WCHAR value[256] = {};
        key.ReadString(name, value, sizeof value);
        return CKSString(value);
    }
    void WmiOverride(const std::string& className, const std::string& text) {
        std::filesystem::create_directories(RootPath() + "/wmi");
        std::ofstream(RootPath() + "/wmi/" + className + ".txt") << text;
    }

    // Runs one of the agent's task entries on a thread of its own while the agent runs, and
    // ends it the way Stop does: the state first, then its event.
    class Task {
    public:
        Task(CKSAgent& agent, DWORD (*entry)(void*), std::atomic<HANDLE>& event) : m_agent(agent), m_event(event) {
            m_agent.m_state = KS_AGENT_RUNNING;
            m_thread = CreateThread(nullptr, 0, entry, &agent, 0, nullptr);
            EXPECT_NE(m_thread, nullptr);
            EXPECT_TRUE(kes::test::WaitUntil([&] { return m_event.load() != nullptr; }, kBound));
        }
        ~Task() { End(); }
        void End() {
            if (!m_thread) return;
            m_agent.m_state = KS_AGENT_STOPPING;
            if (HANDLE event = m_event.load()) SetEvent(event);
            EXPECT_EQ(WaitForSingleObject(m_thread, 60000), WAIT_OBJECT_0);
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeThread(m_thread, &code));
            EXPECT_EQ(code, 1u);
            CloseHandle(m_thread);
            m_thread = nullptr;
            EXPECT_EQ(m_event.load(), nullptr);  // the task closed and cleared its event
            m_agent.m_state = KS_AGENT_STOPPED;
        }

    private:
        CKSAgent& m_agent;
        std::atomic<HANDLE>& m_event;
        HANDLE m_thread = nullptr;
    };

    // The events the agent handed on, by name, in order.
    static std::vector<std::string> Events(const kes::test::CapturedLog& log) {
        std::vector<std::string> events;
        for (const std::string& line : log.Containing("Process event(")) {
            const std::size_t at = line.find("Process event(") + 14;
            events.push_back(line.substr(at, line.find(')', at) - at));
        }
        return events;
    }
    static bool Logged(const kes::test::CapturedLog& log, const std::string& text) {
        return kes::test::WaitUntil([&] { return !log.Containing(text).empty(); }, kBound);
    }
};

constexpr std::uint32_t kAllLevels =
    kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig;

// ---- Address watch ----

TEST_F(AgentThreadsTest, TheAddressWatchReportsANewAddressButNotTheSameOnesInAnotherOrder) {
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    {
        Task watch(agent, &CKSAgent::_AddrChangeThread, agent.m_hAddrChangeEvent);
        // The first line comes once the request is pending.
        ASSERT_TRUE(Logged(log, "AddrChangeThread: IP(s): '10.0.0.5', hostname '"));

        test::SetAdapters({Adapter("eth0", {"10.0.0.5"}), Adapter("eth1", {"10.0.0.6"})});
        ASSERT_TRUE(Logged(log, "AddrChangeThread: new IP(s): '10.0.0.5 10.0.0.6'"));
        EXPECT_TRUE(log.Has("DIG", "Received address change notification"));
        EXPECT_TRUE(log.Has("DIG", "Found 2 addresses, previously had 1 addresses"));
        EXPECT_TRUE(log.Has("DIG", "Address changed, sending notification"));
        EXPECT_EQ(Events(log), std::vector<std::string>{"ADDRESS_CHANGE"});

        // The adapters swap their addresses; the watch re-arms after each notice, so the list is
        // given until one is seen.
        log.Take();
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                test::SetAdapters({Adapter("eth0", {"10.0.0.6"}), Adapter("eth1", {"10.0.0.5"})});
                return !log.Containing("Address did not change").empty();
            },
            kBound));
        // An adapter without an address is no change either: the kept list stays.
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                test::SetAdapters({Adapter("eth0", {})});
                return !log.Containing("No address found, skipping").empty();
            },
            kBound));
        EXPECT_TRUE(Events(log).empty());
        log.Take();
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                test::SetAdapters({Adapter("eth0", {"10.0.0.5"}), Adapter("eth1", {"10.0.0.7"})});
                return !log.Containing("Address changed, sending notification").empty();
            },
            kBound));
        EXPECT_TRUE(log.Has("DIG", "AddrChangeThread: new IP(s): '10.0.0.5 10.0.0.7'"));
        EXPECT_TRUE(log.Containing("Found ").empty());  // the same number of addresses
    }
    // Its request went with it: a new list completes nothing.
    log.Take();
    test::SetAdapters({Adapter("eth0", {"10.0.0.9"})});
    EXPECT_TRUE(log.Containing("Received address change notification").empty());
}

// ---- Heartbeat ----

TEST_F(AgentThreadsTest, TheSkipRuleAllowsTheTimeOutAndFiveSecondsOverTheLow32Bits) {
    constexpr ULONGLONG kHigh = 0x500000000ULL;  // the high bits never count
    struct Case {
        const char* name;
        ULONGLONG last;
        ULONGLONG now;
        DWORD gap;
        bool skipped;
    } cases[] = {
        {"a regular wake-up", kHigh + 1000, kHigh + 61000, 60000, false},
        {"the time-out and five seconds", kHigh + 1000, kHigh + 66000, 65000, false},
        {"one millisecond more", kHigh + 1000, kHigh + 66001, 65001, true},
        {"a resume after a long suspend", kHigh, kHigh + 3600000, 3600000, true},
        {"across the wrap of the low bits", kHigh + 0xFFFFF000ULL, kHigh + 0x100000000ULL + 65000 - 0x1000, 65000, false},
        {"across the wrap, a skip", kHigh + 0xFFFFF000ULL, kHigh + 0x100000000ULL + 70000 - 0x1000, 70000, true},
        {"a clock that went back", kHigh + 200000, kHigh + 100000, 100000, true},
        {"half the 32-bit range", kHigh, kHigh + 0x80000000ULL, 0x80000000u, true},
        {"more than half: measured the other way", kHigh, kHigh + 0xFFFF1000ULL, 0xF000u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD gap = 0;
        EXPECT_EQ(CKSAgent::HeartbeatSkipped(c.now, c.last, 60000, &gap), c.skipped);
        EXPECT_EQ(gap, c.gap);
    }
}

// Ten seconds of suspend during one 60 s wait make a 70 s gap; four seconds stay within the
// allowance. The 4 s case runs at a smaller scale: there the second left of the allowance is
// 50 ms of real scheduling delay, not one. Each case is a test of its own, as the scale is set
// before any thread runs.
class HeartbeatJumpTest : public AgentThreadsTest {
public:
    void Jump(const char* timeScale, ULONGLONG jump, bool skipped) {
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", timeScale);
        AgentValue(u"HeartbeatTimeout", DWORD(60000));
        kes::test::CapturedLog log(kAllLevels);
        TestHost host;
        CKSAgent agent(host);
        Task heartbeat(agent, &CKSAgent::_HeartbeatThread, agent.m_hHeartbeatEvent);
        const ULONGLONG jumped = GetTickCount64();
        test::AdvanceTicks(jump);
        if (skipped) {
            // One wait holds the jump; a busy machine may stretch it by a few platform seconds.
            auto jumpLogged = [&] {
                for (const std::string& line : log.Containing("TRC: Agent skipped a heartbeat, elapsed time ")) {
                    const int seconds = std::atoi(line.substr(line.find("elapsed time ") + 13).c_str());
                    if (seconds >= 70 && seconds <= 90) return true;
                }
                return false;
            };
            ASSERT_TRUE(kes::test::WaitUntil(jumpLogged, kBound)) << log.Text();
            ASSERT_TRUE(kes::test::WaitUntil([&] { return !Events(log).empty(); }, kBound));
            EXPECT_EQ(Events(log)[0], "HEARTBEAT_SKIPPED");
        } else {
            // Two whole periods after the jump, nothing was skipped.
            ASSERT_TRUE(kes::test::WaitUntil([&] { return GetTickCount64() > jumped + jump + 2 * 65000; }, kBound));
            EXPECT_TRUE(log.Containing("skipped a heartbeat").empty());
            EXPECT_TRUE(Events(log).empty());
        }
        // A set event wakes the heartbeat without a measure.
        heartbeat.End();
        EXPECT_TRUE(log.Has("DIG", "Heartbeat event signaled"));
    }
};

TEST_F(HeartbeatJumpTest, TenSecondsOfSuspendAreASkippedHeartbeat) { Jump("1000", 10000, true); }

TEST_F(HeartbeatJumpTest, FourSecondsOfSuspendAreNot) { Jump("20", 4000, false); }

TEST_F(AgentThreadsTest, ASkippedHeartbeatRechecksTheComputerIdentity) {
    constexpr const char* kOld = "4C4C4544-0042-3510-8052-B4C04F563232";
    constexpr const char* kNew = "11111111-2222-3333-4444-555555555555";
    struct Case {
        const char* name;
        std::string fixture;       // the WMI answer
        std::string line;          // what the re-check logs
        bool changed;
    } cases[] = {
        {"unchanged", std::string("UUID=") + kOld + "\n", "TRC: Computer UUID unchanged", false},
        {"changed", std::string("UUID=") + kNew + "\n",
         std::string("TRC: Computer UUID changed from(") + kOld + ") to (" + kNew + ")", true},
        {"unreadable", "!Next=0x80041003\n", "WRN: Unable to retrieve computer UUID, error 0x80041003", false},
    };
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    AgentValue(u"HeartbeatTimeout", DWORD(60000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentValue(u"AgentID", u"0123456789ABCDEF0123456789ABCDEF");
        WmiOverride("Win32_ComputerSystemProduct", c.fixture);
        kes::test::CapturedLog log(kAllLevels);
        log.Take();
        TestHost host;
        host.instanceId = u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        CKSAgent agent(host);
        agent.m_computerUuid = CKSString(kOld);
        {
            Task heartbeat(agent, &CKSAgent::_HeartbeatThread, agent.m_hHeartbeatEvent);
            test::AdvanceTicks(10000);
            ASSERT_TRUE(kes::test::WaitUntil([&] { return !Events(log).empty(); }, kBound));
        }
        EXPECT_FALSE(log.Containing(c.line).empty()) << log.Text();
        for (const std::string& event : Events(log)) EXPECT_EQ(event, "HEARTBEAT_SKIPPED");
        const std::string agentId = Narrow(AgentText(u"AgentID"));
        if (c.changed) {
            EXPECT_EQ(Narrow(agent.m_computerUuid), kNew);
            const std::string instance = Narrow(host.instanceId);
            EXPECT_TRUE(log.Has("TRC", "Changed agent instance UUID from (AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA) to (" +
                                           instance + ")"));
            EXPECT_TRUE(log.Has("TRC", "Changed agent UUID from (0123456789ABCDEF0123456789ABCDEF) to (" + agentId + ")"));
            EXPECT_EQ(instance.size(), 32u);
            EXPECT_NE(instance, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
            EXPECT_EQ(agentId.size(), 32u);
            EXPECT_EQ(agentId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << agentId;
            EXPECT_NE(agentId, "0123456789ABCDEF0123456789ABCDEF");
        } else {
            EXPECT_EQ(Narrow(agent.m_computerUuid), kOld);
            EXPECT_EQ(Narrow(host.instanceId), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
            EXPECT_EQ(agentId, "0123456789ABCDEF0123456789ABCDEF");
            EXPECT_TRUE(log.Containing("Changed agent").empty());
        }
    }
}

// ---- CPU monitors ----

class CpuMonitorTest : public AgentThreadsTest {
public:
    void SetUp() override {
        AgentThreadsTest::SetUp();
        ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"alice", u"CORP", 2, "10.1.2.3")));
        ASSERT_TRUE(test::AddSession(test::MakeSession(4, u"RDP-Tcp#4", WTSActive, u"carol", u"CORP", 2, "10.1.2.4")));
        ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    }
    void TearDown() override {
        CKSTSManager::ClearSessionCache();
        AgentThreadsTest::TearDown();
    }
    static int Monitors(CKSAgent& agent) {
        CKSAutoLock lock(&agent.m_cpuMonitorLock);
        return agent.m_cpuMonitors.GetCount();
    }
};

// A threshold fires once the load stayed at or beyond it for its whole duration, and only once;
// a load on the wrong side of it never fires.
TEST_F(CpuMonitorTest, AThresholdHeldForItsDurationSendsOneNotification) {
    struct Case {
        const char* name;
        double load;
        std::uint16_t lowPercent;
        std::uint16_t highPercent;
        std::vector<std::string> events;
    } cases[] = {
        {"low at exactly its percent", 10, 10, 0, {"CPU_LOW"}},
        {"high at exactly its percent", 90, 0, 90, {"CPU_HIGH"}},
        {"both, the load between them", 50, 10, 90, {}},
        {"low, just above it", 11, 10, 0, {}},
        {"high, just below it", 89, 0, 90, {}},
    };
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::SetProcessorLoad(c.load));
        kes::test::CapturedLog log(kAllLevels);
        log.Take();
        TestHost host;
        CKSAgent agent(host);
        agent.m_state = KS_AGENT_RUNNING;
        const ULONGLONG started = GetTickCount64();
        ASSERT_TRUE(agent.StartCpuMonitor(u"alice", u"CORP", c.lowPercent, 60000, c.highPercent, 60000));
        EXPECT_TRUE(log.Has("DIG", "Enabled CPU monitoring for alice@CORP"));
        EXPECT_EQ(Monitors(agent), 1);
        if (!c.events.empty()) {
            ASSERT_TRUE(Logged(log, "CPU monitoring for alice@CORP done"));
            EXPECT_GE(GetTickCount64() - started, 60000u);
            EXPECT_EQ(Monitors(agent), 0);  // the monitor took itself out of the map
        } else {
            ASSERT_TRUE(kes::test::WaitUntil([&] { return GetTickCount64() > started + 120000; }, kBound));
            EXPECT_EQ(Monitors(agent), 1);
            EXPECT_TRUE(agent.StopCpuMonitor(u"alice", u"CORP"));
            EXPECT_TRUE(log.Has("DIG", "Signal alice@CORP CPU monitor thread to end"));
            // The stop waits for the thread only a (time-scaled) moment; it still ends by itself.
            EXPECT_TRUE(Logged(log, "CPU monitoring for alice@CORP done"));
            EXPECT_EQ(Monitors(agent), 0);
        }
        EXPECT_EQ(Events(log), c.events);
        const std::vector<std::string> sent = log.Containing("Process event(");
        for (const std::string& line : sent) EXPECT_NE(line.find("for session 3"), std::string::npos) << line;
        agent.m_state = KS_AGENT_STOPPED;
    }
}

TEST_F(CpuMonitorTest, AUserWithoutACachedSessionSpendsTheThresholdWithoutANotification) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    ASSERT_TRUE(test::SetProcessorLoad(95));
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    agent.m_state = KS_AGENT_RUNNING;
    ASSERT_TRUE(agent.StartCpuMonitor(u"bob", u"corp", 0, 0, 90, 30000));
    ASSERT_TRUE(Logged(log, "CPU monitoring for bob@corp done"));
    EXPECT_TRUE(log.Has("WRN", "Unable to send high CPU notification, user not found"));
    EXPECT_TRUE(Events(log).empty());
    agent.m_state = KS_AGENT_STOPPED;
}

TEST_F(CpuMonitorTest, StartingAndStoppingReplaceOrEndTheUsersMonitor) {
    // Nothing here waits for a sample; at a scale where the 5000 ms end wait still leaves a slow
    // (sanitized, loaded) machine time to end a monitor.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    ASSERT_TRUE(test::SetProcessorLoad(50));
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    {
        CKSAgent agent(host);
        agent.m_state = KS_AGENT_RUNNING;

        // Stopping a user without a monitor only says so.
        EXPECT_TRUE(agent.StopCpuMonitor(u"bob", u"corp"));
        EXPECT_TRUE(log.Has("DIG", "CPU monitoring for bob@corp not enabled"));

        // Thresholds of 0 only stop a running monitor.
        ASSERT_TRUE(agent.StartCpuMonitor(u"alice", u"CORP", 10, 60000, 0, 0));
        EXPECT_FALSE(agent.StartCpuMonitor(u"alice", u"CORP", 0, 0, 0, 0));
        EXPECT_TRUE(log.Has("DIG", "Signal alice@CORP CPU monitor thread to end"));
        EXPECT_TRUE(log.Has("DIG", "CPU monitoring for alice@CORP done"));
        EXPECT_EQ(Monitors(agent), 0);
        EXPECT_FALSE(agent.StartCpuMonitor(u"alice", u"CORP", 10, 0, 0, 60000));  // no pair is whole

        // A new start replaces the running monitor: the old one ends, the new one goes on.
        log.Take();
        ASSERT_TRUE(agent.StartCpuMonitor(u"alice", u"CORP", 10, 60000, 0, 0));
        ASSERT_TRUE(agent.StartCpuMonitor(u"alice", u"CORP", 0, 0, 90, 60000));
        EXPECT_EQ(log.Containing("CPU monitoring for alice@CORP done").size(), 1u);
        EXPECT_EQ(Monitors(agent), 1);
        ASSERT_TRUE(agent.StartCpuMonitor(u"carol", u"CORP", 10, 60000, 0, 0));
        EXPECT_EQ(Monitors(agent), 2);
        log.Take();
    }
    // The agent's end stops both within its wait.
    EXPECT_TRUE(log.Has("DIG", "Signal alice@CORP CPU monitor thread to end"));
    EXPECT_TRUE(log.Has("DIG", "Signal carol@CORP CPU monitor thread to end"));
    EXPECT_TRUE(log.Has("DIG", "CPU monitoring for alice@CORP done"));
    EXPECT_TRUE(log.Has("DIG", "CPU monitoring for carol@CORP done"));
    EXPECT_TRUE(log.Containing("Terminatintg").empty());
    EXPECT_TRUE(log.Containing("still running").empty());
}

// A counter provider that faults ends the monitor that called it; the other monitor still
// fires, and the agent goes on.
TEST_F(CpuMonitorTest, AFaultInsideOneMonitorEndsOnlyThatMonitor) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    ASSERT_TRUE(test::SetProcessorLoad(50));
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    agent.m_state = KS_AGENT_RUNNING;
    ASSERT_TRUE(agent.StartCpuMonitor(u"alice", u"CORP", 10, 30000, 0, 0));
    ASSERT_TRUE(agent.StartCpuMonitor(u"carol", u"CORP", 10, 30000, 0, 0));
    test::FaultNextCounterValue();
    ASSERT_TRUE(Logged(log, "CKSAgent::CpuMonitorThread exited abnormally! "));
    EXPECT_EQ(log.Containing("exited abnormally").size(), 1u);
    EXPECT_TRUE(log.Has("ERR", "CKSAgent::CpuMonitorThread exited abnormally! SE "));

    ASSERT_TRUE(test::SetProcessorLoad(5));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !Events(log).empty(); }, kBound));
    EXPECT_EQ(Events(log), std::vector<std::string>{"CPU_LOW"});
    EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);
    agent.m_state = KS_AGENT_STOPPED;
}


// ---- What reaches the broker ----

// A broker stub on port 443 of a private loopback address, trusted by the agent; the agent is
// initialised, so that its events go out.
class AgentThreadsBrokerTest : public AgentThreadsTest {
public:
    void SetUp() override {
        AgentThreadsTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "broker stubs on port 443 need root";
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        kes::test::ResetPublicKeyStore();
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE"));
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(31);
        options.port = 443;
        options.scenario = R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "CLUSTER_UUID": "cl-1"}}]}})";
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        AgentValue(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str());
        AgentValue(u"BrokerAddress", Utf8ToUtf16(m_stub.Address()).c_str());
        // Registrations carry their token whether or not an earlier test left tokens switched on.
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    }
    void TearDown() override {
        m_stub.Stop();
        test::SetModuleFileName(u"");
        AgentThreadsTest::TearDown();
    }
    // The agent's end waits a bounded time for its deliveries: they have ended before it.
    static void Delivered(const kes::test::CapturedLog& log, std::size_t count) {
        EXPECT_TRUE(kes::test::WaitUntil([&] { return log.Containing("Sent notification(").size() >= count; }, kBound))
            << log.Text();
    }
    // The one request of the stub, once it came.
    kes::test::Json OnlyRequest() {
        EXPECT_TRUE(m_stub.WaitForRequests(1, kBound));
        const std::vector<kes::test::Json> requests = m_stub.Requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? kes::test::Json() : requests[0];
    }
    static std::string Member(const kes::test::Json& request, const std::string& name) {
        const kes::test::Json& typed = kes::test::RequestMember(request, name);
        return typed.IsNull() ? "-" : typed["value"].Str();
    }

    kes::test::BrokerStub m_stub;
};

TEST_F(AgentThreadsBrokerTest, ASecondAddressRegistersWithTheBrokerAgain) {
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    {
        Task watch(agent, &CKSAgent::_AddrChangeThread, agent.m_hAddrChangeEvent);
        ASSERT_TRUE(Logged(log, "AddrChangeThread: IP(s): '10.0.0.5'"));
        test::SetAdapters({Adapter("eth0", {"10.0.0.5"}), Adapter("eth1", {"10.0.0.6"})});
        const kes::test::Json request = OnlyRequest();
        EXPECT_EQ(request["method"].Str(), "Server.Register");
        EXPECT_EQ(Member(request, "REASON"), "ADDRESS_CHANGE");
        EXPECT_TRUE(log.Has("DIG", "Found 2 addresses, previously had 1 addresses"));
        Delivered(log, 1);
    }
    agent.Uninitialize();
}

// A machine restored with another computer UUID registers after the skipped heartbeat with
// its new identity.
TEST_F(AgentThreadsBrokerTest, ASkippedHeartbeatRegistersWithTheNewIdentity) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    AgentValue(u"HeartbeatTimeout", DWORD(60000));
    AgentValue(u"AgentID", u"0123456789ABCDEF0123456789ABCDEF");
    WmiOverride("Win32_ComputerSystemProduct", "UUID=4C4C4544-0042-3510-8052-B4C04F563232\n");
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_EQ(Narrow(agent.m_computerUuid), "4C4C4544-0042-3510-8052-B4C04F563232");
    WmiOverride("Win32_ComputerSystemProduct", "UUID=11111111-2222-3333-4444-555555555555\n");
    std::string sentInstance;
    {
        Task heartbeat(agent, &CKSAgent::_HeartbeatThread, agent.m_hHeartbeatEvent);
        test::AdvanceTicks(10000);
        ASSERT_TRUE(m_stub.WaitForRequests(1, kBound));
        const kes::test::Json request = m_stub.Requests()[0];
        EXPECT_EQ(request["method"].Str(), "Server.Register");
        EXPECT_EQ(Member(request, "REASON"), "HEARTBEAT_SKIPPED");
        EXPECT_EQ(Member(request, "COMPUTER_UUID"), "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ(Member(request, "AGENT_UUID"), Narrow(AgentText(u"AgentID")));
        EXPECT_NE(Member(request, "AGENT_UUID"), "0123456789ABCDEF0123456789ABCDEF");
        sentInstance = Member(request, "AGENT_INSTANCE_UUID");
        Delivered(log, 1);
    }
    // Read once the heartbeat has ended: it wrote the identifier.
    EXPECT_EQ(sentInstance, Narrow(host.instanceId));
    agent.Uninitialize();
}

TEST_F(AgentThreadsBrokerTest, CpuThresholdsNotifyTheBrokerOfTheUsersSession) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"alice", u"CORP", 2, "10.1.2.3")));
    ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    struct Case {
        double load;
        std::uint16_t low;
        std::uint16_t high;
        const char* event;
    } cases[] = {{10, 10, 0, "CPU_LOW"}, {90, 0, 90, "CPU_HIGH"}};
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    agent.m_state = KS_AGENT_RUNNING;
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        ASSERT_TRUE(test::SetProcessorLoad(c.load));
        ASSERT_TRUE(agent.StartCpuMonitor(u"alice", u"CORP", c.low, 60000, c.high, 60000));
        ASSERT_TRUE(m_stub.WaitForRequests(++sent, kBound));
        ASSERT_TRUE(Logged(log, "CPU monitoring for alice@CORP done"));
        const std::vector<kes::test::Json> requests = m_stub.Requests();
        ASSERT_EQ(requests.size(), sent);  // one notification only
        EXPECT_EQ(requests.back()["method"].Str(), "Server.SessionNotification");
        EXPECT_EQ(Member(requests.back(), "NOTIFICATION_EVENT"), c.event);
        EXPECT_EQ(Member(requests.back(), "SESSION_ID"), "3");
        EXPECT_EQ(Member(requests.back(), "SESSION_USERNAME"), "alice");
        Delivered(log, sent);
    }
    agent.m_state = KS_AGENT_STOPPED;
    CKSTSManager::ClearSessionCache();
    agent.Uninitialize();
}

// Start queues both watchers while it runs; Stop wakes them and they end.
TEST_F(AgentThreadsBrokerTest, StartQueuesTheHeartbeatAndTheAddressWatchAndStopEndsThem) {
    AgentValue(u"HeartbeatTimeout", DWORD(60000));
    AgentValue(u"RpcPort", DWORD(kes::test::FreePort()));
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    ASSERT_TRUE(agent.Start());
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] { return agent.m_hHeartbeatEvent.load() != nullptr && agent.m_hAddrChangeEvent.load() != nullptr; }, kBound));
    ASSERT_TRUE(Logged(log, "AddrChangeThread: IP(s): '10.0.0.5'"));
    agent.Stop();
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] { return agent.m_hHeartbeatEvent.load() == nullptr && agent.m_hAddrChangeEvent.load() == nullptr; }, kBound));
    EXPECT_TRUE(log.Has("DIG", "Heartbeat event signaled"));
    EXPECT_TRUE(log.Containing("Received address change notification").empty());
    agent.Uninitialize();
}

}  // namespace
