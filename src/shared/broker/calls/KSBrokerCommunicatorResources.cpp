// The resource calls: the user's resource list, the reading of one resource record (names,
// flags, lease, USB policy) and the desktop interface's single-resource calls.
#include "shared/broker/records/KSResourceContext.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/broker/calls/KSUsbCompatibility.h"

#include <xmlrpc-c/base.h>

using namespace win;
using kes::broker::IsType;
using kes::broker::ReadBoolOrFalse;
using kes::broker::ReadIntOrZero;
using kes::broker::ReadTextOrEmpty;

namespace {

// Both ids are put in the request even when null: a null one goes out as an empty string.
// GetResourceList treats its optional arguments differently and leaves null ones out.
void AddIds(CKSRpcArgs& request, const WCHAR* sessionId, const WCHAR* desktopId) {
    request.SetString(u"SESSION_ID", sessionId ? sessionId : u"");
    request.SetString(u"DESKTOP_ID", desktopId ? desktopId : u"");
}

}  // namespace

// Returns true once the list reflects the reply. It returns false when the call fails or when
// CONNECTION_LIST is present but not an array. In the second case nothing here writes errorCode or
// errorText, so a caller must go by the return value and not by the code alone. invitationCount
// may be null, and is written only on the path that returns true.
bool CKSBrokerCommunicator::GetResourceList(const WCHAR* sessionId, const WCHAR* userName, const WCHAR* domain,
                                            const WCHAR* locationId, CKSList<CKSResourceContext>& list,
                                            std::int32_t* invitationCount, std::int32_t* errorCode,
                                            CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetResourceList");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId ? sessionId : u"");
    // The session id is sent in any case, while these three members are left out when their
    // argument is null. An empty string is not null and still produces a member.
    if (userName) request.SetString(u"USERNAME", userName);
    if (domain) request.SetString(u"DOMAIN", domain);
    if (locationId) request.SetString(u"LOCATION_ID", locationId);
    const bool ok = call.Invoke("Quillane.connection_list", errorCode, errorText);
    list.RemoveAll();  // a failed call leaves the list empty
    if (!ok) return false;
    CKSRpcArgs& reply = call.Reply();

    CKSRpcValue resources = reply.FindMember(u"CONNECTION_LIST");
    // A reply without the member counts as success and yields one built-in entry, which has
    // neither a resource id nor a session id. An array with no elements is a different case and
    // yields an empty list.
    if (!resources.GetValue()) {
        CKSResourceContext builtIn;
        builtIn.m_displayName = u"Default Connection";
        builtIn.m_description = u"The default connection assigned for current username/passoword";
        list.AddTail(builtIn);
    } else {
        if (!IsType(resources, XMLRPC_TYPE_ARRAY)) return false;
        CKSRpcArgsArray items(resources.GetValue());
        for (std::int32_t i = 0; i < items.GetItemCount(); ++i) {
            CKSRpcValue item = items.GetItem(i);
            // Elements that are not structs are skipped without failing the call, so the list can
            // be shorter than the array and positions in the two need not match.
            if (!IsType(item, XMLRPC_TYPE_STRUCT)) continue;
            CKSRpcArgs resourceStruct(item.GetValue());
            CKSResourceContext resource;
            ParseResource(resourceStruct, &resource);
            // ParseResource has no access to the session, so the record is tied to it here, after
            // parsing.
            resource.m_sessionId = sessionId ? sessionId : u"";
            list.AddTail(resource);
        }
    }
    if (invitationCount) {
        std::int32_t count = 0;
        ReadIntOrZero(reply, u"INVITATION_COUNT", count);
        *invitationCount = count;
    }
    return true;
}

// Fills a record from one struct of the reply. A null record is the only failure; a missing or
// mistyped member never makes it return false. The order of the reads matters, because later
// members override or depend on earlier ones.
bool CKSBrokerCommunicator::ParseResource(CKSRpcArgs& args, CKSResourceContext* resource) {
    if (!resource) return false;
    KSRESOURCEINFO& info = resource->m_resourceInfo;
    KSUSBPOLICY& usb = resource->m_usbPolicy;

    // The id is settled first because both USB readers below are given it. CONNECTION_ID is used
    // only when RESOURCE_ID is absent, and is stored as decimal text: 42 becomes "42".
    if (!ReadTextOrEmpty(args, u"RESOURCE_ID", info.m_resourceId)) {
        std::int32_t connectionId = 0;
        if (ReadIntOrZero(args, u"CONNECTION_ID", connectionId)) info.m_resourceId.Format(u"%d", connectionId);
    }
    ReadTextOrEmpty(args, u"NAME", info.m_name);
    ReadTextOrEmpty(args, u"ADDRESS", resource->m_address);
    ReadTextOrEmpty(args, u"DISPLAY_NAME", resource->m_displayName);
    // The copy needs DISPLAY_NAME to have been read already. It is made only when DESCRIPTION is
    // absent; one that is present but not text leaves the description empty.
    if (!ReadTextOrEmpty(args, u"DESCRIPTION", resource->m_description)) resource->m_description = resource->m_displayName;

    bool releasable = false;
    // RELEASABLE sets both flags, then ASSIGNED and ALLOW_RELEASE each override their own flag if
    // present. With RELEASABLE 1 and ASSIGNED 0 the record ends up not assigned but still
    // releasable. Moving this line below the next two would reverse that precedence.
    if (ReadBoolOrFalse(args, u"RELEASABLE", releasable)) resource->m_assigned = resource->m_allowRelease = releasable;
    ReadBoolOrFalse(args, u"ASSIGNED", resource->m_assigned);
    ReadBoolOrFalse(args, u"ALLOW_RELEASE", resource->m_allowRelease);
    ReadBoolOrFalse(args, u"ALLOW_INVITE", resource->m_allowInvite);

    CKSString type;
    // The comparison is case-sensitive. A type that matches neither name leaves m_type as it was,
    // which in a new record is the desktop type.
    if (!ReadTextOrEmpty(args, u"TYPE", type))
        resource->m_type = CKSResourceContext::TYPE_DESKTOP;
    else if (type == u"DESKTOP")
        resource->m_type = CKSResourceContext::TYPE_DESKTOP;
    else if (type == u"APPLICATION")
        resource->m_type = CKSResourceContext::TYPE_APPLICATION;

    ReadTextOrEmpty(args, u"OS", info.m_os);
    std::int32_t lease = 0;
    // The lease arrives in seconds: 3600 becomes 3600000. The value -1 becomes 4294967295, other
    // negatives such as -5 become 0, and 5000000 becomes 5000000000, which needs more than 32
    // bits.
    if (ReadIntOrZero(args, u"LEASE", lease)) resource->m_lease = KSLeaseToMilliseconds(lease);
    ReadBoolOrFalse(args, u"CONFIGURABLE", resource->m_configurable);
    ReadBoolOrFalse(args, u"POWER_CONTROL_ENABLED", usb.m_powerControlEnabled);
    ReadBoolOrFalse(args, u"USB_ENABLED", usb.m_usbEnabled);
    // Must follow the USB_ENABLED read, because it can switch that flag off again when the reply's
    // version does not suit the local redirector.
    KSReadUsbVersionMember(args, info.m_resourceId, m_usbRedirectorVersion, usb.m_usbVersion, usb.m_usbEnabled,
                           usb.m_usbVersionSupported);
    ReadBoolOrFalse(args, u"USB_ALLOW_ALL", usb.m_allowAll);
    KSReadUsbAuthorizedTypes(args, info.m_resourceId, usb.m_classSubclasses, usb.m_vendorProducts);
    return true;
}

// Writes into the caller's record only after the call has succeeded, so a failure leaves it as it
// was. Fields not read here, such as the type, the lease and the USB policy, keep their earlier
// values.
bool CKSBrokerCommunicator::GetResource(const WCHAR* sessionId, const WCHAR* desktopId, CKSResourceContext& resource,
                                        std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetResource");
    AddIds(call.Request(), sessionId, desktopId);
    if (!call.Invoke("VM.Get", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call.Reply();
    KSRESOURCEINFO& info = resource.m_resourceInfo;
    // The id is taken from the argument and not from the reply.
    info.m_resourceId = desktopId ? desktopId : u"";
    ReadTextOrEmpty(reply, u"NAME", info.m_name);
    ReadTextOrEmpty(reply, u"ADDRESS", resource.m_address);
    ReadTextOrEmpty(reply, u"DISPLAY_NAME", resource.m_displayName);
    ReadTextOrEmpty(reply, u"CENTER_ID", info.m_centerId);
    ReadTextOrEmpty(reply, u"USER_ID", info.m_userId);
    ReadTextOrEmpty(reply, u"OS", info.m_os);
    ReadTextOrEmpty(reply, u"MAC", info.m_mac);
    ReadTextOrEmpty(reply, u"HOST_UUID", info.m_hostUuid);
    ReadTextOrEmpty(reply, u"NOTES", info.m_notes);
    // Reset first so that a reused record cannot keep the status of an earlier call.
    info.m_statusCode = 0;
    ReadIntOrZero(reply, u"STATUS_CODE", info.m_statusCode);
    CKSString assignment;
    ReadTextOrEmpty(reply, u"ASSIGNMENT_TYPE", assignment);
    // Exact matches only: "HARD" gives 1, "POLICY" gives 2, and a missing or different text gives
    // 0.
    info.m_assignmentKind = assignment == u"HARD" ? 1 : assignment == u"POLICY" ? 2 : 0;
    return true;
}

// True means that the call succeeded and that the reply held a status. Both outputs are written on
// every path, a failed call included.
bool CKSBrokerCommunicator::GetResourceStatus(const WCHAR* sessionId, const WCHAR* desktopId,
                                              std::int32_t& statusCode, bool& hdaEnabled, std::int32_t* errorCode,
                                              CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetResourceStatus");
    AddIds(call.Request(), sessionId, desktopId);
    const bool ok = call.Invoke("VM.Status", errorCode, errorText);
    statusCode = 0;
    hdaEnabled = false;
    if (!ok) return false;
    CKSRpcArgs& reply = call.Reply();
    // HDA_ENABLED is read before returning, so hdaEnabled can be true even when a missing
    // STATUS_CODE makes the result false.
    const bool hasStatus = ReadIntOrZero(reply, u"STATUS_CODE", statusCode);
    ReadBoolOrFalse(reply, u"HDA_ENABLED", hdaEnabled);
    return hasStatus;
}
