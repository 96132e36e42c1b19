// The newcomer's command, tools/run-agent: the agent in debug mode registers with the test broker
// from the bundled scenario, and an interrupt ends the agent, the stub and the script's watchers.
#include "support/Json.h"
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

class RunAgentCommand : public kes::test::TempRoot {};

TEST_F(RunAgentCommand, TheAgentRegistersWithTheTestBrokerAndAnInterruptEndsEverything) {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker's port 443 outside a namespace needs root";
    const std::string root = RootPath() + "/agent-root";
    // A session of its own, so that the interrupt reaches the whole group as Ctrl-C does.
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=20", KES_RUN_AGENT_TOOL,
                                    "--root", root, "--address", "127.0.0.91", "--build",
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
    EXPECT_TRUE(request["token"]["valid"].Bool());

    // The documented call from a second shell: "Agent.Version" over TLS, as the broker calls it.
    std::string answer;
    EXPECT_EQ(kes::test::RunProgram({KES_CALL_AGENT_TOOL, "--root", root, "--build", KES_BUILD_DIR, "Agent.Version"},
                                    &answer, kBound),
              0);
    EXPECT_NE(answer.find("\"status\": 200, \"result\": {\"AGENT_VERSION\": \"2024.1.4.0\", \"PRODUCT_ID\": 1, "
                          "\"ERROR\": 0}"),
              std::string::npos)
        << answer;

    // The agent, the stub and the watchers run in the command's root until the interrupt.
    EXPECT_GE(ProcessesOfRoot(root).size(), 3u);
    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(60)), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(30)));
}

// The command with --install: the installer library writes the agent key and defines the
// service, the agent started from that definition registers with the stub on the installer's
// port, and the interrupt removes the service through the installer.
TEST_F(RunAgentCommand, TheInstalledServiceRegistersAndTheInterruptRemovesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker's port 443 outside a namespace needs root";
    const std::string root = RootPath() + "/agent-root";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=20", KES_RUN_AGENT_TOOL,
                                    "--install", "--root", root, "--address", "127.0.0.92", "--build", KES_BUILD_DIR});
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
    const std::string marker = "ConfigureKestrovaAgent \"/CBADDRESS=127.0.0.92 /AGENTPORT=";
    const std::size_t at = output.find(marker);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string port = output.substr(at + marker.size(), output.find('"', at + marker.size()) - at - marker.size());
    EXPECT_EQ(Member(registers[0], "RPC_PORT"), port);
    EXPECT_EQ(std::to_string(std::stoul(AgentValue(root, "RpcPort"), nullptr, 16)), port);
    EXPECT_EQ(AgentValue(root, "BrokerAddress"), "127.0.0.92");

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(90)), 130) << command.Output();
    EXPECT_NE(command.Output().find("installer: UnregisterAgent: true"), std::string::npos) << command.Output();
    EXPECT_NE(command.Output().find("service definition gone"), std::string::npos) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(30)));
}

// The command with --session: nobody signs on in session 2, the agent starts the session program
// there as that account, the program reports its idle time through the agent, the broker's lock
// reaches it, and the sign-out ends it.
TEST_F(RunAgentCommand, ASessionsProgramReportsItsIdleTimeThroughTheAgentAndEndsAtTheSignOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another account: needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string root = RootPath() + "/agent-root";
    kes::test::PeerProcess command({"/usr/bin/setsid", "/usr/bin/env", "KESTROVA_TIME_SCALE=5", KES_RUN_AGENT_TOOL,
                                    "--session", "nobody", "--root", root, "--address", "127.0.0.93", "--build",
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

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(90)), 130) << command.Output();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(30)));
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
                                    KES_RUN_AGENT_TOOL, "--applet", "--root", root, "--address", "127.0.0.95",
                                    "--build", KES_BUILD_DIR});
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(command.WaitForOutput("applet: steps done", kBound)) << command.Output();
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
    EXPECT_EQ(AgentValue(root, "BrokerAddress"), "127.0.0.96");
    EXPECT_NE(output.find("second broker stub received: Server.Register"), std::string::npos) << output;
    for (const char* picture : {"sheet-status", "sheet-options", "sheet-log-settings", "sheet-log-events",
                                "broker-prompt"})
        EXPECT_GT(ReadFile(root + "/" + picture + ".png").size(), 1000u) << picture;

    const pid_t group = command.Pid();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    EXPECT_EQ(command.WaitForExit(std::chrono::seconds(60)), 130) << command.Output();
    EXPECT_NE(command.Output().find("stopping the service"), std::string::npos);
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ProcessesOfRoot(root).empty(); }, std::chrono::seconds(30)));
}

}  // namespace
