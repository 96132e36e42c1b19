// libFuzzer harness of the agent's request path: the bytes a client sends after the TLS layer
// go into one end of a socket pair, and Abyss serves the other end with the agent's registered
// method table, through the request frame to each handler's result.
//
// The first input byte chooses the message tokens: a multiple of 8 switches them on (so the
// token checks are fuzzed), anything else off (so inputs reach the handlers). The rest is the
// HTTP request. Everything runs in a temporary platform root, at a high time scale.
//
// Two other inputs that cross from another process are read here too, chosen by a leading tag:
// "KSC\x01" and then the bytes a second client instance leaves in the command block (the first
// instance's read of its record), "KSL\x01" and then a credential tile's serialization for the
// "Negotiate" package (the logon screen's unpack).
#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentHost.h"
#include "agent/core/RpcMethods.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/AbyssServer.h"
#include "connect/app/KSCommandBlock.h"
#include "standins/logonui/LogonSerialization.h"
#include "platform/net/IpHelper.h"
#include "platform/security/Lsa.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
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
#include <vector>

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
    CKSCommandBlock commands;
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

bool Tagged(const std::uint8_t* data, std::size_t size, const char (&tag)[5]) {
    return size >= 4 && std::memcmp(data, tag, 4) == 0;
}

// The record as another process left it in the block, read as the first instance reads it, and
// every text field used as the command handler uses it.
void ReadCommandRecord(const std::uint8_t* data, std::size_t size) {
    win::HANDLE mapping = win::OpenFileMappingW(win::FILE_MAP_ALL_ACCESS, win::FALSE, CKSCommandBlock::BLOCK_NAME);
    void* view = mapping ? win::MapViewOfFile(mapping, win::FILE_MAP_ALL_ACCESS, 0, 0, sizeof(KSCOMMANDPARAMS)) : nullptr;
    if (view) {
        std::memset(view, 0, sizeof(KSCOMMANDPARAMS));
        std::memcpy(view, data, size < sizeof(KSCOMMANDPARAMS) ? size : sizeof(KSCOMMANDPARAMS));
        win::UnmapViewOfFile(view);
    }
    if (mapping) win::CloseHandle(mapping);
    KSCOMMANDPARAMS params;
    if (!g_world->commands.Take(params)) return;
    std::size_t total = params.m_port + (params.m_anyMachine ? 1u : 0u) + (params.m_exit ? 1u : 0u);
    for (const win::WCHAR* field : {params.m_address, params.m_usbAddress, params.m_xyLocIuid, params.m_userName,
                                    params.m_password, params.m_domain, params.m_machine, params.m_connectionFile})
        total += std::u16string(field).size();
    if (total == 0xFFFFFFFFu) std::abort();  // keeps the reads
}

void UnpackLogon(const std::uint8_t* data, std::size_t size) {
    std::vector<win::BYTE> bytes(data, data + size);  // a buffer of the input's own size
    win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    serialization.ulAuthenticationPackage = win::KES_NEGOTIATE_PACKAGE_ID;
    serialization.cbSerialization = static_cast<win::ULONG>(bytes.size());
    serialization.rgbSerialization = bytes.data();
    logonui::LogonCredentials credentials;
    logonui::UnpackSerialization(serialization, credentials);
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
    if (!g_world->commands.Create()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (Tagged(data, size, "KSC\x01")) {
        ReadCommandRecord(data + 4, size - 4);
        return 0;
    }
    if (Tagged(data, size, "KSL\x01")) {
        UnpackLogon(data + 4, size - 4);
        return 0;
    }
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
