// The session program's XML-RPC client of the agent on this machine: "Agent.Register" at
// start-up and "Agent.SessionNotification" for the session's idle events, on 127.0.0.1 at the
// port the agent publishes in the desktop settings block, with the message token.
#pragma once
#include "shared/broker/transport/KSRpcCommunicator.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

// What "Agent.Register" answers.
struct KSAgentRegistration {
    win::DWORD versionMajor = 0;
    win::DWORD versionMinor = 0;
    win::DWORD versionBuild = 0;
    win::DWORD versionRevision = 0;
    CKSString agentId;
    CKSString agentInstanceId;
    win::DWORD capabilities = 0;
};

class CKSAgentCommunicator : public CKSRpcCommunicator {
public:
    // Error code of a notification without an event.
    static constexpr std::int32_t kUnknownEvent = 111;

    // Switches the process's security token on, for the life of the process.
    CKSAgentCommunicator(const win::WCHAR* address = nullptr, win::USHORT port = 8080);
    ~CKSAgentCommunicator() override;

    // The outs may be null. False with the fault, the reply's ERROR and ERROR_TEXT, or the
    // failed check of the reply's token.
    bool Register(KSAgentRegistration& result, std::int32_t* errorCode, CKSString* errorText);
    // An event code 0 posts nothing and fails with 111.
    bool SessionNotification(std::int32_t eventCode, const win::WCHAR* user, const win::WCHAR* domain,
                             std::int32_t* errorCode, CKSString* errorText);

    CKSString m_agentInstanceId;  // sent by the host-agent calls, which nothing makes here
};
