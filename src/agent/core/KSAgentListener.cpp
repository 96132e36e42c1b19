// The agent's XML-RPC service: its start and stop, the listener thread over the accept loop,
// the worker job of each connection and the record of which client each worker serves.
#include "agent/core/KSAgent.h"

#include "agent/core/KSAgentEntry.h"
#include "agent/core/RpcRequestContext.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/AbyssServer.h"
#include "agent/rpc/RpcAcceptLoop.h"
#include "agent/rpc/SSLAbyssSocket.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSNamedCriticalSectionFactory.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSThreadPool.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <xmlrpc-c/abyss.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string_view>

using namespace win;

// The library's own release of the texts it hands out (exported, not in its public headers).
extern "C" void xmlrpc_strfree(const char* text);

namespace {

constexpr const char* kServerName = "KestrovaAgent";
constexpr DWORD kAcceptingWaitStepMs = 1000;
constexpr int kAcceptingWaitSteps = 9;

// Start and stop come from the start thread and from the service's control handler.
std::mutex g_serviceLock;

CRITICAL_SECTION* RequestAddressLock() {
    static CRITICAL_SECTION* const section =
        CKSNamedCriticalSectionFactory::GetInstance()->GetCriticalSection(u"ProcessRequest");
    return section;
}

class RequestAddressGuard {
public:
    RequestAddressGuard() { EnterCriticalSection(RequestAddressLock()); }
    ~RequestAddressGuard() { LeaveCriticalSection(RequestAddressLock()); }
    RequestAddressGuard(const RequestAddressGuard&) = delete;
    RequestAddressGuard& operator=(const RequestAddressGuard&) = delete;
};

CKSString DottedAddress(std::uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return CKSString(text);
}

}  // namespace

void CKSAgent::StartXmlRpcServices() {
    kes::TraceScope scope(u"StartXmlRpcServices");
    std::lock_guard<std::mutex> serviceLock(g_serviceLock);
    if (m_pListenSocket) return;
    kes::Log::Trc(u"Starting RPC services");
    // From now on every request must carry the broker's token (and, but for the session
    // program's own methods from 127.0.0.1, its signature); the switch stays on. It goes on
    // before the listener is made: an agent whose port another program holds still registers
    // and notifies, and without the switch it would do so with no token at all.
    KSSetSecurityTokenSwitch(true);
    const WORD port = GetSettings().GetRpcPort();
    if (port == 0) {
        kes::Log::Err(u"Unable to start agent, invalid listener port({}) specified", 0);
        return;
    }

    // A start after a failed one makes everything again.
    FreeServer();
    const char* error = nullptr;
    AbyssInit(&error);
    if (error) {
        kes::Log::Err(u"Failed to initialize {} listening service: {}", u"Kestrova Agent", error);
        xmlrpc_strfree(error);
        return;
    }
    kes::rpc::SetXmlSizeLimit();
    auto server = std::make_shared<KSAbyssServer>();
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    server->registry = xmlrpc_registry_new(&env);
    xmlrpc_env_clean(&env);
    if (server->registry) xmlrpc_registry_disable_introspection(server->registry);
    const std::string folder = Utf16ToUtf8(static_cast<const WCHAR*>(GetInstallFolder()));
    if (!server->registry || !kes::rpc::ServerCreate(*server, kServerName, port, folder.c_str(), server->registry)) {
        kes::Log::Err(u"Failed to initialize {} listening service", u"Kestrova Agent");
        kes::rpc::ServerFree(*server);
        AbyssTerm();
        return;
    }
    std::atomic_store(&m_pServer, server);
    kes::rpc::RegisterRpcMethods(server->registry, this);

    kes::Log::Trc(u"Initializing listener service on port({})", port);
    if (!kes::rpc::ServerInit(*server)) {
        kes::Log::Err(u"Failed to initialize {} listening service", u"Kestrova Agent");
        return;
    }
    m_pListenSocket = server->listenSocket;
    {
        // Said once here, in words an administrator can act on: without the secrets no call is
        // answered and no registration goes out.
        KSMessageSecrets secrets;
        CKSString reason;
        if (!KSLoadMessageSecrets(secrets, reason))
            kes::Log::Err(u"{}; every call fails with error {} and the agent does not register until it can be read",
                          reason, KS_TOKEN_ERROR_CRYPTO);
    }

    RpcAcceptLoop::Owner owner;
    // The stopping flag as well: an agent being destroyed may not have been running yet when
    // its destructor looked at the state.
    owner.stopping = [this] {
        const std::int32_t state = m_state.load();
        return state == KS_AGENT_STOPPING || state == KS_AGENT_STOPPED || IsStopping();
    };
    owner.requestsInProgress = [this] { return static_cast<long>(m_nRequestsInProgress.load()); };
    // Runs on the listener thread, which reads the loop's pointer only while the loop runs. A
    // queued request is not counted: it counts from a worker's start on it to its reply.
    owner.dispatch = [this](std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t address, unsigned served) {
        auto* context = new RpcRequestContext{this, std::move(channel), address, served, m_pAcceptLoop};
        CKSThreadPool* queue = m_pRequestQueue ? m_pRequestQueue.get() : m_pTaskQueue.get();
        // One no worker began when the agent ends goes with its connection.
        auto drop = [](void* argument) { delete static_cast<RpcRequestContext*>(argument); };
        if (!QueueCounted(queue, &CKSAgent::_ProcessRequest, context, drop)) delete context;
    };
    m_pAcceptLoop = std::make_shared<RpcAcceptLoop>(m_pListenSocket, std::move(owner));
    m_state.SetWatcher(m_pAcceptLoop);

    EnterThread();
    DWORD threadId = 0;
    m_hListenerThread = CreateThread(nullptr, 0, &CKSAgent::_RPCListenerThread, this, 0, &threadId);
    if (!m_hListenerThread) {
        kes::Log::Err(u"Could not start listener thread for RPC services, error {}", GetLastError());
        LeaveThread();
        m_state.SetWatcher(nullptr);
        m_pAcceptLoop.reset();
        return;
    }
    for (int step = 0; !m_pListenSocket->IsAccepting() && step < kAcceptingWaitSteps; ++step)
        Sleep(kAcceptingWaitStepMs);
}

void CKSAgent::StopXmlRpcServices() {
    std::lock_guard<std::mutex> serviceLock(g_serviceLock);
    if (!m_pListenSocket) return;
    kes::Log::Trc(u"Stopping RPC services");
    if (m_hListenerThread) {
        // The loop ends at once when asked; handshakes under way are dropped, and jobs already
        // queued or running finish on their own.
        if (m_pAcceptLoop) m_pAcceptLoop->RequestStop();
        WaitForSingleObject(m_hListenerThread, INFINITE);
        CloseHandle(m_hListenerThread);
        m_hListenerThread = nullptr;
        m_state.SetWatcher(nullptr);
        m_pAcceptLoop.reset();
        kes::Log::Trc(u"Terminated RPC listener thread");
    }
    m_pListenSocket->Close();
    m_pListenSocket.reset();
    kes::Log::Trc(u"Closed RPC listener socket");
}

void CKSAgent::StopListener() { StopXmlRpcServices(); }

// A job still serving keeps its own reference: the record is freed when the last one goes.
void CKSAgent::FreeServer() {
    if (!std::atomic_exchange(&m_pServer, std::shared_ptr<KSAbyssServer>())) return;
    AbyssTerm();
}

DWORD CKSAgent::_RPCListenerThread(void* agent) {
    auto* self = static_cast<CKSAgent*>(agent);
    if (!self) {
        kes::Log::Err(u"_RPCListenerThread: Could not get Agent pointer");
        return 1;
    }
    // StartXmlRpcServices counted this thread before it started it.
    struct Leave {
        CKSAgent* agent;
        ~Leave() { agent->LeaveThread(); }
    } leave{self};
    const DWORD result = KSRunAgentEntry(u"CKSAgent::RPCListenerThread exited abnormally! {}", [self] { self->RPCListenerThread(); });
    if (result == 0) KSLeaveCriticalSections();
    // A loop that StopXmlRpcServices ended leaves the agent's state alone: the agent may go on.
    const std::shared_ptr<RpcAcceptLoop> loop = self->m_pAcceptLoop;
    if (!loop || !loop->StopRequested()) self->m_state = KS_AGENT_STOPPED;
    return result;
}

void CKSAgent::RPCListenerThread() {
    kes::TraceScope scope(u"RPCListenerThread");
    const std::shared_ptr<RpcAcceptLoop> loop = m_pAcceptLoop;
    if (!m_pListenSocket || !loop) {
        kes::Log::Err(u"Listen socket uninitialized");
        return;
    }
    m_nRequestsInProgress = 0;
    loop->Run();
}

DWORD CKSAgent::_ProcessRequest(void* argument) {
    auto* context = static_cast<RpcRequestContext*>(argument);
    if (!context) {
        kes::Log::Err(u"_ProcessRequest: Could not get Agent pointer");
        return 1;
    }
    CKSAgent* agent = context->agent;
    if (!agent) {
        delete context;
        return 1;
    }
    ThreadScope running(*agent);
    bool kept = false;
    const DWORD result = KSRunAgentEntry(u"CKSAgent::ProcessRequest exited abnormally! {}", [&] {
        kept = agent->ProcessRequest(context->channel, context->clientAddress, &context->served);
    });
    if (result == 0) KSLeaveCriticalSections();
    // Between requests the connection waits in the listener's poll, not on this worker.
    if (result != 0 && kept)
        if (const std::shared_ptr<RpcAcceptLoop> listener = context->listener.lock())
            listener->Park(std::move(context->channel), context->clientAddress, context->served);
    delete context;
    return result;
}

bool CKSAgent::ProcessRequest(std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t clientAddress, unsigned* served) {
    const CKSString address = DottedAddress(clientAddress);
    {
        RequestAddressGuard guard;
        m_requestAddresses[GetCurrentThreadId()] = address;
    }
    const std::u16string name = address.IsEmpty() ? std::u16string(u"ProcessRequest")
                                                  : u"ProcessRequest(" + kes::Log::Obfuscate(static_cast<const WCHAR*>(address)) + u")";
    kes::TraceScope scope(name, true);
    // The request counts from the worker's start on it (its look-up below included) to its reply.
    ++m_nRequestsInProgress;
    // Once a connection, before its first request, as when one worker served all of them.
    if (!served || *served == 0) RediscoverExpiredBroker();
    const std::shared_ptr<KSAbyssServer> server = std::atomic_load(&m_pServer);
    kes::rpc::RequestCounter counter{&m_nRequestsInProgress, true};
    kes::rpc::KeptConnection connection{served ? *served : 0};
    bool kept = false;
    if (server && channel)
        kept = kes::rpc::ServeChannel(*server, channel, &counter, served ? &connection : nullptr);
    else
        --m_nRequestsInProgress;
    if (served) *served = connection.served;
    RestartAfterReply();
    return kept;
}

void CKSAgent::RediscoverExpiredBroker() {
    if (!ReadAutoDiscover()) return;
    // One request thread at a time: the others then find the address renewed.
    std::lock_guard<std::mutex> hold(m_requestRediscoveryLock);
    const std::shared_ptr<CKSBrokerCommunicator> communicator = GetCommunicator();
    if (!communicator) return;
    // An address without a time to live (a configured one) does not run out.
    const std::int64_t ttl = communicator->GetTtl();
    if (ttl == 0 || CKSRpcCommunicator::NowSeconds() - communicator->GetTtlStart() < ttl) return;
    CKSDns dns(u"_connection_broker._tcp");
    KSSrvRecord record{};
    if (!dns.FindActiveAddress(record, communicator.get(), nullptr) || !record.found) return;
    if (std::u16string_view(record.target) == std::u16string_view(static_cast<const WCHAR*>(communicator->GetAddress())))
        return;
    UpdateBrokerAddress(record);
    SendEventSync(AgentEventAgentStart);
}

CKSString CKSAgent::GetRequestAddress() {
    CKSString address;
    LookupRequestAddress(address);
    return address;
}

CKSString* CKSAgent::LookupRequestAddress(CKSString& address) {
    RequestAddressGuard guard;
    m_requestAddresses.Lookup(GetCurrentThreadId(), address);
    return &address;
}

bool CKSAgent::IsRequestFromLocalHost() {
    const CKSString address = GetRequestAddress();
    if (address.IsEmpty()) {
        kes::Log::Err(u"Unable to determine address of request");
        return false;
    }
    if (address == u"127.0.0.1") return true;
    const KSNetworkAddressList adapters = KSGetNetworkAddresses(false);
    for (POSITION at = adapters.GetHeadPosition(); at;) {
        const KSNetworkAddress& adapter = adapters.GetNext(at);
        if (_wcsicmp(adapter.addressText, address) == 0) return true;
    }
    return false;
}
