// The agent's configuration and registration methods, through the running agent over TLS with
// the broker's client (tests/peers/agent_client.py), and the port change's restart with a
// request of another worker still being served.
#include "agent/core/RpcAgentConfigMethods.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSAgent.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/RpcMethods.h"
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/AbyssServer.h"
#include "platform/com/Com.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/session/Wts.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSRegistrationData.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::Log;
using kes::test::AgentCall;
using kes::test::AgentClient;
using kes::test::Json;

// Settings go through this registry key in both directions: the fixture fills it before the agent
// starts, and the tests read it back to see what a call has stored.
constexpr const WCHAR* kAgentKey = kes::test::kAgentParametersKey;
constexpr const char* kTokenMember = "MEJXA77E479ZP7C6R";

using TestHost = kes::test::TestAgentHost;
using kes::test::CanConnect;
using kes::test::FreePort;

// Reads a stored number as the agent left it. The fallback 0xDEADBEEF equals none of the expected
// values, so a setting that is absent fails the comparison instead of passing as 0.
DWORD AgentDword(const WCHAR* name) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
    return key.GetDWORD(name, 0xDEADBEEF);
}

// The ASSERT leaves only this helper when the write fails; the calling test is marked as failed
// but goes on.
void AgentValue(const WCHAR* name, DWORD number) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteDWORD(name, number));
}

// Text overload. A bare literal 0 would fit both this pointer parameter and the DWORD one, so
// callers that write zero must cast it, as SetUpBeforeLog does with DWORD(0).
void AgentValue(const WCHAR* name, const WCHAR* text) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteString(name, text));
}

// ReadString gets the buffer size in bytes, 1024 for these 512 UTF-16 units. The array starts
// zeroed, so a read that stores nothing gives an empty string.
std::string AgentText(const WCHAR* name) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
    WCHAR value[512] = {};
    key.ReadString(name, value, sizeof value);
    return Utf16ToUtf8(value);
}

// The desktop-settings header's agent port, read through a view of the block of its own.
class BlockView {
public:
    // Opens the block by name and never creates it, so this works only once the mapping exists;
    // the tests construct a view after StartAgent and assert Open() before anything else. A length
    // of 0 maps the whole block.
    BlockView() {
        m_mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, KS_DESKTOP_SETTINGS_MEMORY);
        if (m_mapping) m_bytes = static_cast<BYTE*>(MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    }
    // The view goes before the mapping handle, and either step is skipped if its half of the
    // constructor did not succeed.
    ~BlockView() {
        if (m_bytes) UnmapViewOfFile(m_bytes);
        if (m_mapping) CloseHandle(m_mapping);
    }
    bool Open() const { return m_bytes != nullptr; }
    // The port is a 16-bit value at byte offset 74 of the block, copied with memcpy so that
    // neither alignment nor aliasing matters. Call it only when Open() is true, since m_bytes is
    // null otherwise. The offset has to follow the header's layout, here and in SetPort.
    WORD Port() const {
        WORD port = 0;
        std::memcpy(&port, m_bytes + 74, sizeof port);
        return port;
    }
    // Plants a marker value in the shared block itself, so a later Port() shows whether the agent
    // has written the field since.
    void SetPort(WORD port) { std::memcpy(m_bytes + 74, &port, sizeof port); }

private:
    HANDLE m_mapping = nullptr;
    BYTE* m_bytes = nullptr;
};

// A method that the test's registry adds beside the agent's: it answers once the test lets it.
struct SlowProbe {
    // Guards both flags. The handler runs on a server worker and the test on its own thread, so
    // each side changes or tests a flag only while holding it.
    std::mutex lock;
    std::condition_variable changed;
    // Set by the handler once a worker is inside the call; the test waits for it before it changes
    // the port.
    bool entered = false;
    // Set by the test to let the handler answer. It is never set back, so releasing twice does no
    // harm.
    bool released = false;
};
// The method is registered without user data, so it finds its probe here. It must point to a live
// SlowProbe before the first "Test.Slow" call and until that call has returned.
SlowProbe* g_probe = nullptr;

// Announces that it has been entered, then blocks its worker until the test sets released. The
// lock is dropped before the reply is built.
xmlrpc_value* SlowMethod(xmlrpc_env* env, xmlrpc_value*, void*) {
    {
        std::unique_lock<std::mutex> hold(g_probe->lock);
        g_probe->entered = true;
        g_probe->changed.notify_all();
        // The wait gives up the lock while blocked, which lets the test take it to set released.
        // The limit of 120 seconds keeps a broken test from holding the worker for good; the
        // method answers ERROR 0 in either case.
        g_probe->changed.wait_for(hold, 120s, [] { return g_probe->released; });
    }
    return xmlrpc_build_value(env, "{s:i}", "ERROR", 0);
}

// Replaces the agent's own registrar, so it has to register the agent's methods itself before it
// adds the probe; without that call, the agent would serve nothing but "Test.Slow".
void RegisterWithProbe(xmlrpc_registry* registry, void* agent) {
    RegisterRpcMethods(registry, static_cast<CKSAgent*>(agent));
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_registry_add_method(&env, registry, nullptr, "Test.Slow", &SlowMethod, nullptr);
    xmlrpc_env_clean(&env);
}

class AgentConfigMethodsTest : public kes::test::RunningAgentTest {
protected:
    // Everything the agent reads while it comes up must be in place here: COM, the adapter list,
    // the registry values and the client's secrets. Tests that need other values overwrite them
    // before they create the agent.
    void SetUpBeforeLog() override {
        kes::test::ResetRegistrationData();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Reached only when the ASSERT above has passed, so AfterAgentStopped balances a
        // successful CoInitializeEx and nothing else.
        m_comOn = true;
        test::NetAdapter lan;
        lan.name = "eth0";
        lan.description = "eth0";
        lan.type = MIB_IF_TYPE_ETHERNET;
        lan.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        lan.addresses = {"10.0.0.5"};
        lan.mask = "255.255.255.0";
        // One Ethernet adapter with a fixed address takes the place of the machine's real ones, so
        // results do not depend on the host's network.
        test::SetAdapters({lan});
        // No cloud here: both metadata endpoints refuse at once.
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        // StartAgent stores the client's public key under this same address; the two have to stay
        // equal for signed calls to be accepted.
        AgentValue(u"BrokerAddress", u"10.1.2.1");
        AgentValue(u"AutoDiscover", DWORD(0));
        // 0x3F is 63, the level that the first two Config.Set cases expect to find unchanged after
        // a refusal.
        AgentValue(u"TraceLevel", DWORD(0x3F));
        m_port = FreePort();
        AgentValue(u"RpcPort", m_port);
        ASSERT_TRUE(AgentClient::WriteSecrets());
    }
    // The agent has to be stopped, uninitialized and destroyed before the base class tears down
    // what it runs on. The pointer is null when a test has not created an agent or has already
    // disposed of it, as the broker stub test does.
    void TearDown() override {
        if (m_agent) {
            m_agent->Stop();
            m_agent->Uninitialize();
            m_agent.reset();
        }
        RunningAgentTest::TearDown();
    }
    // Undoes the process-wide state, which would otherwise reach the next test: the registrar, the
    // session cache, the adapters, COM and the registration data.
    void AfterAgentStopped() override {
        kes::rpc::SetMethodRegistrar(nullptr);
        CKSTSManager::ClearSessionCache();
        test::ClearAdapters();
        if (m_comOn) CoUninitialize();
        kes::test::ResetRegistrationData();
    }

    // The agent brought up as the service does, listening on m_port and trusting the broker
    // 10.1.2.1 whose key the client signs with.
    CKSAgent& StartAgent() {
        // The agent is constructed with a reference to the host, so the host is made first.
        m_host = std::make_unique<TestHost>();
        m_agent = std::make_unique<CKSAgent>(*m_host);
        EXPECT_TRUE(m_agent->Initialize());
        // The key goes in before Start, so the first signed request that arrives already finds it.
        EXPECT_TRUE(KSPublicKeyStore::Instance().SetKey({u"10.1.2.1", CKSString(AgentClient::BrokerPublicKeyPem().c_str())}));
        EXPECT_TRUE(m_agent->Start());
        EXPECT_NE(m_agent->m_pListenSocket, nullptr);
        return *m_agent;
    }
    // Makes one call and returns its first result. The port is read from m_port at each call, so a
    // test that moves the agent must update m_port before it calls again. The signature "omit"
    // sends the request unsigned, and source names the address the client calls from.
    Json Reply(const std::string& method, const std::string& members, const std::string& signature = "valid",
               const std::string& source = "") const {
        AgentCall call;
        call.method = method;
        call.membersJson = members;
        call.signature = signature;
        call.source = source;
        const Json result = AgentClient(m_port).Call(call);
        // A call that got no result, such as a refused connection, is recorded here together with
        // the client's own error text; the test itself carries on.
        EXPECT_TRUE(result["results"].IsArray()) << method << " " << members << ": " << result["error"].Str();
        return result["results"][0];
    }

    bool m_comOn = false;
};

// The request struct is turned into the answer: each member that is true is replaced by its value
// until the reading stops, and the rest come back as sent. In the first case LOG is false, so
// RPC_PORT becomes the port while BROKER_ADDRESS stays true. The stored level 0x3F is answered as
// 0x803F, which is 32831.
TEST_F(AgentConfigMethodsTest, ConfigGetAnswersInPlaceUpToTheFirstMemberThatIsNotTrue) {
    StartAgent();
    const std::string port = std::to_string(m_port);
    // The client adds TOKEN6_SIG after the members, or where the members already name it.
    const struct {
        const char* what;
        const char* members;
        std::vector<std::pair<const char*, std::string>> expected;  // member -> JSON text of its value
    } cases[] = {
        {"a false member ends the reading",
         R"({"RPC_PORT":true,"LOG":false,"BROKER_ADDRESS":true,"CALL_GUID":"G1"})",
         {{"CALL_GUID", R"("G1")"}, {"RPC_PORT", port}, {"LOG", "false"}, {"BROKER_ADDRESS", "true"}, {"ERROR", "0"}}},
        {"every name, an unknown one changing nothing",
         R"({"LOG":true,"BROKER_ADDRESS":true,"CONTROLLER_IP":true,"BROKER_AUTO_DETECT":true,"OTHER":true})",
         {{"LOG", std::to_string(0x803F)},
          {"BROKER_ADDRESS", R"("10.1.2.1")"},
          {"CONTROLLER_IP", R"("10.1.2.1")"},
          {"BROKER_AUTO_DETECT", "false"},
          {"OTHER", "true"},
          {"ERROR", "0"}}},
        {"the signature before a name ends the reading",
         R"({"RPC_PORT":true,"TOKEN6_SIG":"","LOG":true})",
         {{"RPC_PORT", port}, {"LOG", "true"}, {"ERROR", "0"}}},
        {"a number is not true", R"({"RPC_PORT":1})", {{"ERROR", "104"}, {"ERROR_TEXT", R"("Invalid parameters")"}}},
        {"nothing answered", R"({"LOG":false})", {{"ERROR", "104"}, {"ERROR_TEXT", R"("Invalid parameters")"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json reply = Reply("Agent.Config.Get", c.members);
        for (const auto& [name, value] : c.expected) {
            // The expected value is parsed as JSON so that its type is compared before its
            // content; this tells an untouched true from a member that was replaced by a number or
            // a text.
            Json want;
            ASSERT_TRUE(Json::Parse(value, want));
            const Json& got = reply[name];
            EXPECT_EQ(got.GetType(), want.GetType()) << name;
            if (want.GetType() == Json::Type::String) {
                EXPECT_EQ(got.Str(), want.Str()) << name;
            } else if (want.GetType() == Json::Type::Number) {
                EXPECT_EQ(got.Int(), want.Int()) << name;
            } else if (want.GetType() == Json::Type::Bool) {
                EXPECT_EQ(got.Bool(), want.Bool()) << name;
            }
        }
        // An answer is the request itself: its token comes back as it was sent.
        EXPECT_EQ(reply.Has(kTokenMember), reply["ERROR"].Int() == 0);
    }
    // Only members that were answered are traced: in the cases where reading stops after RPC_PORT,
    // it stands alone in the line.
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Config.Get(RPC_PORT " + port + ")"));
}

// The handlers get a null agent here, so the member count has to be checked before the agent is
// used.
TEST_F(AgentConfigMethodsTest, ConfigGetAndSetWithoutMembersAnswer102) {
    // Called directly: through the client every request carries the signature member.
    for (auto handler : {&RpcAgentConfigGet, &RpcAgentConfigSet}) {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        // The parameter list is an array whose single item is an empty struct.
        xmlrpc_value* params = xmlrpc_build_value(&env, "({})");
        xmlrpc_value* reply = handler(&env, params, nullptr);
        ASSERT_NE(reply, nullptr);
        xmlrpc_int32 code = 0;
        // The trailing * accepts further members, so the reply may hold more than the one being
        // looked up.
        xmlrpc_decompose_value(&env, reply, "{s:i,*}", "ERROR", &code);
        const char* text = nullptr;
        // The "s" format hands over a newly allocated copy, which has to be freed below. Should
        // the member be missing, text stays null and the comparison fails without a crash.
        xmlrpc_decompose_value(&env, reply, "{s:s,*}", "ERROR_TEXT", &text);
        EXPECT_FALSE(env.fault_occurred);
        EXPECT_EQ(code, 102);
        EXPECT_STREQ(text, "No parameter specified");
        std::free(const_cast<char*>(text));
        xmlrpc_DECREF(reply);
        xmlrpc_DECREF(params);
        xmlrpc_env_clean(&env);
    }
}

// The rows share one agent and its registry, so each row's expected values include what earlier
// rows stored, and their order matters. Row one stores auto-detection as 1 before LOG 300 is
// refused; row two sends -1, which is 4294967295 unsigned and so above 255, and still finds the 1.
// Only row three sets it back to 0.
TEST_F(AgentConfigMethodsTest, ConfigSetAppliesMembersInOrderUntilOneIsRefused) {
    CKSAgent& agent = StartAgent();
    const std::string port = std::to_string(m_port);
    // One character more than the 255 that a broker address may have.
    const std::string tooLong(256, 'b');
    const struct {
        const char* what;
        std::string members;
        const char* error;  // ERROR_TEXT, empty for ERROR 0
        int code;
        // Values expected in the registry after the row, whether the row changed them or not.
        DWORD autoDiscover, traceLevel;
        const char* brokers;
    } cases[] = {
        {"auto-detection stays stored before a refused level", R"({"BROKER_AUTO_DETECT":true,"LOG":300})",
         "\"LOG\" parameter is not valid", 111, 1, 0x3F, "10.1.2.1"},
        {"a negative level is above 255 unsigned", R"({"LOG":"-1"})", "\"LOG\" parameter is not valid", 111, 1, 0x3F,
         "10.1.2.1"},
        {"a level as a decimal string", R"({"LOG":"63","BROKER_AUTO_DETECT":false})", "", 0, 0, 63, "10.1.2.1"},
        {"a level that is no number counts as 0", R"({"LOG":"many"})", "", 0, 0, 0, "10.1.2.1"},
        {"port 0", R"({"RPC_PORT":0,"LOG":5})", "The port number specified is invalid.", 101, 0, 0, "10.1.2.1"},
        {"a port of 65536 keeps 16 bits of 0", R"({"RPC_PORT":65536})", "The port number specified is invalid.", 101, 0, 0,
         "10.1.2.1"},
        {"a port that is no number", R"({"RPC_PORT":"P2"})", "The port number specified is invalid.", 101, 0, 0,
         "10.1.2.1"},
        {"the current port", R"({"RPC_PORT":)" + port + "}", "", 0, 0, 0, "10.1.2.1"},
        {"two brokers", R"({"BROKER_ADDRESS":"a,b"})", "\"BROKER_ADDRESS\" parameter is not valid", 111, 0, 0,
         "10.1.2.1"},
        {"a blank", R"({"BROKER_ADDRESS":"a b"})", "\"BROKER_ADDRESS\" parameter is not valid", 111, 0, 0, "10.1.2.1"},
        {"a line break", R"({"BROKER_ADDRESS":"a\nb"})", "\"BROKER_ADDRESS\" parameter is not valid", 111, 0, 0,
         "10.1.2.1"},
        {"empty", R"({"BROKER_ADDRESS":""})", "\"BROKER_ADDRESS\" parameter is not valid", 111, 0, 0, "10.1.2.1"},
        {"256 characters", R"({"BROKER_ADDRESS":")" + tooLong + "\"}", "\"BROKER_ADDRESS\" parameter is not valid", 111, 0,
         0, "10.1.2.1"},
        {"one broker", R"({"BROKER_ADDRESS":"b2.example.com"})", "", 0, 0, 0, "b2.example.com"},
    };
    // This second view maps the same memory the agent uses, so a write by either side is seen by
    // the other.
    BlockView block;
    ASSERT_TRUE(block.Open());
    block.SetPort(1);  // a port change would overwrite this
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json reply = Reply("Agent.Config.Set", c.members);
        EXPECT_EQ(reply["ERROR"].Int(), c.code);
        // A successful reply has no ERROR_TEXT member, which the table writes as an empty text.
        EXPECT_EQ(reply.Has("ERROR_TEXT") ? reply["ERROR_TEXT"].Str() : "", c.error);
        EXPECT_EQ(AgentDword(u"AutoDiscover"), c.autoDiscover);
        EXPECT_EQ(AgentDword(u"TraceLevel"), c.traceLevel);
        EXPECT_EQ(AgentText(u"BrokerAddress"), c.brokers);
    }
    // Neither the refused ports nor the row that sends the current port may change the stored
    // value or touch the block, where the marker 1 must still stand.
    EXPECT_EQ(AgentDword(u"RpcPort"), m_port);
    EXPECT_EQ(block.Port(), 1);
    EXPECT_TRUE(m_log->Containing("Agent::Stop").empty());  // nothing restarted
    // The refused LOG 300 of the first row is missing from its line: members are traced as they
    // are applied, in request order.
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Config.Set(BROKER_AUTO_DETECT true)"));
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Config.Set(LOG 63, BROKER_AUTO_DETECT false)"));
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Config.Set(BROKER_ADDRESS b2.example.com)"));
    EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);
}

// Checks the order of events in a port change: the reply still travels over the old listener, then
// the agent restarts, while a request held open on the old server must still get its answer.
TEST_F(AgentConfigMethodsTest, APortChangeIsAnsweredFirstThenTheAgentRestartsOnTheNewPort) {
    SlowProbe slow;
    g_probe = &slow;
    // The probe and the registrar have to be set before StartAgent, because the methods are
    // registered while the agent comes up.
    kes::rpc::SetMethodRegistrar(&RegisterWithProbe);
    CKSAgent& agent = StartAgent();
    BlockView block;
    ASSERT_TRUE(block.Open());
    // Shows that the agent publishes its port in the block at start, which gives the later
    // comparison with newPort its meaning.
    ASSERT_EQ(block.Port(), m_port);
    const std::uint16_t oldPort = m_port;
    std::uint16_t newPort = FreePort();
    while (newPort == oldPort) newPort = FreePort();

    // A request another worker serves on the old listener, held until after the restart.
    const auto release = [] {
        // The flag is changed under the lock; otherwise the handler could test it, miss the
        // notification and sleep on until its time limit.
        std::lock_guard<std::mutex> hold(g_probe->lock);
        g_probe->released = true;
        g_probe->changed.notify_all();
    };
    // Declared before probe so that it outlives the thread writing to it. It may be read only
    // after the join.
    Json probeResult;
    struct Probe {
        std::function<void()> release;
        std::thread thread;
        // A failing ASSERT leaves the test early, and destroying a thread that is still joinable
        // ends the process. The destructor therefore frees the handler first and joins after; the
        // other way round, the join would wait for the handler's 120 seconds.
        ~Probe() {
            release();
            if (thread.joinable()) thread.join();
        }
    } probe{release, std::thread([&] {
                AgentCall call;
                call.method = "Test.Slow";
                probeResult = AgentClient(oldPort).Call(call);
            })};
    {
        std::unique_lock<std::mutex> hold(g_probe->lock);
        // Without this wait the port change could overtake the probe, and no request would be in
        // progress during the restart.
        ASSERT_TRUE(g_probe->changed.wait_for(hold, 60s, [] { return g_probe->entered; }));
    }

    // The port is sent as decimal text, which counts like a number.
    const Json reply = Reply("Agent.Config.Set", R"({"RPC_PORT":")" + std::to_string(newPort) + R"("})");
    EXPECT_EQ(reply["ERROR"].Int(), 0) << reply["ERROR_TEXT"].Str();
    EXPECT_FALSE(reply.Has("ERROR_TEXT"));
    // The new port is already stored when the reply arrives, before the restart is known to have
    // finished.
    EXPECT_EQ(AgentDword(u"RpcPort"), newPort);

    // The restart goes on after the reply, so the test polls until the new port accepts
    // connections.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return CanConnect("127.0.0.1", newPort); }, 120s));
    // Reply connects to m_port, so the following calls go to the new listener.
    m_port = newPort;
    const Json answered = Reply("Agent.Config.Get", R"({"RPC_PORT":true})");
    EXPECT_EQ(answered["RPC_PORT"].Int(), newPort);
    // The old port must refuse connections even though one of its workers is still busy with the
    // probe.
    EXPECT_FALSE(CanConnect("127.0.0.1", oldPort));
    EXPECT_EQ(block.Port(), newPort);
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Config.Set(RPC_PORT " + std::to_string(newPort) + ")"));
    EXPECT_TRUE(m_log->Has("TRC", "Restarting agent on RPC port " + std::to_string(newPort)));

    // The probe's worker still had the old server record: it answers now.
    release();
    // The result may be read once this join returns. The Probe destructor then finds nothing left
    // to join, and its second release has no effect.
    probe.thread.join();
    ASSERT_TRUE(probeResult["results"].IsArray()) << probeResult["error"].Str();
    EXPECT_EQ(probeResult["results"][0]["ERROR"].Int(), 0);
    EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);
}

// The USB redirector service's file in the system folder, with its version record.
void UsbServiceFile(const char* version) {
    // The folder is looked up in Windows form and then translated, because the standard library's
    // file calls need the Linux path.
    const std::string path = ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "service";
    std::ofstream(path + ".version") << version << "\n";
}

// The form of an instance identifier: exactly 32 digits, with lower-case letters, dashes and
// braces all rejected.
bool IsUpperHex32(const std::string& text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

TEST_F(AgentConfigMethodsTest, ConnectRefusesTheLoopbackBrokerAndOtherwiseAnswersTheAgentsIdentity) {
    // The service file and the image state are written before the agent starts, so they are there
    // whenever it reads them.
    UsbServiceFile("6.12.0.9");
    CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE"));
    CKSAgent& agent = StartAgent();
    for (const char* address : {"LOCALHOST", "localhost", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        const Json refused = Reply("Agent.Connect", std::string(R"({"ADDRESS":")") + address + R"(","CLUSTER_UUID":"c"})");
        EXPECT_EQ(refused["ERROR"].Int(), 104);
        // The refusal repeats the address exactly as it was sent, so "LOCALHOST" and "localhost"
        // give different texts although both count as loopback.
        EXPECT_EQ(refused["ERROR_TEXT"].Str(), std::string("Invalid broker(") + address + ") address specified");
        EXPECT_TRUE(m_log->Has("ERR", std::string("Invalid broker(") + address + ") address specified"));
    }
    // A broker's call needs its signature, also from this machine.
    EXPECT_EQ(Reply("Agent.Connect", "{}", "omit")["ERROR"].Int(), 147);

    const Json reply = Reply("Agent.Connect", "{}");
    EXPECT_EQ(reply["ERROR"].Int(), 0);
    EXPECT_TRUE(reply.Has(kTokenMember));
    EXPECT_EQ(reply["AGENT_UUID"].Str(), AgentText(u"AgentID"));
    EXPECT_TRUE(IsUpperHex32(reply["AGENT_INSTANCE_UUID"].Str())) << reply["AGENT_INSTANCE_UUID"].Str();
    {
        // The host's identifier is read under the agent's settings lock, since the agent's threads
        // are running at this point. The braces release the lock before the next call is made.
        std::lock_guard<std::mutex> hold(agent.m_settingsReadLock);
        EXPECT_EQ(reply["AGENT_INSTANCE_UUID"].Str(), Utf16ToUtf8(static_cast<const WCHAR*>(m_host->instanceId)));
    }
    EXPECT_EQ(reply["PRODUCT_ID"].Int(), 1);
    EXPECT_EQ(reply["AGENT_VERSION"].Str(), "2024.1.4.0");
    EXPECT_EQ(reply["RPC_PORT"].Int(), m_port);
    EXPECT_EQ(reply["CAPABILITIES"].Int(), static_cast<std::int64_t>(agent.m_capabilities.load()));
    EXPECT_EQ(reply["USB_VERSION"].Str(), "6.12.0.9");
    EXPECT_TRUE(reply.Has("IP_LIST"));
    EXPECT_TRUE(reply.Has("HOST_NAME"));
    EXPECT_EQ(reply["SETUP_STATE"].Str(), "IMAGE_STATE_COMPLETE");

    // A registered broker's cluster follows the connecting broker's word.
    ASSERT_NE(agent.m_pRegisteredBrokers, nullptr);
    EXPECT_EQ(Reply("Agent.Connect", R"({"ADDRESS":"10.1.2.1","CLUSTER_UUID":"cluster-9"})")["ERROR"].Int(), 0);
    RegisteredBroker entry;
    // Find fills a copy of the entry, so this must follow the Connect call whose effect it checks.
    ASSERT_TRUE(agent.m_pRegisteredBrokers->Find(CKSString(u"10.1.2.1"), entry));
    EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(entry.cluster)), "cluster-9");
    // The trace names CLUSTER_UUID before ADDRESS although the request has them the other way
    // round: the order is the handler's own.
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Connect(CLUSTER_UUID(cluster-9), ADDRESS(10.1.2.1))"));
}

// Unlike Agent.Connect, which answers 147 to an unsigned call, Agent.Register takes one from this
// machine and gives the same identity as in the signed call.
TEST_F(AgentConfigMethodsTest, RegisterKeepsOneInstanceIdentifierAndTakesTheSessionProgramsUnsignedCall) {
    CKSAgent& agent = StartAgent();
    const Json first = Reply("Agent.Register", "{}");
    const Json second = Reply("Agent.Register", "{}", "omit");  // the session program, on 127.0.0.1
    for (const Json* reply : {&first, &second}) {
        EXPECT_EQ((*reply)["ERROR"].Int(), 0);
        EXPECT_TRUE(reply->Has(kTokenMember));
        EXPECT_EQ((*reply)["AGENT_VERSION"].Str(), "2024.1.4.0");
        EXPECT_EQ((*reply)["AGENT_UUID"].Str(), AgentText(u"AgentID"));
        EXPECT_EQ((*reply)["CAPABILITIES"].Int(), static_cast<std::int64_t>(agent.m_capabilities.load()));
    }
    EXPECT_TRUE(IsUpperHex32(first["AGENT_INSTANCE_UUID"].Str())) << first["AGENT_INSTANCE_UUID"].Str();
    // The identifier must not be made anew for each call: a second registration returns the first
    // one's.
    EXPECT_EQ(second["AGENT_INSTANCE_UUID"].Str(), first["AGENT_INSTANCE_UUID"].Str());
    // A missing ENABLE_NOTIFICATION is traced as false.
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Register(ENABLE_NOTIFICATION(false))"));

    // With notification on, the named broker's cluster is set, also to nothing.
    const struct {
        const char* members;
        // Cluster expected after the row. Rows build on each other: the second sends cl-4 without
        // notification, so cl-3 from the first must remain, and the third clears it by naming no
        // cluster.
        const char* cluster;
    } cases[] = {
        {R"({"ENABLE_NOTIFICATION":true,"ADDRESS":"10.1.2.1","CLUSTER_UUID":"cl-3"})", "cl-3"},
        {R"({"ENABLE_NOTIFICATION":false,"ADDRESS":"10.1.2.1","CLUSTER_UUID":"cl-4"})", "cl-3"},
        {R"({"ENABLE_NOTIFICATION":true})", ""},  // the communicator's broker, no cluster
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(Reply("Agent.Register", c.members)["ERROR"].Int(), 0);
        RegisteredBroker entry;
        ASSERT_TRUE(agent.m_pRegisteredBrokers->Find(CKSString(u"10.1.2.1"), entry));
        EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(entry.cluster)), c.cluster);
    }
    EXPECT_TRUE(m_log->Has("DIG", "Agent.Register(ENABLE_NOTIFICATION(true), CLUSTER_UUID(cl-3), ADDRESS(10.1.2.1))"));
}

TEST_F(AgentConfigMethodsTest, SessionNotificationIsForThisMachinesCallersAndCachedSessionsOnly) {
    // Added before the agent starts so that session 3 can be in its cache when the calls come;
    // "bob" has no session and shows the failed lookup.
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"alice", u"CORP", 2, "10.1.2.3")));
    StartAgent();
    const struct {
        const char* what;
        const char* members;
        const char* signature;
        const char* source;
        int code;
        // Null stands for a reply without ERROR_TEXT.
        const char* text;
    } cases[] = {
        {"another machine's caller, signed", R"({"NOTIFICATION_EVENT":"IDLE_TIME","USERNAME":"alice","DOMAIN":"CORP"})",
         "valid", "127.0.0.2", 1000, "Unsupported request"},
        {"no event", R"({"USERNAME":"alice"})", "omit", "", 104, "Missing NOTIFICATION parameter"},
        {"the agent's own event", R"({"NOTIFICATION_EVENT":"AGENT_STOP","USERNAME":"alice"})", "omit", "", 104,
         "Unknown NOTIFICATION event"},
        {"an event that is no text", R"({"NOTIFICATION_EVENT":115,"USERNAME":"alice"})", "omit", "", 104,
         "Unknown NOTIFICATION event"},
        {"a name in the wrong case", R"({"NOTIFICATION_EVENT":"idle_time","USERNAME":"alice"})", "omit", "", 104,
         "Unknown NOTIFICATION event"},
        {"no user", R"({"NOTIFICATION_EVENT":"IDLE_TIME"})", "omit", "", 104, "Missing USERNAME parameter"},
        {"no cached session", R"({"NOTIFICATION_EVENT":"IDLE_TIME","USERNAME":"bob","DOMAIN":"CORP"})", "omit", "", 1000,
         "Unable to find session context for user(bob@CORP)"},
        {"a cached session, unsigned from 127.0.0.1",
         R"({"NOTIFICATION_EVENT":"IDLE_TIME_CANCEL","USERNAME":"alice","DOMAIN":"CORP"})", "omit", "", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json reply = Reply("Agent.SessionNotification", c.members, c.signature, c.source);
        EXPECT_EQ(reply["ERROR"].Int(), c.code);
        EXPECT_EQ(reply.Has("ERROR_TEXT") ? reply["ERROR_TEXT"].Str() : "", c.text ? c.text : "");
    }
    // Only the last row gets as far as a session; it is found by user and domain and traced by its
    // number.
    EXPECT_TRUE(m_log->Has("DIG", "Process event(IDLE_TIME_CANCEL) for session 3"));
}

// The event reaches the broker as the session's own notification.
TEST_F(AgentConfigMethodsTest, AnIdleTimeOfACachedSessionReachesTheBroker) {
    // Ports below 1024 are open to root only, so without that right the test is skipped and not
    // counted as a failure.
    if (::geteuid() != 0) GTEST_SKIP() << "a broker stub on port 443 needs root";
    kes::test::BrokerStubOptions options;
    options.address = kes::test::PrivateLoopback(31);
    options.port = 443;
    kes::test::BrokerStub stub;
    std::string error;
    ASSERT_TRUE(stub.Start(options, &error)) << error;
    // The agent must trust the stub's certificate authority, or its TLS connection to the stub
    // would fail. This value and the broker address replace the fixture's and have to be written
    // before the agent is created.
    AgentValue(u"BrokerCAFile", ToWindowsPath(stub.CaFile()).c_str());
    AgentValue(u"BrokerAddress", Utf8ToUtf16(stub.Address()).c_str());
    ASSERT_TRUE(test::AddSession(test::MakeSession(4, u"RDP-Tcp#4", WTSActive, u"carol", u"corp.example", 2, "10.1.2.4")));
    m_host = std::make_unique<TestHost>();
    // StartAgent is not used because it stores a key for 10.1.2.1. None is needed here: the only
    // call is unsigned and comes from this machine.
    m_agent = std::make_unique<CKSAgent>(*m_host);
    ASSERT_TRUE(m_agent->Initialize());
    ASSERT_TRUE(m_agent->Start());

    const Json reply = Reply("Agent.SessionNotification",
                             R"({"NOTIFICATION_EVENT":"IDLE_TIME","USERNAME":"carol","DOMAIN":"corp.example"})", "omit");
    EXPECT_EQ(reply["ERROR"].Int(), 0) << reply["ERROR_TEXT"].Str();
    // The reply to the caller does not show that the broker has been told, so the stub's recorded
    // requests are polled for up to 60 seconds.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            for (const Json& r : stub.Requests())
                if (r["method"].Str() == "Server.SessionNotification") return true;
            return false;
        },
        60s));
    // Other requests of the agent reach the stub as well, so those with another method name are
    // passed over.
    for (const Json& r : stub.Requests()) {
        if (r["method"].Str() != "Server.SessionNotification") continue;
        EXPECT_EQ(kes::test::RequestMember(r, "NOTIFICATION_EVENT")["value"].Str(), "IDLE_TIME");
        // The session number travels as text, "4" and not 4.
        EXPECT_EQ(kes::test::RequestMember(r, "SESSION_ID")["value"].Str(), "4");
        EXPECT_EQ(kes::test::RequestMember(r, "SESSION_USERNAME")["value"].Str(), "carol");
    }
    // The agent goes first, while the stub it talks to is still there. The reset leaves TearDown
    // nothing to stop.
    m_agent->Stop();
    m_agent->Uninitialize();
    m_agent.reset();
    stub.Stop();
}

}  // namespace
