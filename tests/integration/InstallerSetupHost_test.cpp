// The setup programs' stand-in loads the installer library by path and calls its actions; what
// they write is read back with the registry tool, as an administrator would.
#include "platform/file/Path.h"
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

// Runs the installer library's actions in child processes of the setup host and checks three
// results of each run: the exit code, the printed answers and the registry or service state left
// behind. Query reads values back through the registry tool, so the checks do not rest on the
// library's own reading. StartPeerService puts a real running process behind a service name before
// an action meets that name. Services run apart from the test, so state changes are awaited with a
// time limit, and the order of stop, wait and handle close matters.
constexpr const char* kAgentKey = "HKLM\\System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// Name -> "TYPE value" of every value of the key, as `reg query` lists them.
std::map<std::string, std::string> Query(const std::string& key) {
    // Only lines whose second word starts with REG_ are kept, which skips the key's heading and
    // blank lines. "RpcPort REG_DWORD 0x20fb" becomes values["RpcPort"] = "REG_DWORD 0x20fb". A
    // value name containing a space is dropped too, as its second word is no type. If the tool
    // fails, the failure is recorded and the map is likely empty, so a caller's at() then throws.
    std::string output;
    EXPECT_EQ(kes::test::RunProgram({KES_REG_TOOL, "query", key}, &output), 0) << output;
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, type, value;
        if (words >> name >> type && type.rfind("REG_", 0) == 0) {
            // Reads the rest of the line, not one word, so that data with spaces stays whole.
            std::getline(words >> std::ws, value);
            values[name] = type + " " + value;
        }
    }
    return values;
}

class InstallerSetupHost : public kes::test::TempRoot {};

TEST_F(InstallerSetupHost, ConfigureKestrovaAgentLeavesTheAgentKeyTheActionWrites) {
    std::string output;
    // "--" separates the actions of one host run, and each prints one line. The broker is named
    // twice here: cb2 in the setup file's name and cb1 in /CBADDRESS. The expected cb2 shows that
    // the file name wins.
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "ConfigureKestrovaAgent",
                                     "C:\\dl\\Setup_cb2_1.exe", "/CBADDRESS=\"cb1\" /AGENTPORT=8443 /CONNECTLOGIN=true",
                                     "--", "IsBrokerAddressSpecified", "C:\\dl\\Setup.exe", "", "--",
                                     "GetStringConfig", "agent", "broker_address"},
                                    &output),
              0)
        << output;
    EXPECT_EQ(output,
              "ConfigureKestrovaAgent: done\nIsBrokerAddressSpecified: false\nGetStringConfig: cb2\n");
    const auto values = Query(kAgentKey);
    EXPECT_EQ(values.at("BrokerAddress"), "REG_SZ cb2");
    EXPECT_EQ(values.at("AutoDiscover"), "REG_DWORD 0x0");
    // 8443 is 0x20fb: 0x2000 is 8192 and 0xfb is 251.
    EXPECT_EQ(values.at("RpcPort"), "REG_DWORD 0x20fb");
    EXPECT_EQ(values.count("AgentID"), 1u);

    // A second setup run with a bad port keeps the first one's.
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "ConfigureKestrovaAgent", "C:\\dl\\Setup.exe",
                                     "/AGENTPORT=65537"},
                                    &output),
              0);
    // 65537 is above 65535, the highest port. Cut to 16 bits it would have become 1, so the
    // unchanged 0x20fb shows that the value was refused, while the host still exits with 0.
    EXPECT_EQ(Query(kAgentKey).at("RpcPort"), "REG_DWORD 0x20fb");

    // A missing export or library is reported, not called.
    EXPECT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "NoSuchAction"}, &output), 2);
    // The exit codes tell the two cases apart: 2 when the library loads but lacks the export, 1
    // when the library itself cannot be loaded.
    EXPECT_EQ(kes::test::RunProgram({KES_SETUP_HOST, "/nonexistent/KSINSTALLER.dll", "UnregisterAgent"}, &output), 1);
}

// Starts the service peer as the named service; false when it does not reach RUNNING.
bool StartPeerService(const std::u16string& name, const std::u16string& options = u"") {
    win::test::ServiceDefinition d;
    d.name = name;
    // The path is quoted so that spaces in it do not split it. The options follow "service"
    // directly, so a caller's text must begin with its own space, as " --stop=stay" does.
    d.imagePath = u"\"" + win::ToZPath(KES_SERVICE_PEER) + u"\" service" + options;
    if (!win::test::DefineService(d)) return false;
    win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    win::SC_HANDLE service = win::OpenServiceW(manager, name.c_str(), win::SERVICE_ALL_ACCESS);
    // The result is kept rather than returned at once, so that both handles are closed after a
    // failed start as well.
    const bool started = win::StartServiceW(service, 0, nullptr);
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    // StartServiceW can return while the service is still starting, so success also needs RUNNING
    // to be seen within 20 seconds. After a failed start the wait is skipped.
    return started && win::service_detail::WaitForStatus(
                          name, win::SERVICE_WIN32_OWN_PROCESS, std::chrono::seconds(20),
                          [](const win::SERVICE_STATUS& s, const auto&) { return s.dwCurrentState == win::SERVICE_RUNNING; });
}

// The older agent is set up under its own service name, KestrovaHostAgent, with an event source.
// The single host run registers KestrovaAgent and then unregisters, after which both service keys
// and the older event source must be gone.
TEST_F(InstallerSetupHost, UnregisterAgentStopsAndRemovesAnOlderRunningAgent) {
    ASSERT_TRUE(StartPeerService(u"KestrovaHostAgent"));
    ASSERT_TRUE(CKSRegistry::RegisterEventSource(u"KestrovaHostAgent", u"C:\\A\\KestrovaAgent.exe", 0, 7));
    // Remote Desktop Services runs here: the agent depends on it.
    ASSERT_TRUE(StartPeerService(u"TermService"));
    std::string output;
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "RegisterAgent", "C:\\A\\KestrovaAgent.exe",
                                     "--", "UnregisterAgent"},
                                    &output),
              0)
        << output;
    EXPECT_EQ(output, "RegisterAgent: true\nUnregisterAgent: true\n");
    // Awaited before the keys are checked, because the service manager keeps the definition of a
    // deleted service while its process still runs.
    EXPECT_TRUE(win::service_detail::WaitForStatus(
        u"KestrovaHostAgent", win::SERVICE_WIN32_OWN_PROCESS, std::chrono::seconds(20),
        [](const win::SERVICE_STATUS& s, const auto&) { return s.dwCurrentState == win::SERVICE_STOPPED; }));
    EXPECT_FALSE(CKSRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaHostAgent"));
    EXPECT_FALSE(CKSRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaAgent"));
    EXPECT_FALSE(CKSRegistry::KeyExists(
        win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\Application\\KestrovaHostAgent"));

    // Registers once more without unregistering, so that the definition stays and its dependencies
    // can be read.
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "RegisterAgent", "C:\\A\\KestrovaAgent.exe"},
                                    &output),
              0);
    // The tool prints the separator between the strings of a REG_MULTI_SZ as a backslash and a
    // zero, so the literal holds those two characters and no null.
    EXPECT_EQ(Query("HKLM\\System\\CurrentControlSet\\Services\\KestrovaAgent").at("DependOnService"),
              "REG_MULTI_SZ TermService\\0LanmanWorkstation\\0NetBIOS\\0RPCSS");
    win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    win::SC_HANDLE service = win::OpenServiceW(manager, u"TermService", win::SERVICE_ALL_ACCESS);
    win::SERVICE_STATUS status{};
    // The actions leave TermService running, so the test stops it itself. The call's result is not
    // checked; the wait below shows whether the stop worked.
    win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    EXPECT_TRUE(win::service_detail::WaitForStatus(
        u"TermService", win::SERVICE_WIN32_OWN_PROCESS, std::chrono::seconds(20),
        [](const win::SERVICE_STATUS& s, const auto&) { return s.dwCurrentState == win::SERVICE_STOPPED; }));
}

// A registration over a definition the manager will not change (a running service marked for
// deletion) reports the failure, after the rest of the action ran.
TEST_F(InstallerSetupHost, ARefusedChangeOfTheUpdateServiceFailsItsRegistration) {
    ASSERT_TRUE(StartPeerService(u"KestrovaUpdate", u" --stop=stay"));
    win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    win::SC_HANDLE service = win::OpenServiceW(manager, u"KestrovaUpdate", win::SERVICE_ALL_ACCESS);
    win::SERVICE_STATUS status{};
    win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);  // it stays STOP_PENDING
    const char* scale = std::getenv("KESTROVA_TIME_SCALE");
    // Copied because the setenv below may invalidate the text getenv returned. Afterwards the
    // pointer only tells whether the variable was set at all.
    const std::string previous = scale ? scale : "";
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    EXPECT_TRUE(win::DeleteService(service));  // marked: it does not stop
    // Put back before the host runs below. A variable that was unset is removed again, not left as
    // an empty one.
    if (scale)
        ::setenv("KESTROVA_TIME_SCALE", previous.c_str(), 1);
    else
        ::unsetenv("KESTROVA_TIME_SCALE");
    std::string output;
    // The exit code is 0 although the action fails: it tells that the action was called, and the
    // printed line carries its result.
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "RegisterKestrovaUpdate", "C:\\B\\KestrovaUpdate.exe"},
                                    &output),
              0);
    EXPECT_EQ(output, "RegisterKestrovaUpdate: false\n");
    win::ControlService(service, 141, &status);  // ends the process without a stop
    EXPECT_TRUE(win::service_detail::WaitForStatus(
        u"KestrovaUpdate", win::SERVICE_WIN32_OWN_PROCESS, std::chrono::seconds(20),
        [](const win::SERVICE_STATUS& s, const auto&) { return s.dwCurrentState == win::SERVICE_STOPPED; }));
    // Closed before the second registration: a service marked for deletion goes only when it has
    // stopped and its last handle is closed, so an open handle here could get the registration
    // refused again.
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    // Once it has ended, the registration defines the service anew.
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "RegisterKestrovaUpdate", "C:\\B\\KestrovaUpdate.exe"},
                                    &output),
              0);
    EXPECT_EQ(output, "RegisterKestrovaUpdate: true\n");
    // The registered path is quoted, with /service outside the quotes as the program's argument.
    EXPECT_EQ(Query("HKLM\\System\\CurrentControlSet\\Services\\KestrovaUpdate").at("ImagePath"),
              "REG_EXPAND_SZ \"C:\\B\\KestrovaUpdate.exe\" /service");
}

}  // namespace
