// The agent's service module run as a service: its status sequence, its controls and its event
// log entries, as another process sees them.
#include "platform/eventlog/EventLog.h"
#include "platform/file/Path.h"
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/service/SessionNotification.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

using namespace win;

namespace {

constexpr auto kBound = std::chrono::seconds(60);
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

class AgentService : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        // No cloud and no broker answer here; the log and the program's folder lie in the root.
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        ASSERT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova\\"));
        test::ServiceDefinition d;
        d.name = u"KestrovaAgent";
        // The agent's waits for the network run a hundred times faster.
        d.imagePath = u"\"" + ToZPath("/usr/bin/env") + u"\" KESTROVA_TIME_SCALE=100 " + Utf8ToUtf16(KES_AGENT_SERVICE_PEER);
        ASSERT_TRUE(test::DefineService(d));
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        m_service = OpenServiceW(m_manager, u"KestrovaAgent", SERVICE_ALL_ACCESS);
        ASSERT_NE(m_service, nullptr);
    }
    void TearDown() override {
        SERVICE_STATUS status{};
        ControlService(m_service, SERVICE_CONTROL_STOP, &status);
        WaitFor(SERVICE_STOPPED);
        CloseServiceHandle(m_service);
        CloseServiceHandle(m_manager);
        TempRoot::TearDown();
    }

    static SERVICE_STATUS WaitFor(DWORD state) {
        SERVICE_STATUS seen{};
        service_detail::WaitForStatus(u"KestrovaAgent", SERVICE_WIN32_OWN_PROCESS, kBound,
                                      [&](const SERVICE_STATUS& status, const auto&) {
                                          seen = status;
                                          return status.dwCurrentState == state;
                                      });
        return seen;
    }
    // Waits (bounded) until the agent's start thread is done: its last step announces the start.
    static bool WaitForAgentStarted() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (AgentLog().find("Process event(AGENT_START)") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static std::string AgentLog() {
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};

TEST_F(AgentService, LifecycleAsTheManagerSeesIt) {
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS status = WaitFor(SERVICE_RUNNING);
    ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwControlsAccepted, 0x185u);
    EXPECT_EQ(status.dwWaitHint, 200u);
    ASSERT_TRUE(WaitForAgentStarted());

    struct Case {
        DWORD control;
        DWORD error;
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},  // outside the accepted controls
        {SERVICE_CONTROL_INTERROGATE, 0},
        {138, ERROR_CALL_NOT_IMPLEMENTED},
        {200, ERROR_CALL_NOT_IMPLEMENTED},
        {131, 0},  // the applet's own codes reach the handler
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(ControlService(m_service, c.control, &status), c.error == 0 ? TRUE : FALSE);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    ASSERT_TRUE(QueryServiceStatus(m_service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &status));
    // The loop may have finished the stop before the answer left.
    EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED)
        << status.dwCurrentState;
    status = WaitFor(SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);

    // Start pending from ServiceMain and twice from the loop, running, then stop pending with a
    // checkpoint that advances on every step of the stop, and stopped.
    const auto history = test::StatusHistory(u"KestrovaAgent");
    const std::vector<std::pair<DWORD, DWORD>> start = {
        {SERVICE_START_PENDING, 0}, {SERVICE_START_PENDING, 1}, {SERVICE_START_PENDING, 2}, {SERVICE_RUNNING, 0}};
    ASSERT_GE(history.size(), start.size() + 9);
    EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>(history.begin(), history.begin() + 4)), start);
    // The interrogation reports running again.
    EXPECT_EQ(history[4], std::make_pair(SERVICE_RUNNING, DWORD(0)));
    for (std::size_t i = 5; i + 1 < history.size(); ++i)
        EXPECT_EQ(history[i], std::make_pair(SERVICE_STOP_PENDING, DWORD(i - 4))) << i;
    EXPECT_EQ(history.back(), std::make_pair(SERVICE_STOPPED, DWORD(0)));

    const std::string log = AgentLog();
    EXPECT_NE(log.find("New service state: RUNNING"), std::string::npos);
    EXPECT_NE(log.find("New service state: STOP_PENDING"), std::string::npos);
    bool started = false;
    for (const auto& entry : test::ReadEventLog()) {
        if (entry.source == u"KestrovaAgent" && entry.eventId == 0x60000007) {
            started = true;
            EXPECT_EQ(entry.strings, std::vector<std::u16string>{u"KestrovaAgent"});
        }
    }
    EXPECT_TRUE(started);
}

// A pre-shutdown keeps the service stopping with its loop running; the shutdown after it only
// ends the loop.
TEST_F(AgentService, PreShutdownThenShutdown) {
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(WaitForAgentStarted());
    const auto order = test::DeliverSystemShutdown(500);
    // Without a broker that takes the stop notification the loop runs on after the pre-shutdown
    // and the shutdown ends it; once a notification ends it first, no shutdown is sent.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), u"KestrovaAgent:15");
    EXPECT_LE(order.size(), 2u);
    EXPECT_EQ(WaitFor(SERVICE_STOPPED).dwWin32ExitCode, 0u);
    const std::string log = AgentLog();
    const std::size_t pre = log.find("Handling SERVICE_CONTROL_PRESHUTDOWN");
    ASSERT_NE(pre, std::string::npos);
    if (order.size() == 2) {
        EXPECT_EQ(order.back(), u"KestrovaAgent:5");
        const std::size_t shutdown = log.find("Handling SERVICE_CONTROL_SHUTDOWN");
        ASSERT_NE(shutdown, std::string::npos);
        EXPECT_LT(pre, shutdown);
    }
    // The brokers were told once, by the pre-shutdown.
    EXPECT_EQ(log.find("Handling SERVICE_CONTROL_STOP"), std::string::npos);
}

// Changes of the session table reach the running agent as session-change controls, each
// processed and forwarded as the event of the same name.
TEST_F(AgentService, SessionChangesReachTheRunningAgent) {
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_RDP)));
    ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(WaitForAgentStarted());

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* handled;  // the shell's line
        const char* summary;  // the session handling's line
    } cases[] = {
        {"logon", [] { ASSERT_TRUE(test::LogOnSession(3, u"nobody", u"")); }, "(SESSION_LOGON)", "Session(3), "},
        {"lock", [] { ASSERT_TRUE(test::LockSession(3)); }, "(SESSION_LOCK)", "Session(3), "},
        {"remote control", [] { test::DeliverSessionChange(WTS_SESSION_REMOTE_CONTROL, 3); },
         "(SESSION_REMOTE_CONTROL)", "Session(0), "},
        {"disconnect by the system", [] { ASSERT_TRUE(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, 3, FALSE)); },
         "(REMOTE_DISCONNECT)", "Session(3), "},
        {"logoff by the system", [] { ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 3, FALSE)); },
         "(SESSION_LOGOFF)", "Session(3), "},
    };
    // The lines of one change, in order, after everything logged before it.
    auto logged = [](std::size_t from, const std::string& handled, const std::string& summary) {
        const std::string text = AgentLog();
        const std::size_t at = text.find("Handling SERVICE_CONTROL_SESSIONCHANGE" + handled, from);
        return at != std::string::npos && text.find(summary + "Console session(", at) != std::string::npos;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = AgentLog().size();
        c.change();
        EXPECT_TRUE(kes::test::WaitUntil([&] { return logged(from, c.handled, c.summary); }, kBound))
            << AgentLog().substr(from);
    }
    EXPECT_TRUE(kes::test::WaitUntil(
        [] { return AgentLog().find("Removed session(3) from cache") != std::string::npos; }, kBound));
    EXPECT_EQ(AgentLog().find("Exception handling session event"), std::string::npos);
}

}  // namespace
