#include "agent/core/KSTSManager.h"
#include "agent/monitors/AgentMonitors.h"
#include "agent/monitors/MonitorList.h"
#include "agent/monitors/MonitorTestAgent.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "platform/sync/Wait.h"
#include "support/CapturedLog.h"
#include "support/Faults.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits for a condition, at most the bound.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A monitor whose first check can be held at a gate, throw, or fault; it counts its checks and
// notes any that ran while another was still inside.
class ProbeMonitor : public Monitor {
public:
    enum class First { Returns, Waits, Throws, Faults };
    explicit ProbeMonitor(First first = First::Returns, bool installed = true) : m_first(first), m_install(installed) {}

    bool Start() override {
        m_installed = m_install;
        return m_install;
    }
    bool Check() override {
        if (m_inside.exchange(true)) overlapped = true;
        const int n = ++checks;
        if (n == 1) {
            switch (m_first) {
            case First::Returns: break;
            case First::Waits: {
                std::unique_lock<std::mutex> lock(m_lock);
                entered = true;
                m_released.wait_for(lock, 60s, [this] { return m_open; });
                break;
            }
            case First::Throws:
                m_inside = false;
                throw std::runtime_error("probe gave up");
            case First::Faults: {
                m_inside = false;
                kes::test::FaultContext fault;
                kes::test::WriteToNull(fault);
                break;
            }
            }
        }
        m_inside = false;
        return true;
    }

    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_released.notify_all();
    }

    std::atomic<int> checks{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> overlapped{false};

private:
    First m_first;
    bool m_install;
    std::atomic<bool> m_inside{false};
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_open = false;
};

class MonitorFramework : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                       kes::Log::kDig);
        agent = std::make_unique<MonitorTestAgent>();
    }
    void TearDown() override {
        agent.reset();
        log.reset();
        TempRoot::TearDown();
    }

    static std::vector<std::string> Names(const MonitorList& list) {
        std::vector<std::string> names;
        for (const auto& c : list.contexts) names.push_back(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(c->name)));
        return names;
    }
    int Lines(const char* tag, const std::string& text) const {
        int n = 0;
        for (const auto& line : log->Containing(text)) n += line.find(tag) != std::string::npos;
        return n;
    }
    // The thread's exit code once it has ended (within 10 s of real time, whatever the scale).
    static win::DWORD ExitCode(const MonitorContext& context) {
        const auto bound = static_cast<win::DWORD>(10000 * win::rt::TimeScale());
        EXPECT_EQ(win::WaitForSingleObject(context.thread, bound), win::WAIT_OBJECT_0);
        win::DWORD code = 0;
        win::GetExitCodeThread(context.thread, &code);
        return code;
    }
    static long LockWord(MonitorContext& context) { return __atomic_load_n(&context.lock.LockCount, __ATOMIC_ACQUIRE); }

    std::unique_ptr<kes::test::CapturedLog> log;
    std::unique_ptr<MonitorTestAgent> agent;
};

TEST_F(MonitorFramework, TheFixedMonitorsComeInOrderAndNoneRunsWithNothingInstalled) {
    MonitorList list;
    AddAgentMonitors(list);
    AddCCCraftMonitors(list, agent->senders);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"PCoIP", "RGS", "TGX", "DCV", "NX"}));
    list.StartThreads();
    for (const auto& c : list.contexts) {
        EXPECT_FALSE(c->monitor->IsInstalled());
        EXPECT_FALSE(c->started);
        EXPECT_EQ(c->thread, nullptr);
        EXPECT_EQ(c->interval, 5000u);
    }
    // Only the RGS monitor's start line has this form, and it goes no further without its sender.
    EXPECT_EQ(Lines("TRC", "): enter"), 1);
    EXPECT_EQ(Lines("TRC", "StartRGSMonitoring(*): enter"), 1);

    KSSENDERINFO cccraft;
    cccraft.protocol = SENDER_CCCRAFT;
    cccraft.protocolName = u"SCYLD";
    KSSENDERINFO nx;
    nx.protocol = SENDER_NX;
    for (const KSSENDERINFO& s : {cccraft, nx, cccraft}) agent->senders.push_back(s);
    MonitorList two;
    AddAgentMonitors(two);
    AddCCCraftMonitors(two, agent->senders);
    EXPECT_EQ(Names(two), (std::vector<std::string>{"PCoIP", "RGS", "TGX", "DCV", "NX", "CCCraft", "CCCraft"}));
    EXPECT_TRUE(std::next(two.contexts.begin(), 4)->get()->monitor->IsInstalled());
    agent->Stop();  // the NX monitor is installed: Clear may only come after the stop
    two.StartThreads();
}

// The name a monitor marks its session with: one per protocol whatever the version (the broker's
// type text of RGS 8 and later differs), a CCCraft sender's own name, UNKNOWN otherwise.
TEST_F(MonitorFramework, ProtocolNamesOfTheSenderRecords) {
    struct Case {
        SenderProtocol protocol;
        const char16_t* name;
        int major;
        const char* expected;
    };
    for (const Case& c : {Case{SENDER_HPRGS, u"", 9, "HPRGS"}, Case{SENDER_PCOIP, u"", 0, "PCOIP"},
                          Case{SENDER_TIGER_VNC, u"", 0, "TIGER_VNC"}, Case{SENDER_CCCRAFT, u"SCYLD", 1, "SCYLD"},
                          Case{static_cast<SenderProtocol>(8), u"", 0, "UNKNOWN"}}) {
        KSSENDERINFO sender;
        sender.protocol = c.protocol;
        sender.name = c.name;
        sender.version.m_major = c.major;
        EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(sender.GetProtocolName())), c.expected);
    }
}

// The stop event ends the wait of one thread; the other sees the state at its next poll, one
// interval later at the latest. Both log their exit.
TEST_F(MonitorFramework, AStopEndsEveryThreadWithItsExitLine) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");  // set before any thread starts
    MonitorList list;
    auto a = std::make_shared<ProbeMonitor>();
    auto b = std::make_shared<ProbeMonitor>();
    list.Add(u"Alpha", a);
    list.Add(u"Beta", b);
    list.StartThreads();
    ASSERT_TRUE(Eventually([&] { return a->checks >= 1 && b->checks >= 1; }));
    EXPECT_TRUE(list.contexts.front()->StartThread());  // already started: nothing more
    agent->Stop();
    for (const auto& c : list.contexts) EXPECT_EQ(ExitCode(*c), 0u);
    list.Clear();
    EXPECT_TRUE(list.contexts.empty());
    for (const char* name : {"Alpha", "Beta"}) {
        EXPECT_EQ(Lines("TRC", std::string("Monitor(") + name + "): enter"), 1);
        EXPECT_EQ(Lines("TRC", std::string("Monitor(") + name + "): exit"), 1);
    }
    EXPECT_FALSE(a->overlapped || b->overlapped);
}

// A thread that starts once the agent is stopping, or outside any agent, never checks.
TEST_F(MonitorFramework, AThreadStartedAfterTheStopOrWithoutAnAgentNeverChecks) {
    for (const bool withAgent : {true, false}) {
        SCOPED_TRACE(withAgent ? "stopping agent" : "no agent");
        log->Take();
        if (withAgent) agent->runState = MonitorAgent::kStopping;
        else MonitorAgent::SetInstance(nullptr);
        MonitorList list;
        auto probe = std::make_shared<ProbeMonitor>();
        list.Add(u"Late", probe);
        list.StartThreads();
        EXPECT_EQ(ExitCode(*list.contexts.front()), 0u);
        list.Clear();
        EXPECT_EQ(probe->checks, 0);
        EXPECT_EQ(Lines("TRC", "Monitor(Late): enter"), 1);
        EXPECT_EQ(Lines("TRC", "Monitor(Late): exit"), withAgent ? 1 : 0);
    }
    MonitorAgent::SetInstance(agent.get());
}

// A session-change poll during a long check waits for the monitor's lock, then polls once more.
TEST_F(MonitorFramework, PollAllWaitsForTheLockOfACheckInProgress) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    MonitorList list;
    auto slow = std::make_shared<ProbeMonitor>(ProbeMonitor::First::Waits);
    list.Add(u"Slow", slow);
    list.StartThreads();
    ASSERT_TRUE(Eventually([&] { return slow->entered.load(); }));

    std::atomic<bool> polled{false};
    std::thread sessionChange([&] {
        list.PollAll();
        polled = true;
    });
    // The lock word says a thread waits for the lock.
    EXPECT_TRUE(Eventually([&] { return LockWord(*list.contexts.front()) == 2; }));
    EXPECT_FALSE(polled);
    EXPECT_EQ(slow->checks, 1);
    slow->Release();
    sessionChange.join();
    EXPECT_GE(slow->checks, 2);
    EXPECT_FALSE(slow->overlapped);
    agent->Stop();
    list.Clear();
}

// An exception or a fault in a check ends that thread with its ERR line and code 1; the lock it
// held is free again, the monitor is still polled at session changes, and the others go on.
TEST_F(MonitorFramework, AFailedCheckEndsOnlyItsThreadAndGivesBackItsLock) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    struct Case {
        ProbeMonitor::First first;
        const char* line;
    };
    for (const Case& c : {Case{ProbeMonitor::First::Throws, "'Failing' thread exited abnormally! probe gave up"},
                          Case{ProbeMonitor::First::Faults, "'Failing' thread exited abnormally! SE "}}) {
        SCOPED_TRACE(c.line);
        agent->runState = MonitorAgent::kRunning;
        MonitorList list;
        auto failing = std::make_shared<ProbeMonitor>(c.first);
        auto other = std::make_shared<ProbeMonitor>();
        list.Add(u"Failing", failing);
        list.Add(u"Other", other);
        list.StartThreads();
        MonitorContext& context = *list.contexts.front();
        EXPECT_EQ(ExitCode(context), 1u);
        EXPECT_EQ(Lines("ERR", c.line), 1);
        EXPECT_EQ(LockWord(context), 0);
        EXPECT_EQ(Lines("TRC", "Monitor(Failing): exit"), 0);

        list.PollAll();
        EXPECT_EQ(failing->checks, 2);
        EXPECT_TRUE(Eventually([&] { return other->checks >= 3; }));
        agent->Stop();
        list.Clear();
        log->Take();
    }
}

// Clear waits for a thread that is still inside its check, with one warning after 30 s.
TEST_F(MonitorFramework, ClearWaitsForALongCheckWithOneWarning) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    MonitorList list;
    auto slow = std::make_shared<ProbeMonitor>(ProbeMonitor::First::Waits);
    list.Add(u"Slow", slow);
    list.StartThreads();
    ASSERT_TRUE(Eventually([&] { return slow->entered.load(); }));
    agent->Stop();
    std::atomic<bool> cleared{false};
    std::thread stop([&] {
        list.Clear();
        cleared = true;
    });
    const std::string warning = "Monitor(Slow): thread still running after 30000 ms, waiting for it to end";
    EXPECT_TRUE(Eventually([&] { return Lines("WRN", warning) == 1; }));
    EXPECT_FALSE(cleared);
    slow->Release();
    stop.join();
    EXPECT_EQ(Lines("WRN", warning), 1);
    EXPECT_EQ(Lines("TRC", "Monitor(Slow): exit"), 1);
    EXPECT_EQ(slow->checks, 1);
}

}  // namespace
