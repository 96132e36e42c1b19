// The broker's side of the agent's XML-RPC service for tests: tests/peers/agent_client.py calls
// the agent over TLS with the message token and its signature (or leaves out or spoils either).
// The agent side is prepared here too: the message secrets in the test's root and the broker's
// key pair (made once and kept in the build tree), whose public half a test stores for the agent.
#pragma once
#include "support/Json.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kes::test {

struct AgentCall {
    std::string method;
    std::string membersJson = "{}";  // plain JSON values; {"$base64": B64} for binary
    std::string token = "valid";     // "valid", "omit" or "spoil"
    std::string signature = "valid";
    std::string peer;                // the broker identifier the token carries
    std::string source;              // a local address to call from (127.0.0.x); empty: any
    int repeat = 1;
    std::chrono::milliseconds bound{60000};
};

class AgentClient {
public:
    explicit AgentClient(std::uint16_t port, std::string host = "127.0.0.1") : m_port(port), m_host(std::move(host)) {}

    // {"results": [reply, ...]}, {"fault": {...}} or {"error": text}; {"error": ...} also when
    // the client could not run.
    Json Call(const AgentCall& call) const;
    // The first reply of a call, Null when there was none.
    Json Reply(const AgentCall& call) const;

    // Writes the message secrets (owner-only) into the current platform root.
    static bool WriteSecrets();
    static std::string SecretsPath();
    // The broker's key pair as PEM files; made on first use.
    static const std::string& BrokerKeyFile();
    static std::string BrokerPublicKeyPem();

private:
    std::uint16_t m_port;
    std::string m_host;
};

}  // namespace kes::test
