// The newcomer's command, tools/run-agent: the agent in debug mode registers with the test broker
// from the bundled scenario, and an interrupt ends the agent, the stub and the script's watchers.
// Its sign-on run signs the console on through LogonUI; LogonUI on an X server signs on what is
// typed into its tile.
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/session/Wts.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSUserSettingsBlock.h"
#include "support/Json.h"
#include "support/LogonHost.h"
#include "support/ScopedEnv.h"
#include "support/SignOnAgent.h"
#include "support/Xvfb.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kes::test::Json;

constexpr auto kBound = std::chrono::seconds(120);
constexpr const char* kAgentKey = "HKLM\\System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The processes whose environment names the root: everything the command started.
std::vector<pid_t> ProcessesOfRoot(const std::string& root) {
    const std::string wanted = "KESTROVA_ROOT=" + root;
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        const std::string environment = ReadFile("/proc/" + std::string(entry->d_name) + "/environ");
        std::istringstream entries(environment);
        for (std::string item; std::getline(entries, item, '\0');)
            if (item == wanted) {
                found.push_back(pid);
                break;
            }
    }
    ::closedir(proc);
    return found;
}

// A value of the agent key through the registry tool, as the script writes them.
std::string AgentValue(const std::string& root, const std::string& name) {
    std::string output;
    const int status = kes::test::RunProgram(
        {"/usr/bin/env", "KESTROVA_ROOT=" + root, KES_REG_TOOL, "query", kAgentKey, "/v", name}, &output);
    if (status != 0) return "";
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, type, value;
        if (words >> first >> type >> value && first == name) return value;
    }
    return "";
}

std::string Member(const Json& request, const std::string& name) {
    for (const Json& m : request["members"].Items())
        if (m["name"].Str() == name)
            return m["value"].IsString() ? m["value"].Str() : std::to_string(m["value"].Int());
    return "";
}

// The address a stub of the command listens on, as the command prints it ("broker stub: https://A:443/RPC2");
// the tests ask for one placed at random, so that runs side by side (or a developer's) never meet.
std::string StubAddress(const std::string& output, const std::string& which = "broker stub: https://") {
    const std::size_t at = output.find("\n" + which);
    if (at == std::string::npos && output.rfind(which, 0) != 0) return "";
    const std::size_t from = (at == std::string::npos ? 0 : at + 1) + which.size();
    return output.substr(from, output.find(':', from) - from);
}

class RunAgentCommand : public kes::test::TempRoot {};

TEST_F(RunAgentCommand, TheAgentRegistersWithTheTestBrokerAndAnInterruptEndsEverything) {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker's port 443 outside a namespace needs root";
    const std::string root = RootPath() + "/agent-root";
    // A session of its own, so that the interrupt reaches the whole group as Ctrl-C does.
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=20", KES_RUN_AGENT_TOOL,
                                    "--root", root, "--address", "auto", "--build",
                                    KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("broker stub received: Server.Register", kBound)) << command.Output();
    EXPECT_TRUE(command.WaitForOutput("Registered with broker(", kBound)) << command.Output();
    EXPECT_NE(command.Output().find("----- Starting Kestrova Agent version(2024.1.4.0) -----"), std::string::npos);

    std::vector<Json> registers;
    std::istringstream records(ReadFile(root + "/broker-stub/requests.jsonl"));
    for (std::string line; std::getline(records, line);) {
        Json record;
        ASSERT_TRUE(Json::Parse(line, record)) << line;
        if (record["kind"].Str() == "request" && record["method"].Str() == "Server.Register") registers.push_back(record);
    }
    ASSERT_EQ(registers.size(), 1u);
    const Json& request = registers[0];
    EXPECT_EQ(Member(request, "REASON"), "AGENT_START");
    EXPECT_EQ(Member(request, "PRODUCT_ID"), "1");
    EXPECT_EQ(Member(request, "AGENT_VERSION"), "2024.1.4.0");
    const std::string agentId = AgentValue(root, "AgentID");
    EXPECT_EQ(agentId.size(), 32u);
    EXPECT_EQ(Member(request, "AGENT_UUID"), agentId);
    const std::string rpcPort = AgentValue(root, "RpcPort");
    ASSERT_FALSE(rpcPort.empty());
    EXPECT_EQ(Member(request, "RPC_PORT"), std::to_string(std::stoul(rpcPort, nullptr, 16)));
    EXPECT_FALSE(Member(request, "CALL_GUID").empty());
    // The registration carries a token the broker accepts: the run wrote the broker's secrets.
    // On a failure the stub's reason and the agent's log say which side's secrets differed.
    EXPECT_TRUE(request["token"]["valid"].Bool())
        << kes::test::CanonicalJson(request["token"]) << "\n" << ReadFile(root + "/drive_c/logs/KestrovaAgent.log");

    // The documented call from a second shell: "Agent.Version" over TLS, as the broker calls it.
    std::string answer;
    EXPECT_EQ(kes::test::RunProgram({KES_CALL_AGENT_TOOL, "--root", root, "--build", KES_BUILD_DIR, "Agent.Version"},
                                    &answer, kBound),
              0);
    EXPECT_NE(answer.find("\"status\": 200, \"result\": {\"AGENT_VERSION\": \"2024.1.4.0\", \"PRODUCT_ID\": 1, "
                          "\"ERROR\": 0}"),
              std::string::npos)
        << answer << "\n" << ReadFile(root + "/drive_c/logs/KestrovaAgent.log");

    // The agent, the stub and the watchers run in the command's root until the interrupt.
    EXPECT_GE(ProcessesOfRoot(root).size(), 3u);
    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(60)), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(5)))
        << ProcessesOfRoot(root).size() << " processes of the root left";
}

// The command with --install: the installer library writes the agent key and defines the
// service, the agent started from that definition registers with the stub on the installer's
// port, and the interrupt removes the service through the installer.
TEST_F(RunAgentCommand, TheInstalledServiceRegistersAndTheInterruptRemovesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker's port 443 outside a namespace needs root";
    const std::string root = RootPath() + "/agent-root";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=20", KES_RUN_AGENT_TOOL,
                                    "--install", "--root", root, "--address", "auto", "--build", KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("broker stub received: Server.Register", kBound)) << command.Output();
    const std::string output = command.Output();
    EXPECT_NE(output.find("installer: RegisterAgent: true"), std::string::npos) << output;
    EXPECT_NE(output.find("ImagePath    REG_EXPAND_SZ    \"Z:"), std::string::npos) << output;
    EXPECT_NE(output.find("KestrovaAgent.exe\" /service"), std::string::npos) << output;
    EXPECT_NE(output.find("START_TYPE         : 2   AUTO_START"), std::string::npos) << output;
    EXPECT_NE(output.find("DESCRIPTION        : Executes Kestrova Connection Broker requests."), std::string::npos);
    // The service manager's view is printed once the start returned, which can come after the
    // registration on a loaded machine.
    EXPECT_TRUE(command.WaitForOutput("STATE              : 4  RUNNING", kBound)) << command.Output();

    std::vector<Json> registers;
    std::istringstream records(ReadFile(root + "/broker-stub/requests.jsonl"));
    for (std::string line; std::getline(records, line);) {
        Json record;
        ASSERT_TRUE(Json::Parse(line, record)) << line;
        if (record["kind"].Str() == "request" && record["method"].Str() == "Server.Register") registers.push_back(record);
    }
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(Member(registers[0], "REASON"), "AGENT_START");
    // The port the installer was given, as the installer wrote it.
    const std::string address = StubAddress(output);
    ASSERT_EQ(address.rfind("127.0.", 0), 0u) << output;
    const std::string marker = "ConfigureKestrovaAgent \"/CBADDRESS=" + address + " /AGENTPORT=";
    const std::size_t at = output.find(marker);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string port = output.substr(at + marker.size(), output.find('"', at + marker.size()) - at - marker.size());
    EXPECT_EQ(Member(registers[0], "RPC_PORT"), port);
    EXPECT_EQ(std::to_string(std::stoul(AgentValue(root, "RpcPort"), nullptr, 16)), port);
    EXPECT_EQ(AgentValue(root, "BrokerAddress"), address);

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(90)), 130) << command.Output();
    EXPECT_NE(command.Output().find("installer: UnregisterAgent: true"), std::string::npos) << command.Output();
    EXPECT_NE(command.Output().find("service definition gone"), std::string::npos) << command.Output();
    // The service ended before the stub: its stop notification reached the broker.
    const std::string log = ReadFile(root + "/drive_c/logs/KestrovaAgent.log");
    EXPECT_EQ(log.find("Unable notify Connection Broker"), std::string::npos) << log;
    EXPECT_NE(ReadFile(root + "/broker-stub/requests.jsonl").find("AGENT_STOP"), std::string::npos) << log;
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(5)))
        << ProcessesOfRoot(root).size() << " processes of the root left";
}

// The command with --session: nobody signs on in session 2, the agent starts the session program
// there as that account, the program reports its idle time through the agent, the broker's lock
// reaches it, and the sign-out ends it.
TEST_F(RunAgentCommand, ASessionsProgramReportsItsIdleTimeThroughTheAgentAndEndsAtTheSignOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another account: needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The command opens folders inside its root only; the test's folder above it is the test's to open.
    std::filesystem::permissions(RootPath(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string root = RootPath() + "/agent-root";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=5", KES_RUN_AGENT_TOOL,
                                    "--session", "nobody", "--root", root, "--address", "auto", "--build",
                                    KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("Running as 'nobody@", kBound)) << command.Output();
    ASSERT_TRUE(command.WaitForOutput("session: KestrovaDesktop ended at the sign-out", kBound)) << command.Output();
    ASSERT_TRUE(command.WaitForOutput("after the sign-out: ", kBound)) << command.Output();
    ASSERT_TRUE(command.WaitForOutput("session: steps done", kBound)) << command.Output();
    const std::string output = command.Output();

    // The stub's records: one idle-time notification, for nobody in session 2, after the
    // configured idle time had passed since the sign-on.
    std::vector<Json> idle;
    std::istringstream records(ReadFile(root + "/broker-stub/requests.jsonl"));
    for (std::string line; std::getline(records, line);) {
        Json record;
        ASSERT_TRUE(Json::Parse(line, record)) << line;
        if (record["kind"].Str() == "request" && record["method"].Str() == "Server.SessionNotification" &&
            Member(record, "NOTIFICATION_EVENT") == "IDLE_TIME")
            idle.push_back(record);
    }
    ASSERT_EQ(idle.size(), 1u) << output;
    EXPECT_EQ(Member(idle[0], "SESSION_USERNAME"), "nobody");
    EXPECT_EQ(Member(idle[0], "SESSION_ID"), "2");
    EXPECT_NE(output.find("broker stub received: Server.SessionNotification NOTIFICATION_EVENT=IDLE_TIME SESSION_USERNAME=nobody"),
              std::string::npos)
        << output;
    // The program as nobody, its registration and printer in the agent's log.
    EXPECT_NE(output.find("Registered with agent"), std::string::npos) << output;
    EXPECT_NE(output.find("session: printers connected for nobody: \\\\KES-PRINT\\Demo"), std::string::npos) << output;
    EXPECT_NE(output.find("session: TS.Desktop.Lock: {\"status\": 200, \"result\": {\"ERROR\": 0}}"), std::string::npos)
        << output;
    EXPECT_NE(output.find("session: printers connected for nobody after the sign-out: \n"), std::string::npos) << output;
    EXPECT_TRUE(ReadFile(root + "/sysinfo/printer-connections-" + std::to_string(nobody->pw_uid)).find("KES-PRINT") ==
                std::string::npos);
    // The program registered pinning the public certificate the agent wrote; the listener's key
    // stayed readable by the agent's account alone.
    const std::string tpc = root + "/drive_c/Program Files/Kestrova/tpc";
    struct stat key{}, published{};
    ASSERT_EQ(::stat((tpc + "/agent.pem").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0077, 0u) << std::oct << key.st_mode;
    ASSERT_EQ(::stat((tpc + "/agent.crt").c_str(), &published), 0);
    EXPECT_EQ(published.st_mode & 07777, 0644u) << std::oct << published.st_mode;
    EXPECT_EQ(ReadFile(tpc + "/agent.crt").find("PRIVATE KEY"), std::string::npos);

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(90)), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(5)))
        << ProcessesOfRoot(root).size() << " processes of the root left";
}

// An interrupt while the user is signed on in session 2: the command signs the session out, the
// program ends, then the service goes; nothing of the root runs on.
TEST_F(RunAgentCommand, AnInterruptWhileTheSessionIsSignedOnEndsTheProgramBeforeTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another account: needs root";
    std::filesystem::permissions(RootPath(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string root = RootPath() + "/agent-root";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=5", KES_RUN_AGENT_TOOL,
                                    "--session", "nobody", "--root", root, "--address", "auto", "--build",
                                    KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    // The program runs as nobody in session 2, its window made (it says so once it is).
    ASSERT_TRUE(command.WaitForOutput("Running as 'nobody@", kBound)) << command.Output();
    ASSERT_EQ(::kill(-command.Pid(), SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(90)), 130) << command.Output();
    const std::string output = command.Output();
    const std::size_t signedOut = output.find("session: signing nobody out of session 2: ");
    const std::size_t removed = output.find("installer: UnregisterAgent: true");
    ASSERT_NE(signedOut, std::string::npos) << output;
    ASSERT_NE(removed, std::string::npos) << output;
    EXPECT_LT(signedOut, removed) << output;
    EXPECT_EQ(output.find("KestrovaDesktop still runs"), std::string::npos) << output;
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(5)))
        << ProcessesOfRoot(root).size();
}

// The session program runs as the user inside the root: a folder above it that the user cannot
// pass is refused, and left as it was.
TEST_F(RunAgentCommand, ARootAboveWhichTheUserCannotPassIsRefusedAndLeftAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another account: needs root";
    const std::string closed = RootPath() + "/closed";
    std::filesystem::create_directories(closed + "/inner");
    std::filesystem::permissions(RootPath(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
    std::string output;
    EXPECT_EQ(kes::test::RunProgram({KES_RUN_AGENT_TOOL, "--session", "nobody", "--root", closed + "/inner/agent-root",
                                     "--address", "auto", "--build", KES_BUILD_DIR},
                                    &output, kBound),
              1);
    EXPECT_NE(output.find("run-agent: nobody cannot pass " + closed + ", above the root"), std::string::npos) << output;
    EXPECT_EQ(std::filesystem::status(closed).permissions(), std::filesystem::perms::owner_all);
    EXPECT_FALSE(std::filesystem::exists(closed + "/inner/agent-root"));
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(s);
    return connected;
}

// The command with --applet: the service, the applet's sheets on a private X server driven with
// xdotool, and the broker prompt naming a second stub.
TEST_F(RunAgentCommand, TheAppletsSheetsChangeTheRunningServicesSettings) {
    if (::geteuid() != 0) GTEST_SKIP() << "the brokers' port 443 needs root";
    if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "xdotool and Xvfb are not installed";
    const std::string root = RootPath() + "/agent-root";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "-u", "DISPLAY", "KESTROVA_TIME_SCALE=5",
                                    KES_RUN_AGENT_TOOL, "--applet", "--root", root, "--address", "auto",
                                    "--build", KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    // The steps end either way: done, or stopped (by a box nobody could answer, a window that
    // never came), which fails at once with the command's reason instead of at the bound.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (command.Output().find("applet: steps done") == std::string::npos &&
           command.Output().find("the applet's steps stopped") == std::string::npos &&
           command.WaitForExit(std::chrono::milliseconds(0)) < 0 && std::chrono::steady_clock::now() < until)
        command.WaitForOutput("applet: steps done", std::chrono::seconds(1));
    ASSERT_NE(command.Output().find("applet: steps done"), std::string::npos) << command.Output();
    const std::string output = command.Output();
    EXPECT_EQ(output.find("run-agent:"), std::string::npos) << output;

    // The port: written, told, and served over TLS there and no longer on the old one.
    const std::size_t change = output.find("applet: Options page, RPC port ");
    ASSERT_NE(change, std::string::npos) << output;
    int oldPort = 0, newPort = 0;
    ASSERT_EQ(std::sscanf(output.c_str() + change, "applet: Options page, RPC port %d -> %d", &oldPort, &newPort), 2);
    EXPECT_EQ(std::stoul(AgentValue(root, "RpcPort"), nullptr, 16), static_cast<unsigned long>(newPort));
    EXPECT_NE(output.find("Handling SERVICE_CONTROL_CHANGE_LISTENPORTS"), std::string::npos) << output;
    EXPECT_NE(output.find("RPC port changed from " + std::to_string(oldPort) + " to " + std::to_string(newPort)),
              std::string::npos)
        << output;
    std::string answer;
    EXPECT_EQ(kes::test::RunProgram({KES_CALL_AGENT_TOOL, "--root", root, "--build", KES_BUILD_DIR, "Agent.Version"},
                                    &answer, kBound),
              0);
    EXPECT_NE(answer.find("\"status\": 200"), std::string::npos) << answer;
    EXPECT_FALSE(Listening(oldPort));

    // The Events dialog: only errors, told at once.
    EXPECT_EQ(AgentValue(root, "TraceLevel"), "0x2003");
    EXPECT_NE(output.find("Handling SERVICE_CONTROL_CHANGETRACELEVEL"), std::string::npos) << output;

    // The broker prompt: the second stub's address, where the agent registered anew.
    const std::string second = StubAddress(output, "second broker stub: https://");
    ASSERT_EQ(second.rfind("127.0.", 0), 0u) << output;
    EXPECT_NE(second, StubAddress(output));
    EXPECT_EQ(AgentValue(root, "BrokerAddress"), second);
    EXPECT_NE(output.find("second broker stub received: Server.Register"), std::string::npos) << output;
    for (const char* picture : {"sheet-status", "sheet-options", "sheet-log-settings", "sheet-log-events",
                                "broker-prompt"})
        EXPECT_GT(ReadFile(root + "/" + picture + ".png").size(), 1000u) << picture;

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(60)), 130) << command.Output();
    EXPECT_NE(command.Output().find("stopping the service"), std::string::npos);
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(5)))
        << ProcessesOfRoot(root).size() << " processes of the root left";
}

// Every file under the folder that holds the text: logs, records, registry and account databases.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        const std::string content = ReadFile(it->path().string());
        // Texts of the stand-ins are stored as UTF-8 or UTF-16.
        std::string wide;
        for (char c : text) wide += std::string{c, '\0'};
        if (content.find(text) != std::string::npos || content.find(wide) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

// The console session of a root, as its session table holds it.
win::detail::SessionRecord ConsoleOf(const std::string& root) {
    kes::test::ScopedEnv in("KESTROVA_ROOT", root.c_str());
    win::detail::SessionTable table = win::test::Sessions();
    const win::detail::SessionRecord* console = table.Find(table.console);
    return console ? *console : win::detail::SessionRecord{};
}

// The command with --sign-on: LogonUI shows the provider's tile, the broker's "Server.Config.Set"
// makes a local account and its "TS.Desktop.Login" signs the console on as that account.
TEST_F(RunAgentCommand, TheBrokersLoginSignsTheConsoleOnThroughLogonUI) {
    if (::geteuid() != 0) GTEST_SKIP() << "LogonUI runs as LocalSystem and the broker's port 443 needs root";
    if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "xdotool and Xvfb are not installed";
    const std::string root = RootPath() + "/agent-root";
    const std::string password = "Kes-Sign-On-7f3a91";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "-u", "DISPLAY", "KESTROVA_TIME_SCALE=5",
                                    "KES_SIGN_ON_PASSWORD=" + password, KES_RUN_AGENT_TOOL, "--sign-on", "--root", root,
                                    "--address", "auto", "--build", KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("sign-on: steps done", kBound)) << command.Output();
    const std::string output = command.Output();
    EXPECT_EQ(output.find("run-agent:"), std::string::npos) << output;

    // The broker's answers, and the command's road through the agent, the provider and LogonUI.
    EXPECT_NE(output.find("Server.Config.Set, the local account kestrova.demo with a password made at random: "
                          "{\"status\": 200, \"result\": {\"ERROR\": 0}}"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("sign-on: TS.Desktop.Login: {\"status\": 200, \"result\": {\"ERROR\": 0}}"), std::string::npos)
        << output;
    EXPECT_NE(output.find("LogonUI: tile shown: provider {FBB84E18-4558-4834-9B97-3673E307BD90} tile 0"),
              std::string::npos)
        << output;
    // The provider's log as it grows, which the script follows a moment behind.
    EXPECT_TRUE(command.WaitForOutput("TRC: Received command LOGIN from KSA", kBound)) << command.Output();
    EXPECT_NE(command.Output().find("KSLogon.log: "), std::string::npos);
    EXPECT_NE(output.find("LogonUI: auto logon: provider {FBB84E18-4558-4834-9B97-3673E307BD90} tile 0"),
              std::string::npos)
        << output;
    std::u16string computer;
    {
        kes::test::ScopedEnv in("KESTROVA_ROOT", root.c_str());
        computer = win::detail::NetBiosName();
    }
    const std::string who = win::Utf16ToUtf8(computer) + "\\kestrova.demo";
    EXPECT_NE(output.find("LogonUI: signed on: " + who), std::string::npos) << output;
    const win::detail::SessionRecord console = ConsoleOf(root);
    EXPECT_EQ(console.user, u"kestrova.demo");
    EXPECT_TRUE(console.signedOn);
    for (const char* picture : {"sign-on-before", "sign-on-after"})
        EXPECT_GT(ReadFile(root + "/" + picture + ".png").size(), 1000u) << picture;

    // No password in the command's lines, the logs, the stub's records or any other file of the root.
    EXPECT_EQ(output.find(password), std::string::npos);
    EXPECT_EQ(FilesHolding(root, password), std::vector<std::string>{});

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(60)), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(5)))
        << ProcessesOfRoot(root).size() << " processes of the root left";
}

// LogonUI as a program in the test's root, over our provider and the stand-in of the Windows
// password provider, with the account kim.lee in the machine's account database.
class LogonScreenProgram : public kes::test::TempRoot {
protected:
    static constexpr const char* kPassword = "Typed Pa55-41";
    void SetUp() override {
        TempRoot::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "LogonUI runs as LocalSystem: needs root";
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        kes::test::LogonHost::RegisterProvider();
        const std::u16string authentication = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication";
        Key(authentication + u"\\Credential Providers\\{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}");
        Key(authentication + u"\\Credential Provider Filters\\{FBB84E18-4558-4834-9B97-3673E307BD90}");
        std::u16string name = u"kim.lee", secret = win::Utf8ToUtf16(kPassword);
        win::USER_INFO_4 u{};
        u.usri4_name = name.data();
        u.usri4_password = secret.data();
        u.usri4_priv = win::USER_PRIV_USER;
        u.usri4_flags = win::UF_SCRIPT | win::UF_NORMAL_ACCOUNT;
        u.usri4_acct_expires = win::TIMEQ_FOREVER;
        u.usri4_max_storage = win::USER_MAXSTORAGE_UNLIMITED;
        u.usri4_primary_group_id = win::DOMAIN_GROUP_RID_USERS;
        ASSERT_EQ(win::NetUserAdd(nullptr, 4, reinterpret_cast<win::LPBYTE>(&u), nullptr), win::NERR_Success);
    }
    static void Key(const std::u16string& path, const char16_t* name = nullptr, const std::u16string& text = {},
                    win::DWORD value = 0, bool dword = false) {
        win::HKEY k = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                       &k, nullptr),
                  win::ERROR_SUCCESS);
        if (name && dword)
            win::RegSetValueExW(k, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), sizeof value);
        else if (name)
            win::RegSetValueExW(k, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                                static_cast<win::DWORD>((text.size() + 1) * 2));
        win::RegCloseKey(k);
    }
};

// The broker's login with a wrong password: the provider serializes what the agent sent (the
// agent answers 0), LogonUI's check refuses it and the console stays without a user; the right
// one then signs it on.
TEST_F(LogonScreenProgram, TheAgentsLoginWithAWrongPasswordLeavesTheConsoleWithoutAUser) {
    kes::test::SignOnAgent agent;
    ASSERT_TRUE(agent.Start("5")) << kes::test::SignOnAgent::Log();
    kes::test::PeerProcess logonui({"/usr/bin/env", "KESTROVA_SESSION_ID=1", "KESTROVA_UI=headless", KES_LOGONUI_PROGRAM});
    ASSERT_TRUE(logonui.Started());
    ASSERT_TRUE(logonui.WaitForOutput("tile shown: provider {FBB84E18-4558-4834-9B97-3673E307BD90}", kBound))
        << logonui.Output();
    kes::test::Json reply = agent.Command("TS.Desktop.Login", "kim.lee", "not the password", "");
    EXPECT_EQ(reply["ERROR"].Int(), 0) << kes::test::SignOnAgent::Log();
    ASSERT_TRUE(logonui.WaitForOutput("sign-on failed: ", kBound)) << logonui.Output();
    EXPECT_NE(logonui.Output().find("\\kim.lee: The user name or password is incorrect."), std::string::npos)
        << logonui.Output();
    EXPECT_TRUE(ConsoleOf(RootPath()).user.empty());
    EXPECT_FALSE(ConsoleOf(RootPath()).signedOn);

    reply = agent.Command("TS.Desktop.Login", "kim.lee", kPassword, "");
    EXPECT_EQ(reply["ERROR"].Int(), 0) << kes::test::SignOnAgent::Log();
    ASSERT_TRUE(logonui.WaitForOutput("signed on: ", kBound)) << logonui.Output();
    EXPECT_EQ(ConsoleOf(RootPath()).user, u"kim.lee");
    EXPECT_EQ(logonui.Output().find("not the password"), std::string::npos);
    EXPECT_EQ(FilesHolding(RootPath(), "not the password"), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(RootPath(), kPassword), std::vector<std::string>{});
    ASSERT_EQ(::kill(logonui.Pid(), SIGTERM), 0);
    EXPECT_EQ(logonui.WaitForExit(std::chrono::seconds(30)), 0) << logonui.Output();
}

// LogonUI on an X server, as a user meets it: a wrong password typed into the tile leaves the
// console without a user and shows the failure; the right one signs on and, with the client's
// single sign-on on, stores the client's credentials ("UserSettings").
TEST_F(LogonScreenProgram, WhatIsTypedIntoTheTileOnAnXServerSignsTheConsoleOn) {
    if (!kes::test::Xvfb::HasTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    kes::test::Xvfb x;
    if (!x.Skip().empty()) GTEST_SKIP() << x.Skip();
    // The client's single sign-on, and its log beside the others.
    const std::u16string client = u"Software\\Kestrova\\Kestrova Connect";
    Key(client, u"SignOnEnabled", {}, 1, true);
    Key(client, u"TraceLevel", {}, 0x803F, true);
    Key(client, u"TraceFileLocation", u"C:\\logs\\");
    const std::string password = kPassword;
    kes::test::PeerProcess logonui({"/usr/bin/env", "KESTROVA_SESSION_ID=1", "KESTROVA_UI=x11", "DISPLAY=" + x.Display(),
                                    KES_LOGONUI_PROGRAM});
    ASSERT_TRUE(logonui.Started());
    ASSERT_TRUE(logonui.WaitForOutput("tile shown: provider {FBB84E18-4558-4834-9B97-3673E307BD90}", kBound))
        << logonui.Output();
    std::string window;
    ASSERT_EQ(x.Run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Sign in$"}, &window), 0);
    window = window.substr(0, window.find('\n'));
    auto type = [&](const std::vector<std::string>& steps) {
        ASSERT_EQ(x.Run({"/usr/bin/xdotool", "windowfocus", "--sync", window}), 0);
        for (const std::string& step : steps) {
            if (step.rfind("key ", 0) == 0)
                ASSERT_EQ(x.Run({"/usr/bin/xdotool", "key", step.substr(4)}), 0);
            else
                ASSERT_EQ(x.Run({"/usr/bin/xdotool", "type", "--delay", "20", step}), 0);
        }
    };
    // The user-name edit has the keyboard first.
    type({"kim.lee", "key Tab", "wrong password", "key Return"});
    ASSERT_TRUE(logonui.WaitForOutput("sign-on failed: ", kBound)) << logonui.Output();
    EXPECT_NE(logonui.Output().find("\\kim.lee: The user name or password is incorrect."), std::string::npos)
        << logonui.Output();
    EXPECT_TRUE(ConsoleOf(RootPath()).user.empty());
    EXPECT_FALSE(ConsoleOf(RootPath()).signedOn);
    ASSERT_EQ(x.Run({KES_BUILD_DIR "/bin/kes_x11_shot", window, RootPath() + "/failed.png"}), 0);

    // The tile again, its user name kept and the keyboard in the password edit.
    type({password, "key Return"});
    ASSERT_TRUE(logonui.WaitForOutput("signed on: ", kBound)) << logonui.Output();
    EXPECT_EQ(ConsoleOf(RootPath()).user, u"kim.lee");
    {
        // The client's credentials for its single sign-on.
        win::HKEY k = nullptr;
        ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (client + u"\\UserSettings").c_str(), 0, win::KEY_READ, &k),
                  win::ERROR_SUCCESS);
        std::vector<win::BYTE> block(KS_USER_SETTINGS_BLOCK_SIZE);
        win::DWORD size = static_cast<win::DWORD>(block.size());
        EXPECT_EQ(win::RegQueryValueExW(k, KS_USER_SETTINGS_VALUE, nullptr, nullptr, block.data(), &size),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(k);
        EXPECT_EQ(block[0], 1) << "an active record";
    }
    EXPECT_EQ(logonui.Output().find(password), std::string::npos);
    EXPECT_EQ(FilesHolding(RootPath(), password), std::vector<std::string>{});
    ASSERT_EQ(::kill(logonui.Pid(), SIGTERM), 0);
    EXPECT_EQ(logonui.WaitForExit(std::chrono::seconds(30)), 0) << logonui.Output();
}

}  // namespace
