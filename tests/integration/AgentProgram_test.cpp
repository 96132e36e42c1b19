// The agent program as an administrator runs it from a prompt and as the service manager runs
// it: exit codes, message boxes, the single instance, and the start and stop of the service.
#include "platform/eventlog/EventLog.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <unistd.h>

using namespace win;

namespace {

// Real time, not scaled: the ceiling for one program run or one wait for a log line, a request or
// a service state.
constexpr auto kBound = std::chrono::seconds(60);
// SetUp, Brokers and the applet test all work on this key, and the program under test takes its
// settings from it.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
// The program's own waits (500 ms between older names, 1 s stop checks) run this much faster.
constexpr const char* kTimeScale = "KESTROVA_TIME_SCALE=50";

// Splits at white space only and knows no quotes, so a command line given to Run cannot hold an
// argument with a space. An empty line gives no words, and the program then runs without
// arguments.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Each test gets its own root with the agent's settings in the registry. The program then runs as
// a separate process, either through Run as from a prompt or as a defined service, and is judged
// from outside: by exit code, box records, log, service status and the controls that peers wrote
// down.
class AgentProgram : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        // No cloud and no broker answer here; the log and the program's folder lie in the root.
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1"));
        // Broker tests replace this address through Brokers, and the applet test compares against
        // it to see that no switch took place.
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        // AgentLog reads its file from this folder, so the two paths must change together.
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        // The applet test puts a library into this same folder to show that it is not loaded from
        // there.
        ASSERT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova\\"));
        ASSERT_TRUE(key.WriteDWORD(u"RpcPort", kes::test::ClosedPort("0.0.0.0")));
        // Its registrations carry their token.
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    }
    // The services have to end before the root goes, because their registry, logs and definitions
    // lie in it. A name defined twice is stopped twice, and the second call finds nothing running.
    void TearDown() override {
        for (const std::u16string& name : m_defined) StopService(name);
        TempRoot::TearDown();
    }

    // Runs the program with the words of `line` and the extra environment entries; its exit
    // code as a process gives it (255 for -1).
    static int Run(const std::string& line, const std::vector<std::string>& env = {}, std::string* output = nullptr) {
        // env takes NAME=VALUE words up to the first word without an equals sign, so the
        // assignments must precede the program. They hold for the child only, and an entry in
        // `env` that names the time scale again would win over kTimeScale, since it comes later.
        std::vector<std::string> argv = {"/usr/bin/env", kTimeScale};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(KES_AGENT_PROGRAM);
        for (const std::string& w : Words(line)) argv.push_back(w);
        return kes::test::RunProgram(argv, output, kBound);
    }

    // The records add up over all runs in a test, so the expected lists hold the boxes of each run
    // in order. A test that wants only the last run's boxes must clear the records first.
    static std::vector<std::u16string> BoxTexts() {
        std::vector<std::u16string> texts;
        for (const auto& box : test::MessageBoxRecords()) texts.push_back(box.text);
        return texts;
    }

    // Gives an empty string while the log does not exist, which lets callers poll before the
    // program has written anything. It returns the whole log, so a search also finds lines of
    // earlier runs in the same test.
    static std::string AgentLog() {
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Defining a name again replaces its earlier definition. The assertion leaves only this
    // function when it fails, not the calling test, and the name is then not remembered for
    // TearDown.
    void Define(const std::u16string& name, const std::u16string& commandLine, DWORD start = SERVICE_DEMAND_START) {
        test::ServiceDefinition d;
        d.name = name;
        d.imagePath = commandLine;
        d.start = start;
        ASSERT_TRUE(test::DefineService(d));
        m_defined.push_back(name);
    }
    // The agent program itself as the service "KestrovaAgent".
    void DefineAgent(DWORD start = SERVICE_DEMAND_START) {
        // The service is not launched through Run, so its command line brings its own time scale,
        // 100 against the 50 of the prompt runs.
        Define(u"KestrovaAgent",
               u"\"" + ToZPath("/usr/bin/env") + u"\" KESTROVA_TIME_SCALE=100 " + Utf8ToUtf16(KES_AGENT_PROGRAM) +
                   u" /service",
               start);
    }
    // The small service program under another name; its controls go to `controls`.
    void DefinePeer(const std::u16string& name, const std::string& controls, const std::string& extra = "") {
        // `extra` is appended as it stands and must begin with a space, as in " --accept=0".
        Define(name, Utf8ToUtf16(std::string(KES_SERVICE_PEER) + " service --log=" + controls + extra));
    }

    // Gives no value both for an unknown service and for a failed query. Tests that use the result
    // unchecked have defined the service beforehand.
    static std::optional<SERVICE_STATUS> Status(const std::u16string& name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        const bool ok = service && QueryServiceStatus(service, &status);
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        if (!ok) return std::nullopt;
        return status;
    }
    // A service that cannot be queried counts as not there yet. A state that comes and goes
    // between two polls is missed, so wait only for states that last.
    static bool WaitForState(const std::u16string& name, DWORD state) {
        return kes::test::WaitUntil(
            [&] {
                const auto s = Status(name);
                return s && s->dwCurrentState == state;
            },
            kBound);
    }
    // True means that the service was seen running, not merely that the manager took the start.
    static bool StartService(const std::u16string& name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_START);
        const bool ok = service && StartServiceW(service, 0, nullptr);
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return ok && WaitForState(name, SERVICE_RUNNING);
    }
    // Waits only if the service accepted the control. For a service that is not running the
    // control fails and the call returns at once, so TearDown can pass every defined name.
    static void StopService(const std::u16string& name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_STOP)) {
            SERVICE_STATUS status{};
            if (ControlService(service, SERVICE_CONTROL_STOP, &status)) WaitForState(name, SERVICE_STOPPED);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    // The small service program ends on control 141 without a stop.
    static void EndPeer(const std::u16string& name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        // Codes from 128 to 255 are left to the service itself, so this one arrives even at a peer
        // that accepts no stop. Tests with such a peer, or with one that never finishes its stop,
        // need it at their end, since StopService could not end the process.
        ControlService(service, 141, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    // The peer writes one line for each control, beginning with its code. A missing file reads as
    // empty, which means that no control arrived.
    static std::string Controls(const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string PeerLog(const char* name) const { return RootPath() + "/" + name + ".controls"; }

    // Names for TearDown, in order of definition and possibly with repeats.
    std::vector<std::u16string> m_defined;
};

// Compared character for character with the box and searched for in the console output, so any
// change of the program's wording has to be made here too.
constexpr const char16_t* kInvalid =
    u"Invalid command line, please use /help or /? to get a list of available commands.";
constexpr const char16_t* kUsage =
    u"/start - Run Kestrova Agent as a service.\n/stop - Stop Kestrova Agent service.\n"
    u"/silent - Do not show any messages.\n\n/help or /? - Display this message box.";

// Without any service of the agent defined.
TEST_F(AgentProgram, CommandLinesGiveTheirExitCodeAndBox) {
    // The table pins how switches are matched: case counts ("/STOP" is invalid), "-" works like
    // "/", and a longer word such as "-stopwatch" still counts as stop. That case also shows that
    // stopping with no service defined is a success.
    const struct {
        const char* line;
        int exitCode;
        const char16_t* box;  // null: none
        bool oldWindows = false;
    } cases[] = {
        {"", 255, kInvalid},
        {"/STOP", 255, kInvalid},
        {"/help", 0, kUsage},
        {"-help /silent", 0, nullptr},
        {"-stopwatch", 0, u"Kestrova Agent is stopped"},
        // "start" comes first in the map: the start through the manager, which has no program
        // for the service.
        {"/stop /start", 1, nullptr},
        {"/service /start", 1, nullptr},
        {"/debug /start", 1, nullptr},
        {"/?", 0, kUsage},
        {"/help", 255, u"This service can only be run on Windows 7.0 or higher.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The box records lie in this folder. Without the removal the count of exactly one box
        // below would fail from the second box on.
        std::filesystem::remove_all(RootPath() + "/ui");
        // Built anew and written for each case, so the old version of one case cannot leak into
        // the next.
        detail::WindowsVersion version;
        // Windows 7 has the internal version 6.1, so 6.0 is the nearest version below the limit
        // and must be refused even for "/help".
        if (c.oldWindows) {
            version.major = 6;
            version.minor = 0;
            version.build = 6002;
        }
        ASSERT_TRUE(test::WriteWindowsVersionSetting(version));
        std::string output;
        EXPECT_EQ(Run(c.line, {}, &output), c.exitCode) << output;
        const auto boxes = test::MessageBoxRecords();
        if (!c.box) {
            EXPECT_TRUE(boxes.empty()) << Utf16ToUtf8(boxes.empty() ? u"" : boxes[0].text);
            continue;
        }
        // Has to be an assertion that stops the test, because the next lines read the first
        // record.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_EQ(boxes[0].caption, u"KestrovaAgent");
        // The version refusal is a plain box, while the other boxes carry the information icon.
        EXPECT_EQ(boxes[0].style, c.oldWindows ? MB_OK : MB_ICONINFORMATION);
        // The same text also goes to the console, after the service's name.
        EXPECT_NE(output.find("KestrovaAgent: " + Utf16ToUtf8(c.box)), std::string::npos);
    }
}

TEST_F(AgentProgram, ServiceSwitchFromAPromptFailsToConnect) {
    EXPECT_EQ(Run("/service"), 1);
    const std::string log = AgentLog();
    // Error 1063 is what Windows gives a process that calls the dispatcher without having been
    // started by the service manager.
    EXPECT_NE(log.find("StartServiceCtrlDispatcher: failed to connect to Service Control Manager, error 1063"),
              std::string::npos)
        << log;
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(AgentProgram, ASecondDebugRunLeavesTheFirstAlone) {
    // Started directly and not through Run, which would wait for its exit.
    kes::test::PeerProcess first({"/usr/bin/env", kTimeScale, KES_AGENT_PROGRAM, "/debug"});
    // Only after this line is the first run surely past its single-instance check. A second run
    // started earlier could win the mutex and turn the roles round.
    ASSERT_TRUE(kes::test::WaitUntil([] { return AgentLog().find("Service started") != std::string::npos; }, kBound))
        << AgentLog();
    EXPECT_EQ(Run("/debug"), 0);
    EXPECT_NE(AgentLog().find("Kestrova Agent is already running, exiting"), std::string::npos);
    EXPECT_EQ(first.WaitForExit(std::chrono::milliseconds(0)), -1);  // still runs
    // Only the first reported its start, and neither went near the service manager.
    int starting = 0;
    for (const auto& entry : test::ReadEventLog())
        if (entry.source == u"KestrovaAgent" && entry.eventId == 0x60000004) ++starting;
    EXPECT_EQ(starting, 1);
    EXPECT_TRUE(test::StatusHistory(u"KestrovaAgent").empty());

    // The mutex lets in LocalSystem and the administrators only.
    if (::geteuid() == 0) {
        kes::test::OpenNamedObjectsToOtherAccounts();
        EXPECT_EQ(kes::test::RunAsAccount(65534, [] {
                      // Exit code 0 means refused for lack of rights, 1 opened, and 2 any other
                      // failure, so a mutex that does not exist is not taken for a refusal.
                      HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"KSHostAgentMutex_BF417A3DCDB54ca0BD9D60B0CBB9368C");
                      return mutex ? 1 : GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
                  }),
                  0);
        // The counter-check: the same name opens for root while the first run lives, so the
        // refusal above came from the account and not from a wrong name.
        HANDLE mine = OpenMutexW(SYNCHRONIZE, FALSE, u"KSHostAgentMutex_BF417A3DCDB54ca0BD9D60B0CBB9368C");
        EXPECT_NE(mine, nullptr);
        if (mine) CloseHandle(mine);
    }
}

TEST_F(AgentProgram, StartAndStopThroughTheServiceManager) {
    DefineAgent();
    EXPECT_EQ(Run("/start"), 0);
    ASSERT_TRUE(WaitForState(u"KestrovaAgent", SERVICE_RUNNING));
    // A second start finds it running.
    EXPECT_EQ(Run("/start"), 0);
    // The stop comes once the agent's start thread is done with its start (its last step
    // announces it), so that the stop is the command's, not one that cuts a start short.
    ASSERT_TRUE(kes::test::WaitUntil(
        [] { return AgentLog().find("Process event(AGENT_START)") != std::string::npos; }, kBound))
        << AgentLog();
    EXPECT_EQ(Run("/stop"), 0);
    const auto stopped = Status(u"KestrovaAgent");
    // Must stop the test when there is no status, since the following lines read through it.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->dwCurrentState, SERVICE_STOPPED);  // the command waited for it
    EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
    EXPECT_EQ(BoxTexts(), (std::vector<std::u16string>{u"Kestrova Agent is started", u"Kestrova Agent is started",
                                                        u"Kestrova Agent is stopped"}));
}

// The program as the service, reporting to broker stubs on port 443.
class AgentProgramWithBroker : public AgentProgram {
protected:
    // A skip in SetUp leaves out the test body but TearDown still runs, then with no services and
    // no stubs. Binding a port below 1024 normally needs root on Linux.
    void SetUp() override {
        AgentProgram::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "broker stubs on port 443 need root";
        // Marks Windows setup as finished, so that the agent does not hold back work until it
        // ends.
        CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE"));
    }
    void TearDown() override {
        // The service goes first, while its brokers still answer its unregistration.
        for (const std::u16string& name : m_defined) StopService(name);
        // Keeps the base TearDown from stopping the same services again. The stubs end next, and
        // the root, which holds their certificate folder, goes last.
        m_defined.clear();
        for (auto& stub : m_stubs) stub->Stop();
        AgentProgram::TearDown();
    }
    // `host` picks the loopback address, so several stubs can listen on port 443 at once. The
    // returned reference stays valid when more stubs start, because the vector holds pointers.
    kes::test::BrokerStub& StartStub(int host) {
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(host);
        options.port = 443;
        options.scenario = R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}}],
                                          "Server.Unregister": [{"result": {"ERROR": 0}}]}})";
        // All stubs share this folder, while the registry has room for one CA file, that of the
        // stub started last. The switch test talks to both its brokers with that single setting.
        options.caDir = RootPath() + "/stub-ca";
        m_stubs.push_back(std::make_unique<kes::test::BrokerStub>());
        std::string error;
        // Not ASSERT, which needs a function returning void.
        EXPECT_TRUE(m_stubs.back()->Start(options, &error)) << error;
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        EXPECT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stubs.back()->CaFile()).c_str()));
        return *m_stubs.back();
    }
    // Replaces the loopback address from SetUp. The tests call it before the service starts, so
    // that its first registration goes to the stub.
    static void Brokers(const std::string& addresses) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", Utf8ToUtf16(addresses).c_str()));
    }
    // Method names in the order of the stub's request list, so comparing the whole list also rules
    // out extra calls.
    static std::vector<std::string> Methods(const kes::test::BrokerStub& stub) {
        std::vector<std::string> methods;
        for (const auto& request : stub.Requests()) methods.push_back(request["method"].Str());
        return methods;
    }

    std::vector<std::unique_ptr<kes::test::BrokerStub>> m_stubs;
};

TEST_F(AgentProgramWithBroker, StartRegistersAndStopUnregisters) {
    kes::test::BrokerStub& stub = StartStub(61);
    Brokers(stub.Address());
    DefineAgent();
    EXPECT_EQ(Run("/start"), 0);
    ASSERT_TRUE(WaitForState(u"KestrovaAgent", SERVICE_RUNNING));
    // The service can read as running before its registration has gone out, so the request needs a
    // wait of its own.
    ASSERT_TRUE(stub.WaitForRequests(1, kBound)) << AgentLog();
    EXPECT_EQ(Methods(stub), std::vector<std::string>{"Server.Register"});

    EXPECT_EQ(Run("/stop"), 0);
    EXPECT_EQ(Status(u"KestrovaAgent")->dwCurrentState, SERVICE_STOPPED);
    // The unregistration went out before the service read stopped.
    EXPECT_EQ(Methods(stub), (std::vector<std::string>{"Server.Register", "Server.Unregister"}));
    EXPECT_EQ(BoxTexts(), (std::vector<std::u16string>{u"Kestrova Agent is started", u"Kestrova Agent is stopped"}));
}

TEST_F(AgentProgramWithBroker, BrokerSwitchMovesTheRunningServiceToTheNewBroker) {
    kes::test::BrokerStub& first = StartStub(62);
    // Both stubs start before the service, since each start rewrites the CA file setting.
    kes::test::BrokerStub& second = StartStub(63);
    Brokers(first.Address());
    DefineAgent();
    ASSERT_TRUE(StartService(u"KestrovaAgent"));
    ASSERT_TRUE(first.WaitForRequests(1, kBound)) << AgentLog();

    const std::string installed = ToLinuxPath(u"C:\\Windows\\System32\\KestrovaAgentConfig.cpl");
    std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
    std::filesystem::copy_file(KES_AGENT_CONFIG_DOUBLE, installed);
    EXPECT_EQ(Run("/broker", {"KES_TEST_BROKER_ADDRESS=" + second.Address()}), 0);
    // The service was not restarted in between, so a request here shows that the running process
    // changed its broker.
    ASSERT_TRUE(second.WaitForRequests(1, kBound)) << AgentLog();
    EXPECT_EQ(Methods(second).front(), "Server.Register");
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(AgentProgram, OlderServiceNames) {
    DefineAgent();
    const std::string windowsAgent = PeerLog("windows"), hostAgent = PeerLog("host");
    DefinePeer(u"KestrovaWindowsAgent", windowsAgent);
    DefinePeer(u"KestrovaHostAgent", hostAgent);

    // Nothing runs: stop skips both older names.
    EXPECT_EQ(Run("/stop"), 0);
    EXPECT_EQ(Controls(windowsAgent) + Controls(hostAgent), "");

    // An older agent runs: start starts nothing and says the agent is started.
    ASSERT_TRUE(StartService(u"KestrovaHostAgent"));
    EXPECT_EQ(Run("/start"), 0);
    // The code Windows keeps for a service that was never started, which proves that the command
    // left the agent's own service alone.
    EXPECT_EQ(Status(u"KestrovaAgent")->dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);

    // Stop ends the older agent and waits for it.
    EXPECT_EQ(Run("/stop"), 0);
    EXPECT_EQ(Status(u"KestrovaHostAgent")->dwCurrentState, SERVICE_STOPPED);
    // 1 is SERVICE_CONTROL_STOP. The exact comparison also shows that the stop was sent only once.
    EXPECT_EQ(Controls(hostAgent), "1 0 0\n");
    EXPECT_EQ(Controls(windowsAgent), "");
    EXPECT_EQ(BoxTexts(), (std::vector<std::u16string>{u"Kestrova Agent is stopped", u"Kestrova Agent is started",
                                                        u"Kestrova Agent is stopped"}));
}

TEST_F(AgentProgram, FailedServiceManagerCallsExitWithOne) {
    // A disabled service refuses its start; a service that takes no stop refuses it.
    DefineAgent(SERVICE_DISABLED);
    EXPECT_EQ(Run("/start"), 1);
    // Error 1058 is ERROR_SERVICE_DISABLED, passed on from the manager's refusal.
    EXPECT_NE(AgentLog().find("Unable to start agent, error 1058"), std::string::npos);

    const std::string controls = PeerLog("agent");
    // Takes the place of the disabled definition under the same name, now with a peer that accepts
    // no controls.
    DefinePeer(u"KestrovaAgent", controls, " --accept=0");
    ASSERT_TRUE(StartService(u"KestrovaAgent"));
    EXPECT_EQ(Run("/stop"), 1);
    EXPECT_EQ(Status(u"KestrovaAgent")->dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(BoxTexts().empty());
    EndPeer(u"KestrovaAgent");
}

// A service that takes the stop but never reports STOPPED: the command gives up after its
// bounded checks and reads as failed.
TEST_F(AgentProgram, StopThatNeverEndsIsGivenUp) {
    DefinePeer(u"KestrovaAgent", PeerLog("agent"), " --stop=stay");
    ASSERT_TRUE(StartService(u"KestrovaAgent"));
    EXPECT_EQ(Run("/stop"), 1);
    // Pending rather than running: the control did arrive, unlike in the refused stop of the test
    // before, and only the wait was given up.
    EXPECT_EQ(Status(u"KestrovaAgent")->dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(BoxTexts().empty());
    EndPeer(u"KestrovaAgent");
}

TEST_F(AgentProgram, BrokerSwitchRunsTheAppletOfTheSystemFolderOnly) {
    // Opens the key afresh on each call, so it sees what another process has written. The size is
    // passed in bytes, 512 for the 256 characters.
    const auto address = [] {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
        WCHAR text[256] = {};
        key.ReadString(u"BrokerAddress", text, sizeof text);
        return std::u16string(text);
    };
    // No applet: nothing shown, exit 0.
    EXPECT_EQ(Run("/broker", {"KES_TEST_BROKER_ADDRESS=10.1.2.3"}), 0);
    EXPECT_EQ(Utf16ToUtf8(address()), "127.0.0.1");

    // An applet beside the program is not the system folder's.
    const std::string beside = ToLinuxPath(u"C:\\Program Files\\Kestrova\\KestrovaAgentConfig.cpl");
    std::filesystem::create_directories(std::filesystem::path(beside).parent_path());
    // This is the working applet, so the address would change if the program's own folder were
    // searched.
    std::filesystem::copy_file(KES_AGENT_CONFIG_DOUBLE, beside);
    EXPECT_EQ(Run("/broker", {"KES_TEST_BROKER_ADDRESS=10.1.2.3"}), 0);
    EXPECT_EQ(Utf16ToUtf8(address()), "127.0.0.1");

    // A library in the system folder without the export.
    const std::string installed = ToLinuxPath(u"C:\\Windows\\System32\\KestrovaAgentConfig.cpl");
    std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
    // This file can be found but lacks the function the program looks up. The run must still end
    // quietly with 0.
    std::filesystem::copy_file(KES_MODULE_PEER, installed);
    EXPECT_EQ(Run("/broker", {"KES_TEST_BROKER_ADDRESS=10.1.2.3"}), 0);
    EXPECT_EQ(Utf16ToUtf8(address()), "127.0.0.1");

    // The library of the previous step lies at this path, and without the overwrite option the
    // copy would fail.
    std::filesystem::copy_file(KES_AGENT_CONFIG_DOUBLE, installed, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(Run("/broker", {"KES_TEST_BROKER_ADDRESS=10.1.2.3"}), 0);
    // The positive case comes last and gives the earlier ones their meaning: the applet and the
    // variable do work, so the unchanged addresses came from where the library lay or what it
    // lacked.
    EXPECT_EQ(Utf16ToUtf8(address()), "10.1.2.3");
    EXPECT_TRUE(BoxTexts().empty());
}

}  // namespace
