// Test fixture: the real agent program defined as the service "KestrovaAgent" in the test's root,
// with its log in C:\logs and no broker or cloud to answer; message boxes wait for answers.
#pragma once
#include "platform/file/Path.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/HeadlessWindows.h"
#include "support/NetPeers.h"
#include "support/WaitUntil.h"

#include <fstream>
#include <iterator>
#include <string>

namespace kes::test {

// SetUp only writes the agent's settings and defines the service; nothing runs until a test calls
// StartAgent. A test can therefore change values under kAgentKey first and have the agent start
// with them. The helpers open and close their own service handles, so no handle is kept between
// calls.
class RunningAgent : public HeadlessWindows {
protected:
    static constexpr const char16_t* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
    // Bounds a single wait, not a whole helper: StartAgent makes two waits in a row, so it may
    // take up to 120 seconds before it gives up.
    static constexpr std::chrono::seconds kBound{60};

    void SetUp() override {
        HeadlessWindows::SetUp();
        CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        ASSERT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova\\"));
        ASSERT_TRUE(key.WriteDWORD(u"RpcPort", ClosedPort("0.0.0.0")));
        win::test::ServiceDefinition d;
        d.name = u"KestrovaAgent";
        // The program started is env, which takes the KESTROVA_TIME_SCALE assignment from its
        // arguments, sets it for the agent only and then runs the agent with /service. The test's
        // own environment stays unchanged.
        d.imagePath = u"\"" + win::ToZPath("/usr/bin/env") + u"\" KESTROVA_TIME_SCALE=50 " +
                      win::Utf8ToUtf16(KES_AGENT_PROGRAM) + u" /service";
        ASSERT_TRUE(win::test::DefineService(d));
    }
    // The agent is stopped before the base fixture is torn down, while the service definition and
    // the log folder it uses are still there.
    void TearDown() override {
        StopAgent();
        HeadlessWindows::TearDown();
    }

    // Empty when the service can't be opened or queried, so callers can tell that apart from a
    // stopped service.
    static std::optional<win::SERVICE_STATUS> Status() {
        win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        win::SC_HANDLE service = win::OpenServiceW(manager, u"KestrovaAgent", win::SERVICE_QUERY_STATUS);
        win::SERVICE_STATUS status{};
        const bool ok = service && win::QueryServiceStatus(service, &status);
        if (service) win::CloseServiceHandle(service);
        win::CloseServiceHandle(manager);
        if (!ok) return std::nullopt;
        return status;
    }
    static bool WaitForState(win::DWORD state) {
        // A failed query counts as "not there yet" and is tried again until the bound runs out.
        return WaitUntil([&] {
            const auto s = Status();
            return s && s->dwCurrentState == state;
        }, kBound);
    }
    // Started, and its control handler ready.
    static bool StartAgent() {
        win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        win::SC_HANDLE service = win::OpenServiceW(manager, u"KestrovaAgent", win::SERVICE_START);
        const bool ok = service && win::StartServiceW(service, 0, nullptr);
        if (service) win::CloseServiceHandle(service);
        win::CloseServiceHandle(manager);
        // The running state alone is not enough: the log line is awaited too, so that a test may
        // send control codes right after this returns true.
        return ok && WaitForState(win::SERVICE_RUNNING) &&
               WaitUntil([] { return AgentLog().find("Service started") != std::string::npos; }, kBound);
    }
    static void StopAgent() {
        win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        if (win::SC_HANDLE service = win::OpenServiceW(manager, u"KestrovaAgent", win::SERVICE_STOP)) {
            win::SERVICE_STATUS status{};
            // Waits only if the stop was accepted. For an agent that was never started or is
            // already stopped ControlService fails, and the call returns at once.
            if (win::ControlService(service, win::SERVICE_CONTROL_STOP, &status)) WaitForState(win::SERVICE_STOPPED);
            win::CloseServiceHandle(service);
        }
        win::CloseServiceHandle(manager);
    }
    // The whole log as raw bytes, read anew on each call; empty while the file does not exist.
    static std::string AgentLog() {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Searches from the start of the log, so text written before the call matches too. To wait for
    // a repeated message, compare Count before and after.
    static bool AgentLogged(const std::string& text) {
        return WaitUntil([&] { return AgentLog().find(text) != std::string::npos; }, kBound);
    }
    static std::wstring::size_type Count(const std::string& text) {
        const std::string log = AgentLog();
        std::size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

}  // namespace kes::test
