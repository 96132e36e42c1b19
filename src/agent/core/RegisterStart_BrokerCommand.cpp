/*
 * Registers the agent with one broker at agent start. Execute gathers the machine's state from the
 * agent singleton, sends it in one Register call and, on success, stores the public address and
 * logs the broker's version. A false result leaves the agent's stored address as it was.
 */
#include "agent/core/RegisterStart_BrokerCommand.h"

#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/ImageState.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/logging/Log.h"

#include <cstdio>

namespace {
constexpr std::int32_t kProductId = 1;
constexpr const char* kAgentVersion = "2024.1.4.0";
}  // namespace

bool RegisterStart_BrokerCommand::Execute(CKSBrokerCommunicator& communicator, std::int32_t& error,
                                          CKSString& errorText) {
    CKSAgent* agent = CKSAgent::GetInstance();
    // Without an agent the error outputs stay untouched.
    if (!agent) return false;
    CKSString setupState;
    GetImageState(setupState);
    // A null version tells Register that no USB support is installed.
    const CKSVersion* usbVersion =
        agent->m_pUSBManager && agent->m_pUSBManager->IsInstalled() ? &agent->m_pUSBManager->GetVersion() : nullptr;
    // A local copy goes to Register by pointer and is stored in the agent after success only.
    CKSString publicAddress = agent->GetPublicAddress();
    const bool registered =
        communicator.Register(kProductId, agent->m_hostUuid, kAgentVersion, agent->m_capabilities.load(),
                              agent->ReadRpcPort(), nullptr, setupState, usbVersion, &agent->m_installedSenders,
                              AgentEventAgentStart, &publicAddress, &error, &errorText);
    const CKSString address = communicator.GetAddress();
    if (!registered) {
        kes::Log::Err(u"Unable to register with broker({}), error {}, {}", kes::Log::Obfuscate(address), error,
                      errorText);
        return false;
    }
    agent->SetPublicAddress(publicAddress);
    CKSString versionText;
    {
        // The version text is written into the communicator's shared object, so its lock is held;
        // the copy lets logging run unlocked.
        CKSAutoLock lock(communicator.GetLock());
        CKSVersion& version = communicator.GetBrokerVersion();
        std::snprintf(version.m_text, sizeof version.m_text, "%d.%d.%d.%d", version.m_major, version.m_minor,
                      version.m_build, version.m_revision);
        versionText = CKSString(version.m_text);
    }
    kes::Log::Inf(u"Registered with broker({}), cluster({}), version({})", kes::Log::Obfuscate(address),
                  kes::Log::Obfuscate(communicator.GetClusterId()), versionText);
    return true;
}
