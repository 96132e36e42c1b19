/*
 * Translates virtual-machine vocabulary between names and integer codes through static tables, and
 * carries records between lists and XML-RPC arrays of structs. A code is its row's position in the
 * type, family and state tables, so their row order has to agree with the constants in the header.
 * The two readers empty the target list, let ForEachStruct walk the array and append one record
 * for each struct they accept. The writers go the other way and append one struct per list entry
 * to the caller's array, leaving what it already holds in place.
 */
#include "desktop/KSVMRecords.h"

#include "platform/text/Text.h"

#include <xmlrpc-c/base.h>

namespace {

struct VMTypeRow {
    const win::WCHAR* name;
    std::int32_t family;
    const win::WCHAR* display;  // "%d.%d" takes the major and minor version
};

// The row position is the KS_VM_TYPE_ value: VMWARE_ESX sits in row 3 and KS_VM_TYPE_VMWARE_ESX is
// 3. Inserting or moving a row renumbers the types after it. Row 0 has no display text, so it must
// not reach Format.
const VMTypeRow kVMTypes[] = {
    {u"UNKNOWN", KS_VM_FAMILY_UNKNOWN, nullptr},
    {u"VMWARE_GSX", KS_VM_FAMILY_VMWARE, u"VMware GSX %d.%d"},
    {u"VMWARE_WS", KS_VM_FAMILY_VMWARE, u"VMware Workstation %d.%d"},
    {u"VMWARE_ESX", KS_VM_FAMILY_VMWARE, u"VMware ESX %d.%d"},
    {u"VMWARE_VS", KS_VM_FAMILY_VMWARE, u"VMware Virtual Server %d.%d"},
    {u"MSVS", KS_VM_FAMILY_MSVS, u"Microsoft Virtual Server %d.%d"},
    {u"MSVPC", KS_VM_FAMILY_MSVS, u"Microsoft Virtual PC %d.%d"},
    {u"VIRTUALIRON", KS_VM_FAMILY_VIRTUALIRON, u"Virtual Iron %d.%d"},
    {u"XENENTERPRISE", KS_VM_FAMILY_XENENT, u"XenServer %d.%d"},
};
constexpr std::int32_t kVMTypeCount = static_cast<std::int32_t>(sizeof(kVMTypes) / sizeof(kVMTypes[0]));

// Indexed by family number; 3 is not used.
const win::WCHAR* const kFamilies[] = {u"UNKNOWN", u"VMWARE", u"MSVS", nullptr, u"VIRTUALIRON", u"XENENT"};
// The index is the state number, and UNKNOWN has to stay at 6, the value of KS_VM_STATE_UNKNOWN.
// The state functions use the literal length 7, which must change together with this table.
const win::WCHAR* const kStates[] = {u"STOPPED", u"RUNNING",       u"SUSPENDED", u"PAUSED",
                                     u"NOTRESPONDING", u"FAILED", u"UNKNOWN"};

struct GuestRow {
    const win::WCHAR* code;
    const win::WCHAR* name;
};
// Found by comparing the whole code, so the order of rows is free even though WINNET is a prefix
// of WINNETENT.
const GuestRow kGuests[] = {
    {u"UNKNOWN", u"Unknown"},
    {u"WINNET", u"Win 2003"},
    {u"WINNETENT", u"Win 2003 Enterprise"},
    {u"WINNETSTD", u"Win 2003 Standard"},
    {u"WINNETWEB", u"Win 2003 Web"},
    {u"WIN2000ADV", u"Win 2000 Advanced Server"},
    {u"WIN2000PRO", u"Win 2000 Professional"},
    {u"WIN2000SRV", u"Win 2000 Server"},
    {u"WIN2000", u"Win 2000"},
    {u"WINXPPRO", u"Win XP Professional"},
    {u"WINXP", u"Win XP"},
    {u"WINXPHOME", u"Windows XP Home"},
    {u"WINVISTASTD", u"Vista Standard"},
    {u"WINVISTAENT", u"Vista Enterprise"},
    {u"WINVISTAWEB", u"Vista Web"},
    {u"LINUX", u"Linux"},
    {u"FREEBSD", u"FreeBSD"},
    {u"NETWARE6", u"Netware 6"},
};

// A null on either side never matches, which lets the lookups accept null text and pass over the
// unused slot in kFamilies.
bool Same(const win::WCHAR* a, const win::WCHAR* b) { return a && b && win::_wcsicmp(a, b) == 0; }

// Takes its argument by value, so the trimming happens on a copy.
CKSString Trimmed(CKSString text) {
    text.Trim();
    return text;
}

}  // namespace

namespace kes::desktop::detail {

// Items that fail or are not structs are passed over without changing the result, so true can also
// mean that visit was never called.
bool ForEachStruct(const CKSRpcValue& value, const std::function<void(CKSRpcArgs&)>& visit) {
    xmlrpc_value* array = value.GetValue();
    // The null test has to come before xmlrpc_value_type, which reads through the pointer.
    if (value.GetErrorCode() != 0 || !array || xmlrpc_value_type(array) != XMLRPC_TYPE_ARRAY) return false;
    CKSRpcArgsArray items(array);
    for (std::int32_t i = 0; i < items.GetItemCount(); ++i) {
        CKSRpcValue item = items.GetItem(i);
        if (item.GetErrorCode() != 0 || !item.GetValue() || xmlrpc_value_type(item.GetValue()) != XMLRPC_TYPE_STRUCT)
            continue;
        CKSRpcArgs members(item.GetValue());
        visit(members);
    }
    return true;
}

CKSString MemberText(CKSRpcArgs& item, const win::WCHAR* name) {
    const win::WCHAR* text = item.GetMember(name).GetString();
    return text ? CKSString(text) : CKSString();
}

// Tells an absent member from one holding empty text, a difference MemberText does not show.
bool HasMember(CKSRpcArgs& item, const win::WCHAR* name) { return item.GetMember(name).GetValue() != nullptr; }

std::int32_t MemberNumber(CKSRpcArgs& item, const win::WCHAR* name) {
    CKSRpcValue member = item.GetMember(name);
    // Set before GetInt so that a number sent as text is accepted: "3" reads as 3.
    member.SetStrictType(false);
    return member.GetInt();
}

}  // namespace kes::desktop::detail

using namespace kes::desktop::detail;

// Only type names match here. A family name such as XENENT gives 0, as null and unknown text do.
std::int32_t KSGetVMType(const win::WCHAR* text) {
    for (std::int32_t type = 0; type < kVMTypeCount; ++type)
        if (Same(text, kVMTypes[type].name)) return type;
    return KS_VM_TYPE_UNKNOWN;
}

CKSString KSGetVMTypeName(std::int32_t type) {
    return CKSString(type >= 0 && type < kVMTypeCount ? kVMTypes[type].name : u"UNKNOWN");
}

// Several types share a family: 1 to 4 give 1, while 5 and 6 give 2.
std::int32_t KSGetVMTypeFamily(std::int32_t type) {
    return type >= 0 && type < kVMTypeCount ? kVMTypes[type].family : KS_VM_FAMILY_UNKNOWN;
}

CKSString KSGetVMFamilyName(std::int32_t family) {
    // The second test catches family 3, which is inside the bounds but has no name.
    if (family >= 0 && family < 6 && kFamilies[family]) return CKSString(kFamilies[family]);
    return CKSString(u"UNKNOWN");
}

std::int32_t KSGetVMFamily(const win::WCHAR* text) {
    for (std::int32_t family = 0; family < 6; ++family)
        if (Same(text, kFamilies[family])) return family;
    return KS_VM_FAMILY_UNKNOWN;
}

std::int32_t KSGetVMState(const win::WCHAR* text) {
    for (std::int32_t state = 0; state < 7; ++state)
        if (Same(text, kStates[state])) return state;
    // Unmatched text must not become 0 here, because 0 is STOPPED, a real state.
    return KS_VM_STATE_UNKNOWN;
}

CKSString KSGetVMStateName(std::int32_t state) {
    return CKSString(state >= 0 && state < 7 ? kStates[state] : u"UNKNOWN");
}

void KSGetGuestOSName(const win::WCHAR* code, CKSString& name) {
    // Null is treated as empty text, which matches no row and so leaves name empty. Since the code
    // is copied before name is written, a caller may pass name's own text as the code.
    const std::u16string wanted = code ? code : u"";
    for (const GuestRow& row : kGuests)
        if (wanted == row.code) {
            name = row.name;
            return;
        }
    name = CKSString(wanted);
}

void KSGetVMHandlerDisplayName(std::int32_t type, const CKSVersion& version, CKSString& text) {
    // Shutting out type 0 keeps its null display text away from Format.
    if (type <= KS_VM_TYPE_UNKNOWN || type >= kVMTypeCount) return;
    // Versions 1.1 and 1.0 have fixed names without a number; any other version takes the table's
    // format, so 2.3 gives "Microsoft Virtual Server 2.3".
    if (type == KS_VM_TYPE_MSVS && version.m_major == 1 && version.m_minor == 1) {
        text = u"Microsoft Virtual Server 2005";
        return;
    }
    if (type == KS_VM_TYPE_MSVS && version.m_major == 1 && version.m_minor == 0) {
        text = u"Microsoft Virtual Server";
        return;
    }
    text.Format(kVMTypes[type].display, version.m_major, version.m_minor);
}

bool KSReadVMList(const CKSRpcValue& value, CKSList<KSVMINFO>& list) {
    // Cleared before the value is checked, so a refused value leaves an empty list instead of the
    // earlier entries.
    list.RemoveAll();
    return ForEachStruct(value, [&list](CKSRpcArgs& item) {
        KSVMINFO info;
        info.strVMI = MemberText(item, u"VMI");
        // Leaves only the lambda: the entry is dropped and the walk goes on with the next item.
        if (info.strVMI.IsEmpty()) return;
        info.strVMPath = MemberText(item, u"VM_PATH");
        info.strDirectoryName = Trimmed(MemberText(item, u"DIRECTORY_NAME"));
        // The handler name wins whenever the member is present, even if it is not recognised;
        // VM_TYPE is then not consulted and the type is 0.
        if (HasMember(item, u"VM_HANDLER_NAME")) {
            info.nVMType = KSGetVMType(MemberText(item, u"VM_HANDLER_NAME"));
        } else {
            // VM_TYPE names only a family, so one type stands for it: VMWARE gives 1 and MSVS
            // gives 5. Other families, XENENT among them, leave the type at 0.
            const CKSString family = MemberText(item, u"VM_TYPE");
            if (Same(family, u"VMWARE"))
                info.nVMType = KS_VM_TYPE_VMWARE_GSX;
            else if (Same(family, u"MSVS"))
                info.nVMType = KS_VM_TYPE_MSVS;
        }
        info.strGuestOS = Trimmed(MemberText(item, u"GUEST_OS"));
        // Has to follow the trimming, because the lookup is exact and " WINXP " would match no
        // row.
        KSGetGuestOSName(info.strGuestOS, info.strGuestOSName);
        info.strDisplayName = Trimmed(MemberText(item, u"DISPLAY_NAME"));
        list.AddTail(info);
    });
}

bool KSAddNetAdaptersToArray(const CKSList<KSNETADAPTERINFO>& list, CKSRpcArgsArray& array) {
    for (POSITION position = list.GetHeadPosition(); position;) {
        const KSNETADAPTERINFO& adapter = list.GetNext(position);
        CKSRpcArgs item;
        item.SetInt(u"ETH_CARD_NUMBER", static_cast<std::uint32_t>(adapter.nCardNumber));
        // A connection type outside the three known ones is sent as UNKNOWN, which
        // KSReadNetAdapters turns into bridged: 9 is written and 2 comes back.
        const win::WCHAR* connection = u"UNKNOWN";
        if (adapter.nConnectionType == KS_NET_NAT)
            connection = u"NAT";
        else if (adapter.nConnectionType == KS_NET_HOSTONLY)
            connection = u"HOSTONLY";
        else if (adapter.nConnectionType == KS_NET_BRIDGED)
            connection = u"BRIDGED";
        item.SetString(u"ETH_CONNECTION_TYPE", connection);
        item.SetString(u"ETH_MAC_ADDRESS", adapter.strMacAddress);
        item.SetBool(u"ETH_MAC_DYNAMIC", adapter.bMacDynamic);
        // Empty names are left out of the struct; the reader gives them back as empty text.
        if (!adapter.strAdapterName.IsEmpty()) item.SetString(u"ETH_ADAPTER_NAME", adapter.strAdapterName);
        if (!adapter.strVNAdapterName.IsEmpty()) item.SetString(u"ETH_VN_ADAPTER_NAME", adapter.strVNAdapterName);
        array.Append(item.GetStruct());
    }
    return true;
}

bool KSReadNetAdapters(const CKSRpcValue& value, CKSList<KSNETADAPTERINFO>& list) {
    list.RemoveAll();
    return ForEachStruct(value, [&list](CKSRpcArgs& item) {
        KSNETADAPTERINFO adapter;
        adapter.nCardNumber = MemberNumber(item, u"ETH_CARD_NUMBER");
        const CKSString connection = MemberText(item, u"ETH_CONNECTION_TYPE");
        adapter.nConnectionType = KS_NET_BRIDGED;
        if (Same(connection, u"NAT"))
            adapter.nConnectionType = KS_NET_NAT;
        else if (Same(connection, u"HOSTONLY"))
            adapter.nConnectionType = KS_NET_HOSTONLY;
        adapter.strMacAddress = MemberText(item, u"ETH_MAC_ADDRESS");
        // The guess from the address comes first so that an explicit ETH_MAC_DYNAMIC can override
        // it. An entry with an address and a true flag is therefore dynamic.
        adapter.bMacDynamic = adapter.strMacAddress.IsEmpty();
        if (HasMember(item, u"ETH_MAC_DYNAMIC")) adapter.bMacDynamic = item.GetMember(u"ETH_MAC_DYNAMIC").GetBool();
        adapter.strAdapterName = MemberText(item, u"ETH_ADAPTER_NAME");
        adapter.strVNAdapterName = MemberText(item, u"ETH_VN_ADAPTER_NAME");
        list.AddTail(adapter);
    });
}

// Leaves exactly one adapter in the list, card number 0, whatever was there before.
bool KSSetDefaultNetAdapters(CKSList<KSNETADAPTERINFO>& list) {
    list.RemoveAll();
    KSNETADAPTERINFO adapter;
    adapter.bMacDynamic = true;
    adapter.nConnectionType = KS_NET_BRIDGED;
    list.AddTail(adapter);
    return true;
}

bool KSAddIPConfigToArray(const CKSList<KSVMIPCONFIG>& list, CKSRpcArgsArray& array) {
    for (POSITION position = list.GetHeadPosition(); position;) {
        const KSVMIPCONFIG& config = list.GetNext(position);
        CKSRpcArgs item;
        // All five members are written for every entry, including empty addresses and those of an
        // adapter that uses DHCP.
        item.SetString(u"VM_ADAPTER_NAME", config.strAdapterName);
        item.SetBool(u"USE_DHCP", config.bUseDhcp);
        item.SetString(u"VM_IP", config.strIPAddress);
        item.SetString(u"VM_SUBNET_MASK", config.strSubnetMask);
        item.SetString(u"VM_GATEWAY_IP", config.strGatewayAddress);
        array.Append(item.GetStruct());
    }
    return true;
}
