// The public half of the certificate the agent's listener serves, written by the agent for the
// session programs, which pin it: every account may read it, only the agent's account writes it,
// and the private key stays with the agent.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

// The file's name in the agent's certificate folder "tpc".
inline constexpr const win::WCHAR* KS_AGENT_PUBLIC_CERTIFICATE = u"agent.crt";

// Writes the process's server certificate (no key) as `folder`\agent.crt, mode 0644, replacing
// the file whole (a reader sees the old certificate or the new one). False, logged, when there is
// no certificate yet or the file cannot be written.
bool KSWriteAgentPublicCertificate(const std::u16string& folder);
