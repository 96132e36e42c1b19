// One accepted connection whose next request has begun to arrive, on its way from the listener to
// a worker of the agent's request queue.
#pragma once
#include <cstdint>
#include <memory>

class CKSAgent;
class RpcAcceptLoop;
class SSLAbyssSocket;

struct RpcRequestContext {
    CKSAgent* agent = nullptr;
    std::shared_ptr<SSLAbyssSocket> channel;  // accepted and handshaken
    std::uint32_t clientAddress = 0;          // IPv4, network byte order, as accept reported it
    unsigned served = 0;                      // requests the connection answered before this one
    std::weak_ptr<RpcAcceptLoop> listener;    // where the connection waits for its next request
};
