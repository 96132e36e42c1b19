// The process-wide registration data that the builders share, behind one lock.
#pragma once
#include "shared/broker/records/KSInstalledSenders.h"
#include "platform/sync/CriticalSection.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>
#include <memory>

namespace kes::registration {

struct Data {
    // identity cache
    std::int32_t productId = 0;
    CKSString hostUuid;
    CKSString agentVersion;
    std::uint32_t capabilities = 0;
    std::uint16_t rpcPort = 0;
    CKSVersion usbVersion;
    CKSString agentId;
    CKSString instanceId;
    CKSString computerUuid;
    CKSInstalledSenders senders;
    // read once per process
    std::unique_ptr<CKSRpcArgsArray> drives = std::make_unique<CKSRpcArgsArray>();
    std::unique_ptr<CKSRpcArgsArray> gpus = std::make_unique<CKSRpcArgsArray>();
    std::unique_ptr<CKSRpcArgsArray> pcoipDevices = std::make_unique<CKSRpcArgsArray>();
    bool pcoipDone = false;
};

// The registration-data lock; made on first use, lives until exit.
win::CRITICAL_SECTION* Lock();
// The data; read and written only under Lock().
Data& Shared();

}  // namespace kes::registration
