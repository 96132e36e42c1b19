/*
 * Turns agent events into broker commands, runs commands against a communicator and builds the
 * agent's communicators. Both runners take a communicator and a command: one calls Execute once,
 * the other repeats it until it succeeds, the command's retry window ends or the agent is
 * stopping. New communicators draw on the CKSAgent singleton: settings and the instance identifier
 * are read under the agent's settings lock, and the metadata is copied under the communicator's
 * own lock.
 */
#include "agent/core/BrokerCommand.h"

#include "agent/core/KSAgent.h"
#include "agent/core/RegisterAddressChange_BrokerCommand.h"
#include "agent/core/RegisterSkippedHeartbeat_BrokerCommand.h"
#include "agent/core/RegisterStart_BrokerCommand.h"
#include "agent/core/SessionNotification_BrokerCommand.h"
#include "agent/core/Unregister_BrokerCommand.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/ImageState.h"
#include "platform/rt/Clock.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/Log.h"

#include <new>
#include <string>

using win::WCHAR;

// ---- Commands ----

std::shared_ptr<BrokerCommand> BrokerCommand::Create(std::int32_t code, const SessionInfo* session) {
    // The session is used only in the default case, which also takes any code not listed. Stop and
    // shutdown share one command type and are told apart by the code passed to it.
    switch (code) {
    case AgentEventAgentStart: return std::make_shared<RegisterStart_BrokerCommand>();
    case AgentEventAddressChange: return std::make_shared<RegisterAddressChange_BrokerCommand>();
    case AgentEventHeartbeatSkipped: return std::make_shared<RegisterSkippedHeartbeat_BrokerCommand>();
    case AgentEventAgentStop:
    case AgentEventSystemShutdown: return std::make_shared<Unregister_BrokerCommand>(code);
    default: return std::make_shared<SessionNotification_BrokerCommand>(code, session);
    }
}

// Registers with only the current image state and the reason filled in. The caller's texts must
// fit the values logged: succeeded gets the address, failed gets the address, the error and its
// text.
bool BrokerCommand::RegisterAgain(CKSBrokerCommunicator& communicator, AgentEventType reason, const WCHAR* succeeded,
                                  const WCHAR* failed, std::int32_t& error, CKSString& errorText) {
    CKSString setupState;
    GetImageState(setupState);
    const bool registered = communicator.Register(0, nullptr, nullptr, 0, 0, nullptr, setupState, nullptr, nullptr,
                                                  reason, nullptr, &error, &errorText);
    const std::u16string address = kes::Log::Obfuscate(communicator.GetAddress());
    if (registered)
        kes::Log::Inf(succeeded, address);
    else
        kes::Log::Err(failed, address, error, errorText);
    return registered;
}

// ---- Runners ----

bool ExecuteBrokerCommand(const std::shared_ptr<CKSBrokerCommunicator>& communicator,
                          const std::shared_ptr<BrokerCommand>& command) {
    if (!communicator || !command) return false;
    std::int32_t error = 0;
    CKSString errorText;
    if (command->Execute(*communicator, error, errorText)) return true;
    kes::Log::Err(u"Unable to communicate with broker({}), error {}, {}", kes::Log::Obfuscate(communicator->GetAddress()),
                  error, errorText);
    return false;
}

// Makes the first attempt before looking at the window, so even a window of 0 gets one try.
// Without an agent there is no second try, since the pause and the stop check both need it.
bool ExecuteBrokerCommandWithRetry(const std::shared_ptr<CKSBrokerCommunicator>& communicator,
                                   const std::shared_ptr<BrokerCommand>& command) {
    if (!communicator || !command) return false;
    CKSAgent* agent = CKSAgent::GetInstance();
    const win::ULONGLONG started = win::GetTickCount64();
    std::int32_t error = 0;
    CKSString errorText;
    bool delivered = command->Execute(*communicator, error, errorText);
    while (!delivered) {
        const win::ULONGLONG elapsed = win::GetTickCount64() - started;
        // Elapsed time includes the time spent inside Execute. The test comes before the pause, so
        // a last attempt can begin after the window has ended: with a window of 600000 ms and
        // 599000 elapsed, the loop still pauses and tries again.
        if (elapsed >= command->GetRetryWindow()) {
            // Whole minutes, rounded down: 150000 ms is logged as 2.
            kes::Log::Err(u"Unable to communicate with broker({}) during '{}' minutes, last error {}, {}",
                          kes::Log::Obfuscate(communicator->GetAddress()), elapsed / 60000, error, errorText);
            return false;
        }
        if (!agent) return false;
        agent->SleepUnlessStopping(BrokerCommand::kRetryPauseMs);
        // The pause can end early because the agent is stopping; the command is then given up
        // without an error line.
        if (agent->IsStopping()) return false;
        // Cleared so that the final log line shows the latest attempt's error and not an older
        // one.
        error = 0;
        errorText.Empty();
        delivered = command->Execute(*communicator, error, errorText);
    }
    return true;
}

// ---- Communicators ----

std::shared_ptr<CKSBrokerCommunicator> CreateBrokerCommunicator(const WCHAR* address, bool autoDiscover) {
    CKSAgent* agent = CKSAgent::GetInstance();
    if (!agent) return nullptr;
    // Notification tasks make communicators at the same time; the settings' getters write
    // the values they read, and the first of them makes the instance identifier.
    CKSString agentId, caFile, instanceId;
    bool verify = true;
    {
        std::lock_guard<std::mutex> lock(agent->m_settingsReadLock);
        // A reference, so a new identifier is stored in the host and later communicators reuse it.
        // Without the lock two threads could both find it empty and make different ones.
        CKSString& id = agent->GetHost().GetInstanceId();
        if (id.IsEmpty()) KSCreateGuidString(id);
        instanceId = id;
        CKSServiceConfig& settings = agent->GetSettings();
        agentId = settings.GetAgentID();
        verify = settings.GetBrokerCertificateCheck();
        caFile = settings.GetBrokerCAFile();
    }
    // With nothrow a failed allocation of the communicator gives null, which is tested below,
    // instead of an exception.
    std::shared_ptr<CKSBrokerCommunicator> communicator(new (std::nothrow) CKSBrokerCommunicator(
        agentId, instanceId, u"Kestrova Agent", address, autoDiscover, false, &agent->m_rackLocation));
    if (!communicator) return nullptr;
    // Every communicator of the agent checks the broker as the agent's settings say.
    kes::KesSSLClientTrust trust;
    trust.verifyServer = verify;
    trust.caFile = std::u16string(caFile);
    // Set before the communicator is handed out, so the caller cannot connect with other trust
    // settings by accident.
    communicator->SetTrust(trust);
    {
        CKSAutoLock lock(communicator->GetLock());
        communicator->GetMetadata() = agent->GetMetadata();
    }
    return communicator;
}
