// The vocabularies and records of the virtual-machine host client: VM types and families, run
// states, guest systems, the entries of a host's VM list, virtual network adapters and adapter
// IP settings, with their conversions to and from XML-RPC arrays.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>
#include <functional>

constexpr std::int32_t KS_VM_TYPE_UNKNOWN = 0;
constexpr std::int32_t KS_VM_TYPE_VMWARE_GSX = 1;
constexpr std::int32_t KS_VM_TYPE_VMWARE_WS = 2;
constexpr std::int32_t KS_VM_TYPE_VMWARE_ESX = 3;
constexpr std::int32_t KS_VM_TYPE_VMWARE_VS = 4;
constexpr std::int32_t KS_VM_TYPE_MSVS = 5;
constexpr std::int32_t KS_VM_TYPE_MSVPC = 6;
constexpr std::int32_t KS_VM_TYPE_VIRTUALIRON = 7;
constexpr std::int32_t KS_VM_TYPE_XENENTERPRISE = 8;

constexpr std::int32_t KS_VM_FAMILY_UNKNOWN = 0;
constexpr std::int32_t KS_VM_FAMILY_VMWARE = 1;
constexpr std::int32_t KS_VM_FAMILY_MSVS = 2;
constexpr std::int32_t KS_VM_FAMILY_VIRTUALIRON = 4;
constexpr std::int32_t KS_VM_FAMILY_XENENT = 5;

constexpr std::int32_t KS_VM_STATE_UNKNOWN = 6;

constexpr std::int32_t KS_NET_BRIDGED = 2;
constexpr std::int32_t KS_NET_HOSTONLY = 3;
constexpr std::int32_t KS_NET_NAT = 4;

struct KSVMINFO {
    CKSString strVMI;          // the host's identifier of the machine
    CKSString strGuestOS;      // guest system code ("WINXP")
    CKSString strGuestOSName;  // its display name
    CKSString strVMPath;
    CKSString strDirectoryName;
    std::int32_t nVMType = 0;
    CKSString strDisplayName;
};

struct KSNETADAPTERINFO {
    std::int32_t nCardNumber = 0;
    bool bMacDynamic = false;  // the host chooses the MAC address
    std::int32_t nConnectionType = 0;
    CKSString strMacAddress;
    CKSString strAdapterName;    // the host adapter the virtual one uses
    CKSString strVNAdapterName;  // the virtual network adapter
};

struct KSVMIPCONFIG {
    CKSString strAdapterName;
    bool bUseDhcp = false;
    CKSString strIPAddress;
    CKSString strSubnetMask;
    CKSString strGatewayAddress;
};

std::int32_t KSGetVMType(const win::WCHAR* text);
CKSString KSGetVMTypeName(std::int32_t type);
std::int32_t KSGetVMTypeFamily(std::int32_t type);
CKSString KSGetVMFamilyName(std::int32_t family);
std::int32_t KSGetVMFamily(const win::WCHAR* text);
std::int32_t KSGetVMState(const win::WCHAR* text);
CKSString KSGetVMStateName(std::int32_t state);
// Case matters; an unknown code is its own name.
void KSGetGuestOSName(const win::WCHAR* code, CKSString& name);
// Leaves the text as it was for an unknown type.
void KSGetVMHandlerDisplayName(std::int32_t type, const CKSVersion& version, CKSString& text);

bool KSReadVMList(const CKSRpcValue& value, CKSList<KSVMINFO>& list);
bool KSAddNetAdaptersToArray(const CKSList<KSNETADAPTERINFO>& list, CKSRpcArgsArray& array);
bool KSReadNetAdapters(const CKSRpcValue& value, CKSList<KSNETADAPTERINFO>& list);
bool KSSetDefaultNetAdapters(CKSList<KSNETADAPTERINFO>& list);
bool KSAddIPConfigToArray(const CKSList<KSVMIPCONFIG>& list, CKSRpcArgsArray& array);

namespace kes::desktop::detail {
// Calls visit with each struct item of an array value, in order; false when the value is not an
// array.
bool ForEachStruct(const CKSRpcValue& value, const std::function<void(CKSRpcArgs&)>& visit);
// A member's text, empty when missing or not a string.
CKSString MemberText(CKSRpcArgs& item, const win::WCHAR* name);
bool HasMember(CKSRpcArgs& item, const win::WCHAR* name);
// An int member, or its decimal text; 0 when missing.
std::int32_t MemberNumber(CKSRpcArgs& item, const win::WCHAR* name);
}  // namespace kes::desktop::detail
