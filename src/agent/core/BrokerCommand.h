// The broker commands of the agent: one delivery of one event to one broker with its retry
// window, the runners that deliver them, and the maker of the communicators they use.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/AgentEventType.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <memory>

class CKSBrokerCommunicator;
struct SessionInfo;

class BrokerCommand {
public:
    // Retry windows in milliseconds from the first attempt.
    static constexpr std::uint32_t kRegisterRetryWindowMs = 3600000;
    static constexpr std::uint32_t kNotificationRetryWindowMs = 300000;
    static constexpr std::uint32_t kRetryPauseMs = 30000;

    explicit BrokerCommand(std::uint32_t retryWindow) : m_retryWindow(retryWindow) {}
    virtual ~BrokerCommand() = default;
    BrokerCommand(const BrokerCommand&) = delete;
    BrokerCommand& operator=(const BrokerCommand&) = delete;

    // The command of an event code: 109, 112 and 113 register, 110 and 111 unregister, every
    // other code is a session notification. Only the notification keeps `session`, which the
    // caller keeps alive until the command is gone.
    static std::shared_ptr<BrokerCommand> Create(std::int32_t code, const SessionInfo* session);

    // One delivery; on failure the broker call's code and text are in the outs.
    virtual bool Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) = 0;

    std::uint32_t GetRetryWindow() const { return m_retryWindow; }

protected:
    // A registration with the identity the communicator kept from the last full one (address
    // change, skipped heartbeat); `succeeded` and `failed` are the lines, with the masked
    // address first.
    static bool RegisterAgain(CKSBrokerCommunicator& communicator, AgentEventType reason, const win::WCHAR* succeeded,
                              const win::WCHAR* failed, std::int32_t& error, CKSString& errorText);

    std::uint32_t m_retryWindow;  // 0: no retry
};

// One attempt.
bool ExecuteBrokerCommand(const std::shared_ptr<CKSBrokerCommunicator>& communicator,
                          const std::shared_ptr<BrokerCommand>& command);
// Attempts every 30000 ms until one succeeds, the command's window has passed or the agent
// stops; true only on success.
bool ExecuteBrokerCommandWithRetry(const std::shared_ptr<CKSBrokerCommunicator>& communicator,
                                   const std::shared_ptr<BrokerCommand>& command);

// A new communicator of the agent for a broker address, with the agent's identity, hardware
// record, metadata and broker trust; the process-wide instance identifier is made first when
// it is still empty. Null when no agent exists or the communicator cannot be made.
std::shared_ptr<CKSBrokerCommunicator> CreateBrokerCommunicator(const win::WCHAR* address, bool autoDiscover);
