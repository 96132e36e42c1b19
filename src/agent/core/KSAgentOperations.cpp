// The agent's stop notification, its broker address updates, the interruptible sleep of the
// broker retries and the broker discovery of the start thread.
#include "agent/core/KSAgent.h"

#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/process/Thread.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/logging/Log.h"

#include <algorithm>
#include <vector>

using namespace win;

// A code other than 0 is taken as the event itself. 0 asks for the reason to be worked out from
// the host, where a stop request wins over a shutdown; with neither flag set, the event stays the
// one cast from 0.
void CKSAgent::NotifyStop(std::int32_t code, const WCHAR* target) {
    AgentEventType event = static_cast<AgentEventType>(code);
    if (code == 0) {
        if (m_host.IsStopRequested())
            event = AgentEventAgentStop;
        else if (m_host.IsShuttingDown())
            event = AgentEventSystemShutdown;
    }
    ProcessEvent(event, nullptr, target);
}

void CKSAgent::UpdateBrokerAddress(const KSSrvRecord& record) {
    const std::shared_ptr<CKSBrokerCommunicator> communicator = GetCommunicator();
    const CKSString current = communicator ? communicator->GetAddress() : CKSString();
    kes::Log::Dig(u"Updating broker address '{}'-->'{}'", kes::Log::Obfuscate(current),
                  kes::Log::Obfuscate(record.target));
    if (communicator) communicator->SetBrokerAddress(record.target, record.ttl, record.ttlStart);
    const std::vector<CKSString> addresses{CKSString(record.target)};
    GetSettings().SetBrokerAddresses(addresses);
    // Cleared first, so that the list is rebuilt from the one discovered address and keeps no
    // earlier broker.
    if (m_pRegisteredBrokers) {
        m_pRegisteredBrokers->Clear();
        m_pRegisteredBrokers->Synchronize(addresses);
    }
}

void CKSAgent::SleepUnlessStopping(std::uint32_t milliseconds) {
    while (milliseconds > 0) {
        if (m_bStopping.load()) return;
        // The minimum keeps the unsigned count from wrapping in the last round: 250 ms with a step
        // of 100 would sleep 100, 100 and 50. A stop is noticed at the next round, after about one
        // step at most.
        const std::uint32_t step = std::min<std::uint32_t>(milliseconds, kSleepStepMs);
        Sleep(step);
        milliseconds -= step;
    }
}

void CKSAgent::DiscoverBroker(const WCHAR* target) {
    CKSServiceConfig& settings = GetSettings();
    const std::shared_ptr<CKSBrokerCommunicator> communicator = GetCommunicator();
    if (settings.GetAutoDiscover()) {
        CKSDns dns(u"_connection_broker._tcp");
        KSSrvRecord record{};
        if (dns.FindActiveAddress(record, communicator.get(), nullptr) && record.found)
            UpdateBrokerAddress(record);
        else
            kes::Log::Err(u"Unable to find active broker, configure broker address");
    } else if (!communicator || communicator->GetAddress().IsEmpty()) {
        kes::Log::Inf(u"Connection Broker address is not configured");
    }
    // Reached whether or not the lookup above found a broker: the start event goes out if at least
    // one broker is registered, and with an empty list nothing is sent.
    if (m_pRegisteredBrokers && m_pRegisteredBrokers->GetCount() > 0)
        ProcessEvent(AgentEventAgentStart, nullptr, target);
}
