#include "agent/core/BrokerCommand.h"

#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSIdentifiers.h"

#include <new>
#include <string>

std::shared_ptr<CKSBrokerCommunicator> CreateBrokerCommunicator(const win::WCHAR* address, bool autoDiscover) {
    CKSAgent* agent = CKSAgent::GetInstance();
    if (!agent) return nullptr;
    CKSString& instanceId = agent->GetHost().GetInstanceId();
    if (instanceId.IsEmpty()) KSCreateGuidString(instanceId);

    CKSServiceConfig& settings = agent->GetSettings();
    std::shared_ptr<CKSBrokerCommunicator> communicator(new (std::nothrow) CKSBrokerCommunicator(
        settings.GetAgentID(), instanceId, u"Kestrova Agent", address, autoDiscover, false, &agent->m_rackLocation));
    if (!communicator) return nullptr;
    // Every communicator of the agent checks the broker as the agent's settings say.
    kes::KesSSLClientTrust trust;
    trust.verifyServer = settings.GetBrokerCertificateCheck();
    trust.caFile = std::u16string(settings.GetBrokerCAFile());
    communicator->SetTrust(trust);
    {
        CKSAutoLock lock(communicator->GetLock());
        communicator->GetMetadata() = agent->GetMetadata();
    }
    return communicator;
}
