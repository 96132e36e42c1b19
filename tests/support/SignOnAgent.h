// The real agent (build/bin/KestrovaAgent /debug) in the test's root, set up for the agent's
// sign-on: SignOnEnabled on, DisableCAD 1 under both keys, no legal notice, the console session
// without a user, the message secrets and the broker's key stored, so that it waits for the
// credential provider's answer. The test calls it as the broker does (AgentClient).
#pragma once
#include "support/AgentClient.h"
#include "support/PeerProcess.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kes::test {

class SignOnAgent {
public:
    SignOnAgent() = default;
    ~SignOnAgent();  // the agent stopped
    SignOnAgent(const SignOnAgent&) = delete;
    SignOnAgent& operator=(const SignOnAgent&) = delete;

    // Prepares the current root and starts the agent with the time scale; true once it listens.
    bool Start(const std::string& timeScale = "1");
    std::uint16_t Port() const { return m_port; }

    // "TS.Desktop.Login" or "TS.Desktop.Unlock" with the texts; the reply struct (Null when none).
    Json Command(const std::string& method, const std::string& user, const std::string& password,
                 const std::string& domain) const;
    // The agent's log so far.
    static std::string Log();

private:
    std::uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_agent;
};

}  // namespace kes::test
