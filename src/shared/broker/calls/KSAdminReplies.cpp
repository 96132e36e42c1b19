/*
 * Translates between broker messages and the program's own structs for administrative calls. The
 * Add and Build functions put members into a request, leaving out optional ones that have no
 * value; the Read functions take members from a reply and fill gaps with what the caller already
 * knew. Where a reply lacks a member the caller cannot do without, the reader turns the broker's
 * success into an error. The functions keep no state between calls.
 */
#include "shared/broker/calls/KSAdminReplies.h"

#include "platform/text/Text.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <vector>

namespace kes::broker {
namespace {

// The fallback applies only when ReadText reports failure; a null fallback becomes an empty
// string.
CKSString OrDefault(CKSRpcArgs& item, const win::WCHAR* name, const win::WCHAR* fallback) {
    CKSString text;
    if (!ReadText(item, name, text)) text = fallback ? fallback : u"";
    return text;
}

// Either output may be null when the caller does not want it.
void SetError(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const win::WCHAR* text) {
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

}  // namespace

// Values other than 1 and 2 add no member at all.
void AddAssignmentType(CKSRpcArgs& request, std::int32_t assignmentType) {
    if (assignmentType == 1)
        request.SetString(u"ASSIGNMENT_TYPE", u"HARD");
    else if (assignmentType == 2)
        request.SetString(u"ASSIGNMENT_TYPE", u"POLICY");
}

void AddRefreshType(CKSRpcArgs& request, std::int32_t refreshType) {
    static const win::WCHAR* const kTypes[] = {u"INVENTORY", u"POWER", u"AGENT"};
    // Types count from 1 and the table from 0, so 2 picks kTypes[1], POWER. The range check guards
    // the index, and a type outside it is not sent.
    if (refreshType >= 1 && refreshType <= 3) request.SetString(u"TYPE", kTypes[refreshType - 1]);
}

// Appends to users without clearing it. The reply's name and display name win over the caller's,
// while the domain is taken from the caller alone. Only a USER_LIST that ForEachStruct reports as
// not an array gives false.
bool ReadUserList(CKSRpcArgs& reply, CKSList<KSUserInfo>& users, const win::WCHAR* userName,
                  const win::WCHAR* domain, const win::WCHAR* displayName) {
    return ForEachStruct(reply, u"USER_LIST", [&](CKSRpcArgs& item) {
               KSUserInfo user;
               ReadText(item, u"USER_ID", user.strUserId);
               ReadText(item, u"AD_DN", user.strDistinguishedName);
               user.strUserName = OrDefault(item, u"USERNAME", userName);
               user.strDomain = domain ? domain : u"";
               user.strDisplayName = OrDefault(item, u"DISPLAY_NAME", displayName);
               users.AddTail(user);
           }) != ListMember::NotArray;
}

// Appends like ReadUserList; the caller's address and name stand in for entries that lack their
// own.
bool ReadCenterList(CKSRpcArgs& reply, CKSList<KSCenterInfo>& centers, const win::WCHAR* address,
                    const win::WCHAR* name) {
    return ForEachStruct(reply, u"CENTER_LIST", [&](CKSRpcArgs& item) {
               KSCenterInfo center;
               ReadText(item, u"CENTER_ID", center.strCenterId);
               center.strName = OrDefault(item, u"NAME", name);
               center.strAddress = OrDefault(item, u"ADDRESS", address);
               centers.AddTail(center);
           }) != ListMember::NotArray;
}

void ReadAddedUser(CKSRpcArgs& reply, KSUserInfo& user, const win::WCHAR* userName, const win::WCHAR* domain,
                   const win::WCHAR* password, const win::WCHAR* displayName) {
    CKSString id;
    // Without an id the user is left exactly as it was. The id goes through a local so that
    // nothing is written before this check.
    if (!ReadText(reply, u"USER_ID", id)) return;
    user.strUserId = id;
    ReadText(reply, u"AD_DN", user.strDistinguishedName);
    user.strUserName = userName ? userName : u"";
    user.strDomain = domain ? domain : u"";
    user.strPassword = password ? password : u"";
    user.strDisplayName = displayName ? displayName : u"";
}

// A success reply without a job id leaves the caller nothing to follow up, so it becomes error 1
// with a text and a log entry.
bool ReadJobId(CKSRpcArgs& reply, CKSString& jobId, std::int32_t* errorCode, CKSString* errorText) {
    if (ReadText(reply, u"JOB_ID", jobId)) return true;
    SetError(errorCode, errorText, 1, u"Job ID unspecified");
    kes::Log::Err(u"Connection Broker returned success without a job id");
    return false;
}

// Gives 2 for PROCESSING, 3 for DONE and 1 for any other text, compared with case. If STATUS is
// missing, status keeps its old value and the call fails with error 1.
bool ReadCenterStatus(CKSRpcArgs& reply, std::int32_t& status, std::int32_t* errorCode, CKSString* errorText) {
    CKSString text;
    if (!ReadText(reply, u"STATUS", text)) {
        SetError(errorCode, errorText, 1, u"No job status provided");
        kes::Log::Err(u"Connection Broker returned success without a job status");
        return false;
    }
    if (win::wcscmp(text, u"PROCESSING") == 0)
        status = 2;
    else if (win::wcscmp(text, u"DONE") == 0)
        status = 3;
    else
        status = 1;
    return true;
}

bool ReadSetupScript(CKSRpcArgs& reply, KSSetupScript& out, std::int32_t* errorCode, CKSString* errorText) {
    std::vector<win::BYTE> script;
    // Only a member of the wrong type fails, and ReadBase64 receives the error outputs for that
    // case. An absent or empty script counts as success and leaves out.script unchanged.
    switch (ReadBase64(reply, u"UNATTEND_SCRIPT", script, errorCode, errorText)) {
    case Base64Member::WrongType:
        return false;
    case Base64Member::Read:
        if (!script.empty()) out.script.assign(script.begin(), script.end());
        break;
    case Base64Member::Absent:
        break;
    }
    // These four are optional: the results are ignored and do not affect the return value.
    ReadText(reply, u"USERNAME", out.userName);
    ReadText(reply, u"DOMAIN", out.domain);
    ReadText(reply, u"PASSWORD", out.password);
    ReadText(reply, u"AGENT_INSTANCE_UUID", out.instanceId);
    return true;
}

void AddReportedError(CKSRpcArgs& request, std::int32_t errorCode, const win::WCHAR* errorText, bool warning) {
    // Code 0 means there is nothing to report, so a text passed with it is not sent either.
    if (errorCode == 0) return;
    request.SetInt(warning ? u"WARNING" : u"ERROR", static_cast<std::uint32_t>(errorCode));
    SetTextIfNotEmpty(request, u"ERROR_TEXT", errorText);
}

// Returns false when there is no operation name. By then the id, progress and status members are
// already in the request, but OP_NAME and the error members are not.
bool BuildOperationStatus(CKSRpcArgs& request, const win::WCHAR* ownId, const win::WCHAR* instanceId,
                          std::int32_t operationId, const win::WCHAR* operationName, bool done, std::int32_t percent,
                          const win::WCHAR* statusText, std::int32_t errorCode, const win::WCHAR* errorText,
                          bool warning) {
    // Sent even when empty, unlike the instance id, which is left out if it has no text.
    request.SetString(u"AGENT_UUID", ownId ? ownId : u"");
    request.SetInt(u"OP_ID", static_cast<std::uint32_t>(operationId));
    request.SetBool(u"OP_DONE", done);
    SetTextIfNotEmpty(request, u"AGENT_INSTANCE_UUID", instanceId);
    if (statusText) request.SetString(u"OP_STATUS", statusText);
    // Zero percent is expressed by leaving the member out.
    if (percent != 0) request.SetInt(u"OP_PERCENT", static_cast<std::uint32_t>(percent));
    if (!operationName) return false;
    request.SetString(u"OP_NAME", operationName);
    AddReportedError(request, errorCode, errorText, warning);
    return true;
}

// Reports a copy that has ended, well or badly: OP_DONE is set even when an error code goes along
// with it.
void BuildCopyFinished(CKSRpcArgs& request, const win::WCHAR* ownId, const win::WCHAR* instanceId,
                       const win::WCHAR* vmType, std::int32_t operationId, const win::WCHAR* vmi,
                       const win::WCHAR* vmPath, const win::WCHAR* guestOs, const win::WCHAR* displayName,
                       const win::WCHAR* status, std::int32_t errorCode, const win::WCHAR* errorText, bool warning) {
    SetTextIfNotEmpty(request, u"AGENT_UUID", ownId);
    SetTextIfNotEmpty(request, u"AGENT_INSTANCE_UUID", instanceId);
    request.SetString(u"VMI", vmi);
    request.SetString(u"VM_PATH", vmPath);
    request.SetString(u"GUEST_OS", guestOs);
    request.SetString(u"DISPLAY_NAME", displayName);
    request.SetString(u"STATUS", status);
    request.SetString(u"VM_TYPE", vmType);
    request.SetInt(u"OP_ID", static_cast<std::uint32_t>(operationId));
    request.SetBool(u"OP_DONE", true);
    request.SetStringA(u"OP_NAME", "VM.Copy");
    AddReportedError(request, errorCode, errorText, warning);
}

// startParams holds the text of an XML-RPC response with facts about the started machine. They are
// extras: if the text is missing, malformed or a fault, the problem is at most logged and the
// operation members at the end are still added.
void BuildStartFinished(CKSRpcArgs& request, const win::WCHAR* ownId, const win::WCHAR* instanceId,
                        std::int32_t operationId, const win::WCHAR* vmi, const char* startParams, std::size_t length) {
    request.SetString(u"AGENT_UUID", ownId ? ownId : u"");
    request.SetString(u"VMI", vmi);
    SetTextIfNotEmpty(request, u"AGENT_INSTANCE_UUID", instanceId);
    if (length != 0 && startParams) {
        kes::rpc::Env env;
        xmlrpc_value* result = nullptr;
        int faultCode = 0;
        const char* faultText = nullptr;
        xmlrpc_parse_response2(&env, startParams, length, &result, &faultCode, &faultText);
        if (env.Failed()) {
            kes::Log::Err(u"Failed to parse start params: ({}) {}", env.Code(), env.Text());
        } else if (faultText) {
            kes::Log::Err(u"Failed to parse start params: ({}) {}", faultCode, kes::rpc::FromUtf8(faultText));
            std::free(const_cast<char*>(faultText));  // allocated with malloc by the library
        } else {
            CKSRpcArgs facts;
            facts.Attach(result);
            // Drops this function's reference. facts is read after this, so the code relies on
            // Attach having taken a reference of its own.
            xmlrpc_DECREF(result);
            CKSString text;
            if (ReadText(facts, u"VMTOOL_VERSION", text)) request.SetString(u"VMTOOL_VERSION", text);
            if (ReadText(facts, u"GUEST_AGENT_IP", text)) request.SetString(u"GUEST_AGENT_IP", text);
            if (ReadText(facts, u"VM_HOSTNAME", text)) request.SetString(u"VM_HOSTNAME", text);
            if (ReadText(facts, u"VM_DOMAIN", text)) {
                request.SetString(u"VM_DOMAIN", text);
                // Sent only together with a domain; it stays true unless ReadBool changes it.
                bool workgroup = true;
                ReadBool(facts, u"VM_IS_WORKGROUP", workgroup);
                request.SetBool(u"VM_IS_WORKGROUP", workgroup);
            }
        }
    }
    request.SetInt(u"OP_ID", static_cast<std::uint32_t>(operationId));
    request.SetBool(u"OP_DONE", true);
    request.SetStringA(u"OP_NAME", "VM.Start");
}

}  // namespace kes::broker
