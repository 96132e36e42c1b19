// The facts about this machine that the agent's registration and its replies hand the broker:
// each builder adds its members to a struct being built and sends nothing.
#pragma once
#include "shared/broker/records/KSRackLocation.h"
#include "shared/broker/records/KSInstalledSenders.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <map>
#include <vector>

// The cloud instance facts the agent gathered, by name, in name order.
using KSMetadataMap = std::map<CKSString, CKSString>;

// One process of the process list.
struct KSProcessInfo {
    win::DWORD processId = 0;
    CKSString baseName;
    std::uint64_t workingSet = 0;  // bytes
    double cpuPercent = 0.0;
    std::uint64_t cpuTime = 0;  // 100-ns units
};

// Kept for the agent's controller plug-ins; carries nothing.
class CKSControllerParams {
public:
    virtual ~CKSControllerParams() = default;
};

// The agent's identity members (AGENT_UUID ... MAC_LIST). The identity is kept process-wide:
// a nonzero number or a non-empty text replaces the kept one, anything else sends the kept one,
// so a later registration without identity arguments repeats the first one's.
void KSAddAgentInfo(std::int32_t productId, const win::WCHAR* hostUuid, const char* agentVersion,
                    std::uint32_t capabilities, std::uint16_t rpcPort, const CKSVersion* usbVersion,
                    const win::WCHAR* agentId, const win::WCHAR* instanceId, const win::WCHAR* computerUuid,
                    const CKSInstalledSenders* senders, const KSENCLOSUREINFO& enclosure, CKSRpcArgs& args);
// The host's hardware and Windows facts (HOST_NAME ... GPU_LIST). WMI is asked without
// initialising COM: the calling thread must have done so, or the WMI members are left out.
void KSAddHostInfo(CKSRpcArgs& args);
// PCOIP_DEVICE_ID_LIST: the PCoIP host cards the PCoIP agent program reports, else the PCoIP
// devices on the PCI bus. The search runs once per process; later calls send what it found.
void KSAddPCoIPInfo(CKSRpcArgs& args);
// METADATA: one string member per pair, only when the map is not empty.
void KSAddMetadata(const KSMetadataMap& metadata, CKSRpcArgs& args);
// PROCESS_LIST: every process that opens, with its CPU share over one second.
void KSAddProcessList(CKSRpcArgs& args);
// Kernel plus user time of the process in 100-ns units; 0 when it does not open.
std::uint64_t KSGetProcessCpuTime(win::DWORD processId);

namespace kes::test {
// Forgets the process-wide registration data (identity, drives, GPUs, PCoIP search), as a
// fresh process would start.
void ResetRegistrationData();
}  // namespace kes::test
