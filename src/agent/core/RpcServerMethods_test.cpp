// The broker's "Server." methods: through the running agent over TLS with the broker's client
// (tests/peers/agent_client.py) for the token checks and the wake-on-LAN packets, and by direct
// calls of the handlers for the tables of their members and replies.
#include "agent/core/RpcServerMethods.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/rt/Clock.h"
#include "platform/sysinfo/Join.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/sysinfo/SystemFacts.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/PeerProcess.h"
#include "support/RpcValues.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::Log;
using kes::test::AgentCall;
using kes::test::AgentClient;
using kes::test::Json;

// The join tests write ImageState under this key to choose whether the handler queues the join or
// performs it at once.
constexpr const WCHAR* kSetupKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";


test::NetAdapter Adapter(const std::string& name, const std::string& address, BYTE last) {
    test::NetAdapter a;
    a.name = name;
    a.description = name;
    a.type = MIB_IF_TYPE_ETHERNET;
    a.mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    a.addresses = {address};
    a.mask = "255.255.255.0";
    return a;
}

// A reply value as JSON text, for comparisons: {"NAME": value, ...}.
std::string Render(xmlrpc_value* value) { return kes::test::rpc::Render(value, kes::test::rpc::Quoting::Json); }

// Calls a handler directly with the request struct of these members (XML-RPC value texts)
// and gives the reply parsed as JSON.
using Handler = xmlrpc_value* (*)(xmlrpc_env*, xmlrpc_value*, void*);
// Builds a real methodCall text and lets the XML-RPC library parse it, so handlers see parameters
// of the same shape as from the network. The call goes straight to the handler, not through the
// listening agent, and carries no token. Values are pasted in as XML, so each must come with its
// type element. A null reply gives an empty Json.
Json CallHandler(Handler handler, const std::vector<std::pair<std::string, std::string>>& members, void* agent) {
    std::string xml = "<?xml version=\"1.0\"?><methodCall><methodName>M</methodName><params><param><value><struct>";
    for (const auto& [name, value] : members)
        xml += "<member><name>" + name + "</name><value>" + value + "</value></member>";
    xml += "</struct></value></param></params></methodCall>";
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* method = nullptr;
    xmlrpc_value* params = nullptr;
    xmlrpc_parse_call(&env, xml.data(), xml.size(), &method, &params);
    EXPECT_FALSE(env.fault_occurred);
    // The parser allocates the method name for its caller; only the parameters are of use here.
    std::free(const_cast<char*>(method));
    xmlrpc_value* reply = handler(&env, params, agent);
    EXPECT_FALSE(env.fault_occurred);  // every outcome is a reply, never a fault
    Json json;
    if (reply) {
        EXPECT_TRUE(Json::Parse(Render(reply), json)) << Render(reply);
        // The handler's reply carries a reference that the registry would normally drop; here the
        // test does so, once the text has been taken from it.
        xmlrpc_DECREF(reply);
    }
    xmlrpc_DECREF(params);
    xmlrpc_env_clean(&env);
    return json;
}

// JSON text with object members sorted by name, integral numbers without a fraction.
std::string Canon(const Json& value) { return kes::test::CanonicalJson(value); }

// The text is not escaped, so it must hold no XML markup characters such as < or &.
std::string Str(const std::string& text) { return "<string>" + text + "</string>"; }
std::string Bool(bool flag) { return flag ? "<boolean>1</boolean>" : "<boolean>0</boolean>"; }

// Runs each test with the dump log level added to the base fixture's levels. That makes the
// response dumps visible, and it makes the searches for leaked passwords cover the most detailed
// output as well.
class ServerMethodsTest : public kes::test::RunningAgentTest {
protected:
    ServerMethodsTest() : RunningAgentTest(kLogLevels | Log::kDmp) {}
    void AfterAgentStopped() override {
        // Adapters, memory and clock are set through free functions, so they would outlast the
        // fixture and reach the next test. They are reset only after the agent has stopped, so it
        // does not see them change while running.
        test::ClearAdapters();
        test::ClearPhysicalMemory();
        test::FreezeWallClock(std::nullopt);
    }

    // The agent listening on a free port with the broker's key stored, as a running agent is.
    CKSAgent& StartAgent(bool storeKey = true) {
        // The key is in place before the port opens, so no call can arrive ahead of it. Passing
        // false gives an agent that cannot check signatures.
        PrepareAgent(storeKey);
        StartListening();
        return *m_agent;
    }
    Json Call(AgentCall call) const { return AgentClient(m_port).Call(call); }
};

TEST_F(ServerMethodsTest, OnlyASignedTokenFromTheBrokerGetsAMethodRun) {
    StartAgent();
    // The token and signature columns tell the client what to do with each: send it valid, spoil
    // it or omit it. A null reply means that the error text is compared by its beginning only.
    const struct {
        const char* what;
        const char* method;
        const char* token;
        const char* signature;
        const char* reply;
    } cases[] = {
        {"no token", "Server.Shutdown", "omit", "valid", R"({"ERROR":142})"},
        {"a spoiled token", "Server.Shutdown", "spoil", "valid", nullptr},
        {"a spoiled signature", "Server.Shutdown", "valid", "spoil",
         R"({"ERROR":147,"ERROR_TEXT":"Signature in 'TOKEN6_SIG' is invalid or absent"})"},
        {"no signature", "Server.WakeOnLan", "valid", "omit",
         R"({"ERROR":147,"ERROR_TEXT":"Signature in 'TOKEN6_SIG' is invalid or absent"})"},
        // The local exemption belongs to the session program's own methods only.
        {"no signature from 127.0.0.1", "Server.Information", "valid", "omit",
         R"({"ERROR":147,"ERROR_TEXT":"Signature in 'TOKEN6_SIG' is invalid or absent"})"},
        {"no signature to join", "Server.JoinDomain", "valid", "omit",
         R"({"ERROR":147,"ERROR_TEXT":"Signature in 'TOKEN6_SIG' is invalid or absent"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentCall call;
        call.method = c.method;
        // One set of members serves all methods. It holds all that a domain join requires, so a
        // refusal of that call can come only from the token or signature check.
        call.membersJson = R"({"CALL_GUID":"G1","RESTART":false,"DOMAIN":"corp","UPN_USERNAME":"a@corp","PASSWORD":"x"})";
        call.token = c.token;
        call.signature = c.signature;
        const Json result = Call(call);
        // The client reports either results or an error; without this check a failed connection
        // would look like a wrong reply.
        ASSERT_TRUE(result["results"].IsArray()) << result["error"].Str();
        const Json& reply = result["results"][0];
        if (c.reply) {
            EXPECT_EQ(Canon(reply), c.reply);
        } else {
            EXPECT_EQ(reply["ERROR"].Int(), 142);
            EXPECT_EQ(reply["ERROR_TEXT"].Str().rfind("Invalid security token", 0), 0u) << Canon(reply);
        }
        // Refused before the method: its scope carries the method name alone.
        EXPECT_TRUE(m_log->Has("TRC", std::string("TRC: ") + c.method + ": enter"));
        // The call's identifier must not appear in front of the method name, as it would once the
        // method itself runs.
        EXPECT_TRUE(m_log->Containing(std::string("G1 ") + c.method).empty());
    }
    // No refused shutdown had an effect. The join members hold no OU, so a join that had run would
    // have logged its absence; the next check rules that out.
    EXPECT_TRUE(test::ShutdownRecords().empty());
    EXPECT_TRUE(m_log->Containing("Organizational Unit").empty());

    // Signed and sent: the method runs.
    AgentCall call;
    // Token and signature keep the client's defaults here, so the same method that was refused
    // above now runs.
    call.method = "Server.Shutdown";
    call.membersJson = R"({"CALL_GUID":"G2"})";
    const Json reply = AgentClient(m_port).Reply(call);
    EXPECT_EQ(Canon(reply), R"({"ERROR":0})");
    // Exactly one record: the accepted call, with none left over from the refused ones.
    EXPECT_EQ(test::ShutdownRecords().size(), 1u);
    EXPECT_TRUE(m_log->Has("TRC", "G2 Server.Shutdown: enter"));
}

TEST_F(ServerMethodsTest, WithoutAStoredBrokerKeyEveryMethodIsRefused) {
    // The agent listens but holds no broker key, so even properly signed calls must be refused.
    StartAgent(false);
    for (const char* method : {"Server.Status", "Server.Information"}) {
        SCOPED_TRACE(method);
        AgentCall call;
        call.method = method;
        const Json reply = AgentClient(m_port).Reply(call);
        // A missing key has its own number, 146, distinct from 142 for the token and 147 for the
        // signature.
        EXPECT_EQ(reply["ERROR"].Int(), 146) << Canon(reply);
        // Server.Information names its client's address; the others have none to name.
        EXPECT_EQ(reply["ERROR_TEXT"].Str(), std::string("There is no public key for '") +
                                                 (std::string(method) == "Server.Information" ? "127.0.0.1" : "") + "'");
    }
}

TEST_F(ServerMethodsTest, ACallWithoutIdentifierIsTracedUnderTheMethodNameAfterABlank) {
    StartAgent();
    // 2 of 8 GiB are available, so 6 of 8 are in use, which is the 75 percent expected below.
    test::SetPhysicalMemory(8ull << 30, 2ull << 30);
    AgentCall call;
    call.method = "Server.Status";
    const Json reply = AgentClient(m_port).Reply(call);
    EXPECT_EQ(reply["ERROR"].Int(), 0) << Canon(reply);
    EXPECT_EQ(reply["RAM_PERCENT"].Number(), 75.0);
    EXPECT_EQ(m_log->Containing("TRC:  Server.Status: enter").size(), 1u);  // a blank, then the name
    EXPECT_EQ(m_log->Containing("TRC:  Server.Status: exit").size(), 1u);
    // The reply is logged at the dump level, which this fixture turns on.
    EXPECT_TRUE(m_log->Has("DMP", "XML-RPC response data"));
}

TEST_F(ServerMethodsTest, WakeOnLanSendsOnePacketPerAddressAndAdapterToEachAdaptersBroadcast) {
    test::SetAdapters({Adapter("eth0", "127.0.1.5", 1), Adapter("eth1", "127.0.2.5", 2)});
    // Called for its effect, with the result dropped. It has to follow SetAdapters and come before
    // the agent's call, which asks for the same list with false.
    KSGetNetworkAddresses(true);
    StartAgent();
    // A python3 receiver: prints its port, then one line per datagram: length, destination, hex.
    kes::test::PeerProcess receiver(
        {"/usr/bin/python3", "-c",
         "import socket\n"
         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.IPPROTO_IP,8,1)\n"  // IP_PKTINFO
         "s.bind(('0.0.0.0',0)); s.settimeout(30)\n"
         "print('port',s.getsockname()[1],flush=True)\n"
         "for i in range(4):\n"
         "    data,anc,_,_=s.recvmsg(512,256)\n"
         "    dest=socket.inet_ntoa(anc[0][2][8:12]) if anc else '?'\n"
         "    print(len(data),dest,data.hex(),flush=True)\n"});
    // The receiver prints its port only after binding, so waiting for the first line ensures that
    // no packet is sent too early.
    ASSERT_TRUE(receiver.WaitForOutput("\n", 30s)) << receiver.Output();
    const std::string& ready = receiver.Output();
    // Takes the digits between "port " and the line end: "port 40000" gives "40000". The 5 is the
    // length of that prefix with its blank.
    const std::string port = ready.substr(ready.find("port ") + 5, ready.find('\n') - ready.find("port ") - 5);
    ASSERT_FALSE(port.empty()) << ready;

    AgentCall call;
    call.method = "Server.WakeOnLan";
    // The first entry has blanks around it and mixed case, the second has no separators and must
    // be rejected, and the third uses dashes. Two valid addresses on two adapters make the four
    // packets the receiver waits for.
    call.membersJson = R"({"MAC_LIST":" 00:1a:2B:3c:4d:5e ,001A2B3C4D5E, 01-23-45-67-89-AB","PORT":)" + port + "}";
    const Json result = AgentClient(m_port).Call(call);
    EXPECT_EQ(Canon(result), R"({"results":[{"ERROR":0}]})") << "[" << port << "]";
    // The receiver ends with 0 only after four datagrams; with fewer, its own timeout raises an
    // error and the exit code differs.
    ASSERT_EQ(receiver.WaitForExit(30s), 0) << receiver.Output();

    std::vector<std::string> lines;
    // Drops the port line, leaving one line per datagram.
    std::string rest = receiver.Output().substr(receiver.Output().find('\n') + 1);
    for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) lines.push_back(rest.substr(0, at));
    // Datagrams may arrive in any order, so both lists are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    // A wake packet is six bytes of ff and then the address 16 times: 6 + 16 * 6 = 102 bytes, the
    // length that starts each expected line. The address appears in lower case because the
    // receiver prints hex.
    const std::string first = "ffffffffffff" + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "001a2b3c4d5e";
        return s;
    }();
    const std::string second = "ffffffffffff" + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "0123456789ab";
        return s;
    }();
    const std::vector<std::string> expected = {"102 127.0.1.255 " + first, "102 127.0.1.255 " + second,
                                               "102 127.0.2.255 " + first, "102 127.0.2.255 " + second};
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(lines, sortedExpected);
    // The rejected entry leaves a warning, yet the reply above is still 0 and the entry after it
    // was sent.
    EXPECT_TRUE(m_log->Has("WRN", "Invalid MAC address: 001A2B3C4D5E"));
    EXPECT_EQ(m_log->Containing("Broadcast WOL(").size(), 4u);
}

TEST_F(ServerMethodsTest, ShutdownFlagsFollowRestartForceAndPowerOff) {
    // Flags are those that ServerShutdownFlags should give, and line is the trace text. Restart
    // texts end in a blank because the handler's word does; shutdown texts do not.
    const struct {
        std::vector<std::pair<std::string, std::string>> members;
        std::uint32_t flags;
        const char* line;
    } cases[] = {
        {{}, EWX_REBOOT | EWX_FORCE, "Force System Restart "},
        {{{"POWEROFF", Bool(true)}}, EWX_REBOOT | EWX_FORCE, "Force System Restart "},
        {{{"RESTART", Bool(false)}, {"FORCE", Bool(false)}}, EWX_SHUTDOWN, "System Shutdown"},
        {{{"RESTART", Bool(false)}, {"POWEROFF", Bool(true)}}, EWX_POWEROFF | EWX_FORCE, "Force System Shutdown"},
        {{{"RESTART", Bool(true)}, {"FORCE", Bool(false)}}, EWX_REBOOT, "System Restart "},
        // A member of another type counts as absent.
        {{{"RESTART", Str("no")}, {"FORCE", "<i4>0</i4>"}}, EWX_REBOOT | EWX_FORCE, "Force System Restart "},
    };
    std::size_t recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Empties the log, so the count of one trace line below concerns this call alone.
        m_log->Take();
        auto members = c.members;
        const Json reply = CallHandler(&RpcServerShutdown, members, nullptr);
        EXPECT_EQ(Canon(reply), R"({"ERROR":0})");
        const auto records = test::ShutdownRecords();
        // Records pile up over the loop, so the count must rise by exactly one with each call.
        ASSERT_EQ(records.size(), ++recorded);
        const auto& last = records.back();
        // The machine is shut down at once, without waiting, on the path that takes reboot and force.
        EXPECT_EQ(last.call, "InitiateSystemShutdownExW");
        EXPECT_EQ(last.timeout, 0u);
        // The value of SHTDN_REASON_FLAG_PLANNED, which the handler passes for each shutdown.
        EXPECT_EQ(last.reason, 0x80000000u);
        // This system call takes only reboot and force, so a power-off request shows up here
        // without its own flag. The full set of flags is checked on the next line instead.
        EXPECT_EQ(last.flags, c.flags & (EWX_REBOOT | EWX_FORCE));
        // Splits the expected flags into the three switches and rebuilds them. EWX_SHUTDOWN is 0,
        // so that case is the one with all switches off.
        EXPECT_EQ(ServerShutdownFlags(c.flags & EWX_REBOOT, c.flags & EWX_FORCE, c.flags & EWX_POWEROFF), c.flags);
        EXPECT_EQ(m_log->Containing(c.line).size(), 1u) << m_log->Text();
    }
    // The flags alone: power-off only matters without a restart.
    EXPECT_EQ(ServerShutdownFlags(false, false, false), EWX_SHUTDOWN);
    EXPECT_EQ(ServerShutdownFlags(false, false, true), EWX_POWEROFF);
    // With restart and power-off both set, only the restart remains.
    EXPECT_EQ(ServerShutdownFlags(true, false, true), EWX_REBOOT);

    // Makes the next shutdown fail. ERROR_ACCESS_DENIED is 5, the number that must appear in the
    // reply text.
    test::InjectShutdownErrors({ERROR_ACCESS_DENIED});
    const Json failed = CallHandler(&RpcServerShutdown, {}, nullptr);
    EXPECT_EQ(Canon(failed), R"({"ERROR":1000,"ERROR_TEXT":"Failed to initiate system shutdown, error 5"})");
}

TEST_F(ServerMethodsTest, InformationCarriesTheMachineTheClockAndTheInstalledSenders) {
    // 5 March 2025 07:08:09 UTC.
    test::FreezeWallClock(static_cast<std::int64_t>(1741158489) * 10000000);
    // A quarter of the memory is available, so the load below is 75.
    test::SetPhysicalMemory(8ull << 30, 2ull << 30);
    // The agent is made but does not listen; the handler needs it only for the caller's address
    // and the installed senders.
    CKSAgent& agent = MakeAgent();
    Json reply = CallHandler(&RpcServerInformation, {}, &agent);
    EXPECT_EQ(reply["ERROR"].Int(), 0);
    EXPECT_EQ(reply["DATETIME"].Str(), "05/03/2025 07:08:09 UTC");
    SYSTEMTIME local{};
    // The expected local time is taken from the same frozen clock, so the test holds in any time
    // zone.
    GetLocalTime(&local);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d:%02d", local.wHour, local.wMinute);
    EXPECT_EQ(reply["LOCAL_TIME"].Str(), expected);
    EXPECT_EQ(reply["PROCESSOR_ARCHITECTURE"].Str(), "AMD64");
    // The 64-bit sizes arrive as text: 8 * 2^30 is 8589934592, while the load beside them is a
    // plain integer.
    EXPECT_EQ(reply["TOTAL_RAM"].Str(), "8589934592");
    EXPECT_EQ(reply["AVAILABLE_RAM"].Str(), "2147483648");
    EXPECT_EQ(reply["MEMORY_LOAD"].Int(), 75);
    EXPECT_GT(reply["NUMBER_PROCESSES"].Int(), 0);
    // Each process has at least one thread, so this holds on any machine without fixed numbers.
    EXPECT_GE(reply["NUMBER_THREADS"].Int(), reply["NUMBER_PROCESSES"].Int());
    EXPECT_TRUE(reply.Has("HOST_NAME"));  // the host facts follow
    // No sender is installed yet, and the member must then be absent, not an empty array.
    EXPECT_FALSE(reply.Has("PROTOCOLS"));

    KSSENDERINFO rdp;
    rdp.protocol = SENDER_RDP;
    rdp.version = CKSVersion(u"10.0.19041.1");
    // Added straight to the agent's list; the second call must pick it up, as the handler reads
    // the list anew each time.
    agent.m_installedSenders.push_back(rdp);
    reply = CallHandler(&RpcServerInformation, {}, &agent);
    EXPECT_EQ(Canon(reply["PROTOCOLS"]), R"([{"TYPE":"RDP","VERSION":"10.0.19041.1"}])");
    EXPECT_EQ(reply["ERROR"].Int(), 0);
}

TEST_F(ServerMethodsTest, StatusGivesTheMemoryInUseAndTheBusiestProcessor) {
    // Covers part of the memory in use, none of it, and nearly all: (1000 - 1) / 1000 * 100 is
    // 99.9.
    const struct {
        unsigned long long total, available;
        double percent;
    } cases[] = {{8ull << 30, 2ull << 30, 75.0}, {4ull << 30, 4ull << 30, 0.0}, {1000, 1, 99.9}};
    for (const auto& c : cases) {
        test::SetPhysicalMemory(c.total, c.available);
        const Json reply = CallHandler(&RpcServerStatus, {{"CALL_GUID", Str("S")}}, nullptr);
        EXPECT_EQ(reply["ERROR"].Int(), 0);
        EXPECT_DOUBLE_EQ(reply["RAM_PERCENT"].Number(), c.percent);
        // The processor load depends on the machine running the test, so only its range is
        // checked, with -1 allowed as the lowest value.
        EXPECT_GE(reply["CPU_PERCENT"].Number(), -1.0);
        EXPECT_LE(reply["CPU_PERCENT"].Number(), 100.0);
    }
    // One line for each of the three calls, each starting with the identifier S that was sent as
    // CALL_GUID.
    EXPECT_EQ(m_log->Containing("S Server.Status: enter").size(), 3u);
}

TEST_F(ServerMethodsTest, JoinDomainRefusesMissingAndUnusableMembersWithoutLoggingThePassword) {
    CKSRegistry setup(kSetupKey, HKEY_LOCAL_MACHINE, true);
    // Setup counts as unfinished, so a request that passed the member checks would log this state;
    // the check after the loop relies on that.
    ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_UNDEPLOYABLE"));
    CKSAgent& agent = MakeAgent();
    const std::string password = Str("Pa55-w0rd!");
    // The cases follow the handler's order of checks: name, DOMAIN, UPN_USERNAME, PASSWORD. The
    // first name is 18 characters as sent and 16 once trimmed, one too many. DESK-15-CHARS-X has
    // exactly 15, so that case gets past the name and fails at the password.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        const char* reply;
    } cases[] = {
        {"a name of 16 characters, before anything else",
         {{"DESKTOP_NAME", Str(" ABCDEFGHIJKLMNOP ")}, {"PASSWORD", password}},
         R"({"ERROR":104,"ERROR_TEXT":"Desktop name(ABCDEFGHIJKLMNOP) too long"})"},
        {"a name of blanks", {{"DESKTOP_NAME", Str("   ")}, {"PASSWORD", password}},
         R"({"ERROR":104,"ERROR_TEXT":"Desktop name empty"})"},
        {"a name that is no text", {{"DESKTOP_NAME", "<i4>7</i4>"}, {"PASSWORD", password}},
         R"({"ERROR":104,"ERROR_TEXT":"Desktop name empty"})"},
        {"nothing", {}, R"({"ERROR":144,"ERROR_TEXT":"Missing required DOMAIN parameter"})"},
        {"no user", {{"DOMAIN", Str("corp")}, {"PASSWORD", password}},
         R"({"ERROR":144,"ERROR_TEXT":"Missing required UPN_USERNAME parameter"})"},
        {"all but the password", {{"DESKTOP_NAME", Str("DESK-15-CHARS-X")}, {"DOMAIN", Str("corp")}, {"UPN_USERNAME", Str("a@corp")}},
         R"({"ERROR":144,"ERROR_TEXT":"Missing required PASSWORD parameter"})"},
        {"a password that is no text", {{"DOMAIN", Str("corp")}, {"UPN_USERNAME", Str("a@corp")}, {"PASSWORD", "<i4>1</i4>"}},
         R"({"ERROR":144,"ERROR_TEXT":"Missing required PASSWORD parameter"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json reply = CallHandler(&RpcServerJoinDomain, c.members, &agent);
        EXPECT_EQ(Canon(reply), c.reply);
    }
    EXPECT_TRUE(m_log->Has("ERR", "Desktop name(ABCDEFGHIJKLMNOP) too long"));
    EXPECT_TRUE(m_log->Has("WRN", "Missing required PASSWORD parameter"));
    EXPECT_TRUE(m_log->Containing("Retrieved image state").empty());  // no refusal got that far

    // All members given while setup runs: the join is queued, and a second one refused.
    const std::vector<std::pair<std::string, std::string>> all = {
        {"DOMAIN", Str("corp")}, {"UPN_USERNAME", Str("a@corp")}, {"PASSWORD", password}};
    // 145 reports that the join waits for setup to end; it is not a failure, though it comes in
    // the ERROR member.
    Json queued = CallHandler(&RpcServerJoinDomain, all, &agent);
    EXPECT_EQ(Canon(queued),
              R"({"ERROR":145,"ERROR_TEXT":"System setup in progress, state(IMAGE_STATE_UNDEPLOYABLE), queuing up domain join task"})");
    EXPECT_TRUE(m_log->Has("DIG", "Organizational Unit not specified"));
    EXPECT_TRUE(m_log->Has("DIG", "Retrieved image state: IMAGE_STATE_UNDEPLOYABLE"));
    EXPECT_TRUE(m_log->Has("TRC", "System setup in progress, state(IMAGE_STATE_UNDEPLOYABLE), queuing up domain join task"));
    queued = CallHandler(&RpcServerJoinDomain, all, &agent);
    // One join is already waiting, so the agent's own code comes back in place of 145.
    EXPECT_EQ(queued["ERROR"].Int(), 108) << Canon(queued);
    EXPECT_TRUE(test::JoinRecords().empty());  // nothing joined while setup runs
    // Searches the whole log, dump level included, after refused, queued and repeated requests
    // alike.
    EXPECT_EQ(m_log->Text().find("Pa55-w0rd!"), std::string::npos);
}

TEST_F(ServerMethodsTest, JoinDomainJoinsAtOnceOnceSetupHasEndedAndPassesOnTheJoinsRefusal) {
    CKSRegistry setup(kSetupKey, HKEY_LOCAL_MACHINE, true);
    // With setup complete the handler takes the direct branch, so joins are recorded at once.
    ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE"));
    test::SetDomainAccountPassword(u"Pa55-w0rd!");
    CKSAgent& agent = MakeAgent();
    const struct {
        const char* password;
        int code;
    } cases[] = {{"Pa55-w0rd!", 0}, {"wrong-0ne", 149}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const Json reply = CallHandler(&RpcServerJoinDomain,
                                       {{"DOMAIN", Str("corp.example")},
                                        {"UPN_USERNAME", Str("joiner@corp.example")},
                                        {"PASSWORD", Str(c.password)},
                                        {"OU", Str("OU=Desks,DC=corp,DC=example")}},
                                       &agent);
        EXPECT_EQ(reply["ERROR"].Int(), c.code) << Canon(reply);
        // A success carries the number alone; an error text comes only with a refusal.
        EXPECT_EQ(reply.Has("ERROR_TEXT"), c.code != 0);
    }
    const auto records = test::JoinRecords();
    // The attempt with the wrong password is recorded too, so both calls did reach the join.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].domain, u"corp.example");
    // The OU arrives unchanged; had it been empty, the handler would have passed a null pointer.
    EXPECT_EQ(records[0].accountOU, std::optional<std::u16string>(u"OU=Desks,DC=corp,DC=example"));
    EXPECT_EQ(records[0].account, std::optional<std::u16string>(u"joiner@corp.example"));
    // The image state is logged only on the queuing branch, so its absence shows that neither join
    // was queued.
    EXPECT_TRUE(m_log->Containing("Retrieved image state").empty());
    EXPECT_TRUE(m_log->Containing("Organizational Unit not specified").empty());
    for (const char* secret : {"Pa55-w0rd!", "wrong-0ne"}) EXPECT_EQ(m_log->Text().find(secret), std::string::npos);
    // The fixture's clean-up does not cover the domain password, so the test takes it back itself.
    test::SetDomainAccountPassword(std::nullopt);
}

}  // namespace
