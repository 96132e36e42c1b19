// The agent's HTTP server, serving "/RPC2" over the agent's TLS channels. Abyss from xmlrpc-c
// keeps the server record; its channel entry serves one request per connection only, so the
// HTTP/1.1 request loop (keep-alive up to 30 requests, its time limits and error replies) runs
// here on the TLS channel and hands each body to the xmlrpc-c method registry.
#pragma once
#include "agent/rpc/SSLAbyssSocket.h"

// Abyss's header defines TRUE and FALSE as macros: kept inside it, so win::TRUE stays a name.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#include <xmlrpc-c/abyss.h>
#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")
#include <xmlrpc-c/server.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// The server record: Abyss's own server and what the agent keeps beside it.
struct KSAbyssServer {
    KSAbyssServer() = default;
    ~KSAbyssServer();  // frees what ServerFree would, for an owner that never called it
    KSAbyssServer(const KSAbyssServer&) = delete;
    KSAbyssServer& operator=(const KSAbyssServer&) = delete;

    TServer abyss{};
    bool created = false;
    std::shared_ptr<SSLAbyssSocket> listenSocket;
    win::USHORT port = 0;
    bool acceptsConnections = false;
    bool socketBound = false;
    bool madeOwnSocket = false;  // the agent's own listening channel is never freed with the server
    xmlrpc_registry* registry = nullptr;  // owned by the server record when set, freed with it
    xmlrpc_registry* rpcRegistry = nullptr;  // the methods "/RPC2" dispatches to (ServerCreate's)
};

// One served connection: the channel and Abyss's read buffer (at most 4095 bytes filled, so
// the data stays terminated).
struct KSAbyssConnection {
    std::shared_ptr<SSLAbyssSocket> channel;
    char buffer[4096] = {};
    std::size_t fill = 0;
    std::size_t position = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesWritten = 0;
    bool trace = false;
};

namespace kes::rpc {

// Time limits of one connection, on the platform clock (and its time scale).
constexpr win::DWORD kFirstByteTimeoutMs = 15000;   // the keep-alive time-out
constexpr win::DWORD kWholeRequestTimeoutMs = 30000;
constexpr unsigned kKeepaliveTimeoutSeconds = 15;
constexpr unsigned kKeepaliveMaxConnections = 30;
constexpr unsigned kTimeoutSeconds = 15;
constexpr int kListenBacklog = 16;
// The largest request the XML-RPC library accepts; set once when the agent starts.
constexpr std::size_t kXmlSizeLimit = 4u * 1024 * 1024;
void SetXmlSizeLimit();

// Makes the server record with the agent's settings and "/RPC2" bound to the registry; other
// paths answer 404. No socket yet.
bool ServerCreate(KSAbyssServer& server, const char* name, win::USHORT port, const char* documentFolder,
                  xmlrpc_registry* registry);
// The method table's registration, run at each listener start with the new registry and the
// agent as the handlers' user data: the agent's own table (the default, which the agent sets),
// or one a test sets instead. Neither set, nothing is registered.
using MethodRegistrar = void (*)(xmlrpc_registry* registry, void* agent);
void SetMethodRegistrar(MethodRegistrar registrar);
void SetDefaultMethodRegistrar(MethodRegistrar registrar);
void RegisterRpcMethods(xmlrpc_registry* registry, void* agent);

// Makes, binds and listens on the listening channel, with the "Socket error" lines.
void createAndBindSocket(KSAbyssServer& server);
bool ServerInit(KSAbyssServer& server);
// Frees Abyss's record; the listening channel stays open unless the server made it itself.
void ServerFree(KSAbyssServer& server);

// The listener's count of requests in progress: a request counts from its first bytes (the first
// one of a connection from its accept, when the dispatcher counted it) until its reply is made.
struct RequestCounter {
    std::atomic<std::int32_t>* inProgress = nullptr;
    bool firstCounted = false;
};

// How long the worker that wrote a kept connection's reply waits for its next request before
// handing the connection back: a caller that asks again at once is served by the same worker,
// with no hand-over through the listener; a silent one holds the worker no longer than this.
constexpr win::DWORD kNextRequestWaitMs = 2;

// What a kept connection carries between the workers that serve its requests: how many it has
// served, so that the 30-request limit holds for the connection, not for each worker's share,
// and how long a worker waits for the next request after a reply (0: not at all).
struct KeptConnection {
    unsigned served = 0;
    win::DWORD nextRequestWaitMs = kNextRequestWaitMs;
};

// Serves the requests of one accepted channel on the calling thread (handlers run here) and
// returns when the connection is done: after 30 requests, a reply without keep-alive, an error
// reply, or a client that was silent or slow past its limit. With `kept`, a connection that
// keep-alive keeps and whose next request has not begun to arrive within `kept`'s short wait is
// not waited for here: the call returns true, with the requests served so far in `kept` (which
// also says how many were served before), for the caller to wait for the next request without a
// thread.
bool ServeChannel(KSAbyssServer& server, const std::shared_ptr<SSLAbyssSocket>& channel,
                  RequestCounter* counter = nullptr, KeptConnection* kept = nullptr);

// Called by a handler on the thread serving its connection: the connection ends once the
// current reply is written (no further request is read). False when the thread serves none.
bool EndConnectionAfterReply();

// The reading rule of a connection: waits for readable data (decrypted bytes pending count at
// once), reads at most what is available and what fits below 4095 bytes; a TLS record without
// application data waits again. False when the time ran out or the peer closed or failed.
bool ConnRead(KSAbyssConnection& connection, win::DWORD timeoutMs);
bool ConnWrite(KSAbyssConnection& connection, const void* data, std::size_t length);

}  // namespace kes::rpc
