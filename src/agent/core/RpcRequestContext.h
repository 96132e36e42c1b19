// One accepted connection on its way from the listener to a worker of the agent's task queue.
#pragma once
#include <cstdint>
#include <memory>

class CKSAgent;
class SSLAbyssSocket;

struct RpcRequestContext {
    CKSAgent* agent = nullptr;
    std::shared_ptr<SSLAbyssSocket> channel;  // accepted and handshaken
    std::uint32_t clientAddress = 0;          // IPv4, network byte order, as accept reported it
};
