// libFuzzer harness of the agent's request path: the bytes a client sends after the TLS layer
// go into one end of a socket pair, and Abyss serves the other end with the agent's registered
// method table, through the request frame to each handler's result.
//
// The first input byte chooses the message tokens: a multiple of 8 switches them on (so the
// token checks are fuzzed), anything else off (so inputs reach the handlers). The rest is the
// HTTP request. Everything runs in a temporary platform root, at a high time scale.
#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentHost.h"
#include "agent/core/RpcMethods.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/AbyssServer.h"
#include "platform/net/IpHelper.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"

#include <xmlrpc-c/abyss.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

extern "C" void xmlrpc_strfree(const char* text);

namespace {

class FuzzHost : public IKSAgentHost {
public:
    FuzzHost() : settings(std::make_unique<CKSServiceConfig>()) {}
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return false; }
    win::DWORD GetServiceThreadId() override { return 0; }
    bool IsVirtualMachine() override { return false; }
    std::unique_ptr<CKSServiceConfig> settings;
    CKSString instanceId;
};

struct World {
    FuzzHost host;
    std::unique_ptr<CKSAgent> agent;
    KSAbyssServer server;
};
World* g_world = nullptr;

void WriteSecrets(const std::string& root) {
    const std::string folder = root + "/secrets";
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/message-secrets";
    std::ofstream(path) << "token_prefix=5E0C3A1B2D4F60718293A4B5C6D7E8F9\ntoken_key=Agent-Token-Key!\n"
                           "token_iv=AgTokIV8\npassword_prefix=9F8E7D6C5B4A39281706F5E4D3C2B1A0\n"
                           "password_key=Agent-Passwd-K16\npassword_iv=AgPwIV-8\n";
    ::chmod(path.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Before any thread starts: the root and the time scale are read from the environment.
    char folder[] = "/tmp/kestrova-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    ::setenv("KESTROVA_ROOT", folder, 1);
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    WriteSecrets(folder);
    {
        // Setup has ended, so that joins run (against the recording stand-ins) instead of waiting.
        CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", win::HKEY_LOCAL_MACHINE, true);
        setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE");
    }
    // Wake-on-LAN packets stay on the loopback network.
    win::test::NetAdapter adapter;
    adapter.name = adapter.description = "fuzz0";
    adapter.mac = {0x02, 0, 0, 0, 0, 1};
    adapter.addresses = {"127.0.9.1"};
    win::test::SetAdapters({adapter});
    KSGetNetworkAddresses(true);
    const char* error = nullptr;
    AbyssInit(&error);
    if (error) std::abort();
    kes::rpc::SetXmlSizeLimit();
    g_world = new World;  // lives for the process, as the agent does
    g_world->agent = std::make_unique<CKSAgent>(g_world->host);
    g_world->agent->m_state = KS_AGENT_RUNNING;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    g_world->server.registry = xmlrpc_registry_new(&env);
    xmlrpc_env_clean(&env);
    if (!g_world->server.registry ||
        !kes::rpc::ServerCreate(g_world->server, "KestrovaAgent", 8080, folder, g_world->server.registry))
        std::abort();
    RegisterRpcMethods(g_world->server.registry, g_world->agent.get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    KSSetSecurityTokenSwitch(data[0] % 8 == 0);
    ++data;
    --size;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // The client's side: the whole request, then its end; the reply is read and dropped.
    std::thread client([fd = pair[1], data, size] {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    TChannel* channel = nullptr;
    struct abyss_unix_chaninfo* info = nullptr;
    const char* error = nullptr;
    ::ChannelUnixCreateFd(pair[0], &channel, &info, &error);
    if (error) {
        xmlrpc_strfree(error);
    } else {
        ::ServerRunChannel(&g_world->server.abyss, channel, info, &error);
        if (error) xmlrpc_strfree(error);
        ::ChannelDestroy(channel);
        std::free(info);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    client.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
