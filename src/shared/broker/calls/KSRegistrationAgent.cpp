// The agent's identity members of the registration, from the process-wide identity cache.
#include "shared/broker/calls/KSRegistrationData.h"

#include "shared/broker/calls/KSRegistrationDataInternal.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSNetwork.h"

using win::WCHAR;

namespace {

// Null and a text that begins with its terminator both mean no value, so a caller can pass either
// one and keep what the cache holds.
bool Given(const WCHAR* text) { return text && *text; }

bool AnyNonzero(const CKSVersion& v) { return v.m_major || v.m_minor || v.m_build || v.m_revision; }

// Builds the nesting from the inside out: the TYPE204 struct is filled before it goes into SMBIOS,
// and SMBIOS is complete before it goes into the request.
void AddEnclosure(const KSENCLOSUREINFO& enclosure, CKSRpcArgs& args) {
    CKSRpcArgs type204;
    type204.SetString(u"RACK_NAME", enclosure.rackName);
    type204.SetString(u"ENCLOSURE_NAME", enclosure.enclosureName);
    type204.SetString(u"ENCLOSURE_MODEL", enclosure.enclosureModel);
    type204.SetString(u"ENCLOSURE_SERIAL", enclosure.enclosureSerial);
    type204.SetInt(u"ENCLOSURE_BAYS", static_cast<std::uint32_t>(enclosure.bays));
    type204.SetString(u"SERVER_BAY", enclosure.serverBay);
    type204.SetInt(u"BAYS_FILLED", static_cast<std::uint32_t>(enclosure.baysFilled));
    CKSRpcArgs smbios;
    smbios.SetValue(u"TYPE204", type204.GetStruct());
    args.SetValue(u"SMBIOS", smbios.GetStruct());
}

}  // namespace

void KSAddAgentInfo(std::int32_t productId, const WCHAR* hostUuid, const char* agentVersion,
                    std::uint32_t capabilities, std::uint16_t rpcPort, const CKSVersion* usbVersion,
                    const WCHAR* agentId, const WCHAR* instanceId, const WCHAR* computerUuid,
                    const CKSInstalledSenders* senders, const KSENCLOSUREINFO& enclosure, CKSRpcArgs& args) {
    // Held to the end of the function, so the members sent are one consistent state. Without it
    // another registration could change the identity between the merge and the reads that follow.
    CKSAutoLock lock(kes::registration::Lock());
    kes::registration::Data& cache = kes::registration::Shared();
    if (productId) cache.productId = productId;
    if (capabilities) cache.capabilities = capabilities;
    if (rpcPort) cache.rpcPort = rpcPort;
    if (Given(hostUuid)) cache.hostUuid = hostUuid;
    if (agentVersion && *agentVersion) cache.agentVersion = CKSString(agentVersion);
    if (Given(agentId)) cache.agentId = agentId;
    if (Given(instanceId)) cache.instanceId = instanceId;
    if (Given(computerUuid)) cache.computerUuid = computerUuid;
    if (usbVersion && AnyNonzero(*usbVersion)) cache.usbVersion = *usbVersion;
    // A list that is passed replaces the kept one even when it is empty, while null keeps it. The
    // address check skips the copy when the caller passes the cached list itself.
    if (senders && senders != &cache.senders) cache.senders = *senders;

    // The two ids, PRODUCT_ID and CAPABILITIES go out even when empty or 0; the members below that
    // test their value first are left out instead.
    args.SetString(u"AGENT_UUID", cache.agentId);
    args.SetString(u"AGENT_INSTANCE_UUID", cache.instanceId);
    args.SetInt(u"PRODUCT_ID", static_cast<std::uint32_t>(cache.productId));
    if (!cache.agentVersion.IsEmpty()) args.SetString(u"AGENT_VERSION", cache.agentVersion);
    if (cache.rpcPort) args.SetUShort(u"RPC_PORT", cache.rpcPort);
    args.SetInt(u"CAPABILITIES", cache.capabilities);
    if (!cache.hostUuid.IsEmpty()) args.SetString(u"HOST_UUID", cache.hostUuid);
    if (AnyNonzero(cache.usbVersion)) {
        CKSString text;
        text.Format(u"%d.%d.%d.%d", cache.usbVersion.m_major, cache.usbVersion.m_minor, cache.usbVersion.m_build,
                    cache.usbVersion.m_revision);
        args.SetString(u"USB_VERSION", text);
    }
    if (enclosure.valid) AddEnclosure(enclosure, args);
    if (!cache.computerUuid.IsEmpty()) args.SetString(u"COMPUTER_UUID", cache.computerUuid);
    if (!cache.senders.empty()) {
        CKSRpcArgsArray protocols;
        cache.senders.GetProtocols(protocols);
        args.SetValue(u"PROTOCOLS", protocols.GetArray());
    }
    const KSNetworkAddressList adapters = KSGetNetworkAddresses(false);
    if (!adapters.IsEmpty()) {
        CKSString addresses;
        CKSString macs;
        bool first = true;
        for (POSITION position = adapters.GetHeadPosition(); position;) {
            const KSNetworkAddress& adapter = adapters.GetNext(position);
            // The comma goes in front of every adapter but the first, in both texts at once.
            // Entries at the same place in IP_LIST and MAC_LIST therefore belong to one adapter:
            // two adapters give "ip1,ip2" and "mac1,mac2".
            if (!first) {
                addresses += u",";
                macs += u",";
            }
            first = false;
            addresses += adapter.addressText;
            macs += adapter.macText;
        }
        args.SetString(u"IP_LIST", addresses);
        args.SetString(u"MAC_LIST", macs);
    }
}
