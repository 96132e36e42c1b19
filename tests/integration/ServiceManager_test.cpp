// The service manager with a real service program: start, states seen from this process,
// controls, a service that dies, and system shutdown.
#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace win;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

class ServiceManager : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        // Nothing started here outlives the test.
        for (auto& [name, s] : m_services) {
            SERVICE_STATUS status{};
            ControlService(s, SERVICE_CONTROL_STOP, &status);
            WaitFor(name, SERVICE_STOPPED);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(m_manager);
        TempRoot::TearDown();
    }

    std::string LogOf(const std::string& name) { return RootPath() + "/" + name + ".controls"; }

    // Defines a service running the peer with the given options and opens it.
    SC_HANDLE Define(const std::string& name, const std::string& options, const std::u16string& account = u"") {
        test::ServiceDefinition d;
        d.name = Utf8ToUtf16(name);
        d.imagePath = u"\"" + ToZPath(KES_SERVICE_PEER) + u"\" service --log=" + Utf8ToUtf16(LogOf(name)) + u" " +
                      Utf8ToUtf16(options);
        if (!account.empty()) d.objectName = account;
        EXPECT_TRUE(test::DefineService(d));
        SC_HANDLE s = OpenServiceW(m_manager, d.name.c_str(), SERVICE_ALL_ACCESS);
        EXPECT_NE(s, nullptr);
        m_services[name] = s;
        return s;
    }

    // Waits, with a bound, for the state (and checkpoint) that the service's process reports.
    static SERVICE_STATUS WaitFor(const std::string& name, DWORD state, DWORD checkpoint = 0) {
        SERVICE_STATUS seen{};
        service_detail::WaitForStatus(Utf8ToUtf16(name), SERVICE_WIN32_OWN_PROCESS, kBound,
                                      [&](const SERVICE_STATUS& status, const auto&) {
                                          seen = status;
                                          return status.dwCurrentState == state && status.dwCheckPoint == checkpoint;
                                      });
        return seen;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    SC_HANDLE m_manager = nullptr;
    std::map<std::string, SC_HANDLE> m_services;
};

// Start-up checkpoints, the accepted controls, the handler's own answers, and the stop, as another
// process sees them.
TEST_F(ServiceManager, StatesAndControlsOfAServiceProgram) {
    SC_HANDLE s = Define("PeerService", "--steps=3");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    EXPECT_EQ(WaitFor("PeerService", SERVICE_START_PENDING, 1).dwCheckPoint, 1u);
    SERVICE_STATUS status{};
    // While it starts it accepts no stop; its own codes still reach it.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    ASSERT_TRUE(ControlService(s, 140, &status));
    EXPECT_EQ(WaitFor("PeerService", SERVICE_START_PENDING, 2).dwCheckPoint, 2u);
    ASSERT_TRUE(ControlService(s, 140, &status));
    status = WaitFor("PeerService", SERVICE_RUNNING);
    ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwControlsAccepted, 0x185u);

    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    struct Case {
        DWORD control;
        DWORD error;  // 0: the call succeeds
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},  // not in the mask
        {SERVICE_CONTROL_INTERROGATE, 0},                        // every service takes it
        {200, ERROR_CALL_NOT_IMPLEMENTED},                       // the handler's own answer
        {SERVICE_CONTROL_PARAMCHANGE, ERROR_INVALID_PARAMETER},  // no code a client sends
        {256, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        status = SERVICE_STATUS{};
        EXPECT_EQ(ControlService(s, c.control, &status), c.error == 0 ? TRUE : FALSE);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    ASSERT_TRUE(QueryServiceStatus(s, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

    test::DeliverSessionChange(5, 3);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    // The answer is the latest status: the stop pending of the handler, or already the stop
    // that ServiceMain reported meanwhile.
    EXPECT_TRUE((status.dwCurrentState == SERVICE_STOP_PENDING && status.dwCheckPoint == 1) ||
                status.dwCurrentState == SERVICE_STOPPED)
        << status.dwCurrentState << " " << status.dwCheckPoint;
    status = WaitFor("PeerService", SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // Every report of the run, in order.
    EXPECT_EQ(test::StatusHistory(u"PeerService"),
              (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_START_PENDING, 1},
                                                    {SERVICE_START_PENDING, 2},
                                                    {SERVICE_START_PENDING, 3},
                                                    {SERVICE_RUNNING, 0},
                                                    {SERVICE_STOP_PENDING, 1},
                                                    {SERVICE_STOPPED, 0}}));
    // What the handler saw: refused codes never reach it.
    EXPECT_EQ(Read(LogOf("PeerService")), "140 0 0\n140 0 0\n4 0 0\n200 0 0\n14 5 3\n1 0 0\n");
}

TEST_F(ServiceManager, AServiceThatDiesReadsAbortedAndStartsAgain) {
    SC_HANDLE s = Define("PeerService", "");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor("PeerService", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(s, 141, &status));  // the process ends inside its handler
    status = WaitFor("PeerService", SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    ASSERT_TRUE(QueryServiceStatus(s, &status));
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    // A dead service can be started again, as recovery does.
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    EXPECT_EQ(WaitFor("PeerService", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
}

// The test switch: a started service reads as start pending for the time it was given.
TEST_F(ServiceManager, AHeldStartReadsPendingForItsTimeThenRunning) {
    SC_HANDLE s = Define("PeerService", "");
    test::HoldServiceStartPending(u"PeerService", 1500);
    const ULONGLONG started = GetTickCount64();
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(s, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    // The end of the hold is no report of the service: it is read, not waited for.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] { return QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_RUNNING; }, kBound));
    EXPECT_GE(GetTickCount64() - started, 1500u);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    ASSERT_EQ(WaitFor("PeerService", SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    // Switched off, the next start is not held.
    test::HoldServiceStartPending(u"PeerService", std::nullopt);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor("PeerService", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    EXPECT_LT(GetTickCount64() - started, 60000u);
}

// A started service holds none of its starter's standard handles, as a starter piped into a
// reader (`... | tee log`) ends while the service runs: the three are /dev/null.
TEST_F(ServiceManager, AStartedServiceHoldsNoneOfItsStartersStandardHandles) {
    Define("PeerService", "");
    kes::test::PeerProcess starter({KES_SERVICE_PEER, "start", "PeerService"});
    ASSERT_TRUE(starter.Started());
    ASSERT_EQ(starter.WaitForExit(kBound), 0) << starter.Output();
    EXPECT_EQ(starter.Output(), "start: 0\n");
    std::uint32_t pid = 0;
    ASSERT_TRUE(service_detail::WaitForStatus(u"PeerService", SERVICE_WIN32_OWN_PROCESS, kBound,
                                              [&](const SERVICE_STATUS& status, const auto& record) {
                                                  if (record) pid = record->pid;
                                                  return status.dwCurrentState == SERVICE_RUNNING && pid != 0;
                                              }));
    for (int fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE(fd);
        std::error_code ec;
        const auto target =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(target.string(), "/dev/null");
    }
}

// Only a start by the manager connects a dispatcher; the variables alone do not.
TEST_F(ServiceManager, AProgramRunFromAPromptGetsNoDispatcher) {
    Define("PeerService", "");
    const std::vector<std::vector<std::string>> environments = {
        {},
        {"KESTROVA_SERVICE_NAME=PeerService"},
        {"KESTROVA_SERVICE_NAME=PeerService", "KESTROVA_SERVICE_START=0123456789abcdef0123456789abcdef"},
    };
    for (const auto& env : environments) {
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "KESTROVA_SERVICE_NAME", "-u", "KESTROVA_SERVICE_START"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {KES_SERVICE_PEER, "service"});
        std::string output;
        EXPECT_EQ(kes::test::RunProgram(argv, &output), 1);
        EXPECT_EQ(output, "dispatcher: 1063\n") << env.size();
    }
}

// A program that never connects is ended after 30 s of platform time; one that ends first reads
// as a service that died.
TEST_F(ServiceManager, AStartWithoutADispatcherFails) {
    struct Case {
        const char* name;
        std::string imagePath;
        std::string answer;
        DWORD exitCode;
    } cases[] = {
        {"Hanging", "/bin/sleep 1000", "start: 1053\n", ERROR_SERVICE_NEVER_STARTED},
        {"Quitting", "/bin/true", "start: 1067\n", ERROR_PROCESS_ABORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ServiceDefinition d;
        d.name = Utf8ToUtf16(c.name);
        d.imagePath = ToZPath(c.imagePath);
        ASSERT_TRUE(test::DefineService(d));
        std::string output;
        EXPECT_EQ(kes::test::RunProgram({"/usr/bin/env", "KESTROVA_TIME_SCALE=1000", KES_SERVICE_PEER, "start", c.name},
                                        &output),
                  0);
        EXPECT_EQ(output, c.answer);
        SC_HANDLE s = OpenServiceW(m_manager, d.name.c_str(), SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(s, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(status.dwWin32ExitCode, c.exitCode);
        CloseServiceHandle(s);
    }
    // No start is left behind to be taken by a later dispatcher.
    EXPECT_FALSE(std::ifstream(service_detail::StartTokenPath(u"Hanging")).good());
}

// Controls come from root and from the service's own account; the status is everyone's.
TEST_F(ServiceManager, ControlsFromAnotherAccountAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    const passwd* account = ::getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    const unsigned nobodyUid = account->pw_uid;
    account = ::getpwnam("daemon");
    ASSERT_NE(account, nullptr);
    const unsigned daemonUid = account->pw_uid;
    ASSERT_EQ(::chmod(RootPath().c_str(), 0755), 0);
    SC_HANDLE s = Define("PeerService", "", u".\\nobody");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor("PeerService", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    // The answer of an interrogation from the account, or 100 when the status could not be read.
    auto interrogate = [] {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, u"PeerService", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_RUNNING) return 100;
        return ControlService(service, SERVICE_CONTROL_INTERROGATE, &status) ? 0 : static_cast<int>(GetLastError());
    };
    EXPECT_EQ(kes::test::RunAsAccount(daemonUid, interrogate), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(kes::test::RunAsAccount(nobodyUid, interrogate), 0);
    EXPECT_EQ(interrogate(), 0);
}

// Pre-shutdown to those that take it, a bounded wait for them to stop, then shutdown to those
// still running that take it.
TEST_F(ServiceManager, SystemShutdownIsDeliveredInOrder) {
    struct Case {
        const char* name;
        const char* options;
        const char* log;  // the controls it received
    } cases[] = {
        {"A-Stops", "--accept=0x105 --preshutdown=stop", "15 0 0\n"},
        {"B-NoPreshutdown", "--accept=0x5", "5 0 0\n"},
        {"C-Stays", "--accept=0x105 --preshutdown=stay", "15 0 0\n5 0 0\n"},
        {"D-NoShutdown", "--accept=0x1", ""},
    };
    for (const Case& c : cases) {
        SC_HANDLE s = Define(c.name, c.options);
        ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitFor(c.name, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    }
    const auto order = test::DeliverSystemShutdown(300);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"A-Stops:15", u"C-Stays:15", u"B-NoPreshutdown:5", u"C-Stays:5"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(LogOf(c.name)), c.log);
        if (*c.log) {
            EXPECT_EQ(WaitFor(c.name, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
        }
    }
}

// Every change of the session table reaches the services that take session changes, with its
// session, in the order made; the hooks return once the services have answered, the system's
// own logoff and disconnect without waiting for them.
TEST_F(ServiceManager, SessionChangesReachTheServicesThatTakeThem) {
    SC_HANDLE taker = Define("Taker", "");
    SC_HANDLE other = Define("NoSessions", "--accept=0x5");
    for (SC_HANDLE s : {taker, other}) ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor("Taker", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_EQ(WaitFor("NoSessions", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_RDP)));

    struct Case {
        const char* name;
        std::function<bool()> change;
        const char* line;  // what the service's handler saw
    } cases[] = {
        {"logon", [] { return test::LogOnSession(3, u"alice", u"CORP"); }, "14 5 3\n"},
        {"lock", [] { return test::LockSession(3); }, "14 7 3\n"},
        {"unlock", [] { return test::UnlockSession(3); }, "14 8 3\n"},
        {"remote disconnect", [] { return test::DisconnectSession(3); }, "14 4 3\n"},
        {"remote connect", [] { return test::ConnectSession(3, WTS_PROTOCOL_TYPE_RDP, "10.0.0.9"); }, "14 3 3\n"},
        {"console disconnect", [] { return test::DisconnectSession(1); }, "14 2 1\n"},
        {"console connect", [] { return test::ConnectSession(1, WTS_PROTOCOL_TYPE_CONSOLE, ""); }, "14 1 1\n"},
        {"logoff", [] { return test::LogOffSession(3); }, "14 6 3\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.change());
        expected += c.line;
        EXPECT_EQ(Read(LogOf("Taker")), expected);
    }
    // Table set-up alone is no change a service hears of.
    ASSERT_TRUE(test::SetMessageAnswer(3, 1));
    ASSERT_TRUE(test::LogOnSession(3, u"alice", u"CORP"));
    expected += "14 5 3\n";
    EXPECT_EQ(Read(LogOf("Taker")), expected);

    ASSERT_TRUE(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, 3, FALSE));
    ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 3, FALSE));
    expected += "14 4 3\n14 6 3\n";
    EXPECT_TRUE(kes::test::WaitUntil([&] { return Read(LogOf("Taker")) == expected; }, kBound))
        << Read(LogOf("Taker"));
    EXPECT_EQ(Read(LogOf("NoSessions")), "");
}

// Deleting a running service: one that stops on the stop control goes at once; one that keeps
// running is marked for deletion (the definition refuses new work) until its process has ended.
TEST_F(ServiceManager, DeletingARunningServiceWaitsForItsStopOrMarksIt) {
    const char* scale = std::getenv("KESTROVA_TIME_SCALE");
    const std::string previous = scale ? scale : "";
    ::setenv("KESTROVA_TIME_SCALE", "10", 1);  // the 30 s the deletion gives a service, time enough for a slow stop
    SC_HANDLE quick = Define("QuickService", "");
    ASSERT_TRUE(StartServiceW(quick, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor("QuickService", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(quick, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(DeleteService(quick));
    EXPECT_EQ(OpenServiceW(m_manager, u"QuickService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE again = CreateServiceW(m_manager, u"QuickService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\x.exe", nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    EXPECT_NE(again, nullptr) << GetLastError();
    CloseServiceHandle(again);

    SC_HANDLE stays = Define("StayingService", "--stop=stay");
    ASSERT_TRUE(StartServiceW(stays, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitFor("StayingService", SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ControlService(stays, SERVICE_CONTROL_STOP, &status);
    EXPECT_TRUE(DeleteService(stays));
    if (scale)
        ::setenv("KESTROVA_TIME_SCALE", previous.c_str(), 1);
    else
        ::unsetenv("KESTROVA_TIME_SCALE");
    EXPECT_FALSE(DeleteService(stays));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(ChangeServiceConfigW(stays, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(CreateServiceW(m_manager, u"StayingService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\x.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // Its process ends (control 141 ends it without a stop): the definition goes with it.
    ControlService(stays, 141, &status);
    EXPECT_EQ(WaitFor("StayingService", SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(OpenServiceW(m_manager, u"StayingService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
