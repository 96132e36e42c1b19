/*
 * Carries out broker calls for desktops, users, centers, machine deployment, login and access
 * checks, and sends progress reports on broker operations. Methods built on CKSBrokerCall fill its
 * request, invoke a named broker method, then read the reply through kes::broker helpers into the
 * caller's outputs. The operation reports and ProxyXMLRequest work outside that frame: they pass
 * their own struct to SendRaw, which serialises and sends it. BrokerLogin hands out the session id
 * that the resource, user and center calls send back as SESSION_ID. The login and the reports also
 * identify this machine with ids held in the communicator.
 */
#include "shared/broker/records/KSResourceContext.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/broker/calls/KSClientFacts.h"
#include "shared/broker/calls/KSLoginMembers.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSAdminReplies.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcXml.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <string.h>

using kes::broker::SetTextIfNotEmpty;

namespace {

// Serialises one call and sends it outside the call frame. Null params: an empty parameter
// list. The reply (release with KSReleaseRpcResult) or null with the fault in env.
xmlrpc_value* SendRaw(CKSRpcCommunicator& communicator, xmlrpc_env* env, const char* method, xmlrpc_value* param,
                      bool* serializeFailed = nullptr) {
    // The params array stays empty when param is null, so the call is still serialised, just
    // without a struct in it.
    CKSRpcArgsArray params;
    if (param) params.Append(param);
    xmlrpc_mem_block* buffer = XMLRPC_MEMBLOCK_NEW(char, env, 0);
    // No buffer exists to wipe or free at this point, so an immediate return is enough.
    // serializeFailed stays as the caller set it, and the fault is reported through env alone.
    if (env->fault_occurred) return nullptr;
    kes::rpc::SerializeCall(env, buffer, method, params.GetArray());
    xmlrpc_value* result = nullptr;
    // Lets the caller tell a fault in building the message from one in sending it, since both end
    // up in the same env. The flag is set here but never cleared, so the caller must initialise it
    // to false.
    if (env->fault_occurred && serializeFailed) *serializeFailed = true;
    if (!env->fault_occurred)
        result = communicator.SendRequest(env, XMLRPC_MEMBLOCK_CONTENTS(char, buffer), XMLRPC_MEMBLOCK_SIZE(char, buffer),
                                          false, true);
    const std::size_t size = XMLRPC_MEMBLOCK_SIZE(char, buffer);
    // Runs after a failed serialisation or send as well, because a partly written buffer can
    // already hold request members. The wipe must come before the free, while the memory still
    // belongs to this function, and must be a call the compiler may not drop as a dead store.
    if (size) ::explicit_bzero(XMLRPC_MEMBLOCK_CONTENTS(char, buffer), size);  // may hold a password
    XMLRPC_MEMBLOCK_FREE(char, buffer);
    return result;
}

// Sends one operation-status struct and logs how it went; the reply is not read.
bool SendReport(CKSRpcCommunicator& communicator, CKSRpcArgs& request, const char16_t* what) {
    kes::rpc::Env env;
    bool serializeFailed = false;
    xmlrpc_value* result = SendRaw(communicator, &env, "Server.OperationStatus", request.GetStruct(), &serializeFailed);
    // Released ahead of the fault checks so that both failure returns below are covered. Success
    // is judged from env, not from the reply.
    KSReleaseRpcResult(result);
    // Must be tested before env.Failed(): a serialisation fault sets env too, and would otherwise
    // be logged as a failed notification although nothing was sent.
    if (serializeFailed) {
        kes::Log::Err(u"Failed to serialize OperationStatus buffer: ({}) {}", env.Code(), env.Text());
        return false;
    }
    if (env.Failed()) {
        kes::Log::Err(u"Failed to notify Connection Broker of {}: ({}) {}", what, env.Code(), env.Text());
        return false;
    }
    kes::Log::Inf(u"Connection Broker notified of {}", what);
    return true;
}

// Turns null into an empty string for the assignments and calls below. The pointer is passed
// through, not copied, so it lives only as long as the caller's text.
const win::WCHAR* Text(const win::WCHAR* text) { return text ? text : u""; }

// The deployment calls name the machine by the MAC address WMI gives, and by nothing else.
bool WmiMacAddress(CKSString& mac, std::int32_t* errorCode, CKSString* errorText) {
    CKSWmi wmi(u"root\\CIMV2", true);
    // An empty address counts as a failure even when the query itself succeeds, because the
    // deployment calls have nothing else to name the machine by. Both error outputs may be null.
    if (wmi.GetMACAddress(mac) && !mac.IsEmpty()) return true;
    if (errorCode) *errorCode = static_cast<std::int32_t>(wmi.GetLastResult());
    if (errorText) *errorText = wmi.GetErrorText();
    return false;
}

}  // namespace

// Adds a desktop at the broker and, on success, builds the caller's resource from the id in the
// reply and the arguments that were sent. Apart from the id, the values are not read back from the
// broker.
bool CKSBrokerCommunicator::AddResource(const win::WCHAR* sessionId, const win::WCHAR* name,
                                        const win::WCHAR* displayName, const win::WCHAR* address, const win::WCHAR* os,
                                        const win::WCHAR* userId, const win::WCHAR* userName,
                                        std::int32_t assignmentType, const win::WCHAR* policyName,
                                        const win::WCHAR* poolName, const win::WCHAR* notes,
                                        CKSResourceContext& resource, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" AddResource");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    request.SetString(u"NAME", name);
    SetTextIfNotEmpty(request, u"DISPLAY_NAME", displayName);
    request.SetString(u"ADDRESS", address);
    // The comparison ignores case, so "Unknown" is left out of the request just as "UNKNOWN" is.
    // The resource below still records the text as given: os "Unknown" sends no OS member, but
    // m_os becomes "Unknown".
    if (os && win::_wcsicmp(os, u"UNKNOWN") != 0) request.SetString(u"OS", os);
    SetTextIfNotEmpty(request, u"USER_ID", userId);
    SetTextIfNotEmpty(request, u"USERNAME", userName);
    kes::broker::AddAssignmentType(request, assignmentType);
    SetTextIfNotEmpty(request, u"POLICY_NAME", policyName);
    SetTextIfNotEmpty(request, u"POOL_NAME", poolName);
    SetTextIfNotEmpty(request, u"NOTES", notes);
    if (!call.Invoke("VM.Add", errorCode, errorText)) return false;
    CKSString id;
    // The resource is touched only when the reply holds a DESKTOP_ID. Without one the method still
    // returns true and the resource keeps what the caller had in it, so a caller that needs the id
    // must check for it.
    if (kes::broker::ReadText(call.Reply(), u"DESKTOP_ID", id)) {
        resource.m_resourceInfo.m_resourceId = id;
        resource.m_resourceInfo.m_name = Text(name);
        resource.m_sessionId = Text(sessionId);
        resource.m_displayName = Text(displayName);
        resource.m_address = Text(address);
        // The notes go into two fields, the description of the context and the notes of its
        // resource info. A change to one mapping should consider the other.
        resource.m_description = Text(notes);
        resource.m_resourceInfo.m_notes = Text(notes);
        resource.m_resourceInfo.m_userId = Text(userId);
        resource.m_resourceInfo.m_os = Text(os);
        resource.m_resourceInfo.m_assignmentKind = assignmentType;
        resource.m_type = CKSResourceContext::TYPE_DESKTOP;
    }
    return true;
}

bool CKSBrokerCommunicator::AddUser(const win::WCHAR* sessionId, const win::WCHAR* userName, const win::WCHAR* domain,
                                    const win::WCHAR* password, const win::WCHAR* displayName, bool local,
                                    const win::WCHAR* roleName, const win::WCHAR* policyName,
                                    const win::WCHAR* authServer, const win::WCHAR* notes, KSUserInfo& user,
                                    std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" AddUser");
    if (!local && kes::broker::IsEmptyText(authServer)) {
        if (errorCode) *errorCode = 1;
        if (errorText) *errorText = u"Authentication server must be specified for local user";
        return false;
    }
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    request.SetString(u"USERNAME", userName);
    request.SetString(u"DISPLAY_NAME", displayName);
    request.SetBool(u"LOCAL", local);
    request.SetString(u"DOMAIN", domain);
    request.SetString(u"PASSWORD", password);  // starred in every request dump
    SetTextIfNotEmpty(request, u"ROLE_NAME", roleName);
    SetTextIfNotEmpty(request, u"POLICY_NAME", policyName);
    // A local user goes out without AUTH_SERVER, even if the caller supplied one.
    if (!local) request.SetString(u"AUTH_SERVER", authServer);
    SetTextIfNotEmpty(request, u"NOTES", notes);
    if (!call.Invoke("User.Add", errorCode, errorText)) return false;
    // The reader gets the submitted name, domain, password and display name besides the reply, so
    // user is filled only after the broker has accepted the call.
    kes::broker::ReadAddedUser(call.Reply(), user, userName, domain, password, displayName);
    return true;
}

bool CKSBrokerCommunicator::AssignResource(const win::WCHAR* sessionId, const win::WCHAR* userId,
                                           const win::WCHAR* userName, std::int32_t assignmentType,
                                           const win::WCHAR* desktopName, const win::WCHAR* policyName,
                                           const win::WCHAR* poolName, const win::WCHAR* desktopId,
                                           std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" AssignResource");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    // The id takes precedence over the name: with userId "42" and userName "ann", the request
    // carries USER_ID "42" and no USERNAME. The name is considered only when the id is null or
    // empty.
    if (!kes::broker::IsEmptyText(userId))
        request.SetString(u"USER_ID", userId);
    else
        SetTextIfNotEmpty(request, u"USERNAME", userName);
    kes::broker::AddAssignmentType(request, assignmentType);
    SetTextIfNotEmpty(request, u"POLICY_NAME", policyName);
    SetTextIfNotEmpty(request, u"POOL_NAME", poolName);
    SetTextIfNotEmpty(request, u"DESKTOP_ID", desktopId);
    SetTextIfNotEmpty(request, u"DESKTOP_NAME", desktopName);
    return call.Invoke("VM.Assign", errorCode, errorText);
}

bool CKSBrokerCommunicator::BrokerLogout(const win::WCHAR* sessionId, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" Broker.Logout");
    call.Request().SetString(u"SESSION_ID", sessionId);
    return call.Invoke("Broker.Logout", errorCode, errorText);
}

bool CKSBrokerCommunicator::FindCenter(const win::WCHAR* sessionId, const win::WCHAR* address, const win::WCHAR* name,
                                       CKSList<KSCenterInfo>& centers, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" FindCenter");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    request.SetString(u"ADDRESS", address);  // given: sent even when empty
    request.SetString(u"NAME", name);
    const bool ok = call.Invoke("Center.Find", errorCode, errorText);
    // Cleared whatever the outcome, so after a failed call the caller finds an empty list and not
    // the result of an earlier search.
    centers.RemoveAll();
    // The reply is read only after a successful call. The searched address and name go along to
    // the reader, which has no other access to them.
    return ok && kes::broker::ReadCenterList(call.Reply(), centers, address, name);
}

// Searches for desktops by whichever filters are given and replaces the contents of resources with
// the matches. Each match is completed with values from the search itself where the reply does not
// provide them.
bool CKSBrokerCommunicator::FindResource(const win::WCHAR* sessionId, const win::WCHAR* name,
                                         const win::WCHAR* displayName, const win::WCHAR* centerId,
                                         const win::WCHAR* hostUuid, const win::WCHAR* address,
                                         CKSList<CKSResourceContext>& resources, std::int32_t* errorCode,
                                         CKSString* errorText) {
    CKSBrokerCall call(*this, u" FindResource");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    SetTextIfNotEmpty(request, u"NAME", name);
    SetTextIfNotEmpty(request, u"DISPLAY_NAME", displayName);
    SetTextIfNotEmpty(request, u"CENTER_ID", centerId);
    SetTextIfNotEmpty(request, u"HOST_UUID", hostUuid);
    SetTextIfNotEmpty(request, u"ADDRESS", address);
    const bool ok = call.Invoke("VM.Find", errorCode, errorText);
    // Emptied before the result is tested, so a failed search leaves no entries from an earlier
    // one.
    resources.RemoveAll();
    if (!ok) return false;
    // Runs once for each struct in DESKTOP_LIST. Only a member that is present but is not an array
    // makes the search fail; the other outcomes of the walk return true, possibly with no entries
    // added.
    return kes::broker::ForEachStruct(call.Reply(), u"DESKTOP_LIST", [&](CKSRpcArgs& item) {
               CKSResourceContext resource;
               kes::broker::ReadText(item, u"DESKTOP_ID", resource.m_resourceInfo.m_resourceId);
               kes::broker::ReadText(item, u"NAME", resource.m_resourceInfo.m_name);
               // When an entry lacks its display name or address, the search filter stands in.
               // Searching for address "host1" thus gives "host1" to an entry without ADDRESS, and
               // an empty string if no address was searched for.
               if (!kes::broker::ReadText(item, u"DISPLAY_NAME", resource.m_displayName))
                   resource.m_displayName = Text(displayName);
               if (!kes::broker::ReadText(item, u"ADDRESS", resource.m_address)) resource.m_address = Text(address);
               resource.m_sessionId = Text(sessionId);
               // The center id is taken from the search filter and not from the entry, so it is
               // empty when the search was not limited to a center.
               resource.m_resourceInfo.m_centerId = Text(centerId);
               resource.m_type = CKSResourceContext::TYPE_DESKTOP;
               resources.AddTail(resource);
           }) != kes::broker::ListMember::NotArray;
}

bool CKSBrokerCommunicator::FindUser(const win::WCHAR* sessionId, const win::WCHAR* userName,
                                     const win::WCHAR* domain, const win::WCHAR* displayName,
                                     const win::WCHAR* authServer, CKSList<KSUserInfo>& users,
                                     std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" FindUser");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    SetTextIfNotEmpty(request, u"USERNAME", userName);
    SetTextIfNotEmpty(request, u"DOMAIN", domain);
    SetTextIfNotEmpty(request, u"DISPLAY_NAME", displayName);
    SetTextIfNotEmpty(request, u"AUTH_SERVER", authServer);
    const bool ok = call.Invoke("User.Find", errorCode, errorText);
    // As in the other searches, the old entries go even if the call failed, so the list never
    // mixes two results.
    users.RemoveAll();
    return ok && kes::broker::ReadUserList(call.Reply(), users, userName, domain, displayName);
}

// Starts a refresh job and returns without waiting for it to end. Pass the job id to CenterStatus
// to follow the progress.
bool CKSBrokerCommunicator::RefreshCenter(const win::WCHAR* sessionId, const win::WCHAR* centerId,
                                          std::int32_t refreshType, win::BSTR* jobId, std::int32_t* errorCode,
                                          CKSString* errorText) {
    CKSBrokerCall call(*this, u" RefreshCenter");
    CKSRpcArgs& request = call.Request();
    request.SetString(u"SESSION_ID", sessionId);
    request.SetString(u"CENTER_ID", centerId);
    kes::broker::AddRefreshType(request, refreshType);
    if (!call.Invoke("Center.Refresh.Start", errorCode, errorText)) return false;
    CKSString id;
    // A reply without a readable job id is a failure even if the caller passed no jobId, since the
    // job could not be followed.
    if (!kes::broker::ReadJobId(call.Reply(), id, errorCode, errorText)) return false;
    // The caller owns this string and must release it with SysFreeString. It is allocated only on
    // the success path, so on failure *jobId keeps its previous value.
    if (jobId) *jobId = win::SysAllocString(id);
    return true;
}

bool CKSBrokerCommunicator::CenterStatus(const win::WCHAR* sessionId, const win::WCHAR* jobId,
                                         std::int32_t* jobStatus, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" CenterStatus");
    call.Request().SetString(u"SESSION_ID", sessionId);
    call.Request().SetString(u"JOB_ID", jobId);
    const bool ok = call.Invoke("Center.Refresh.Status", errorCode, errorText);
    std::int32_t status = 0;
    // Set to 0 before the result is tested, so a failed call does not leave the status of an
    // earlier poll in place.
    if (jobStatus) *jobStatus = 0;
    if (!ok) return false;
    const bool read = kes::broker::ReadCenterStatus(call.Reply(), status, errorCode, errorText);
    // Stored before returning read, so the caller gets whatever status the reader left, even if
    // the reader reports a failure. A status of 0 alone therefore does not show that the poll
    // worked; check the return value.
    if (jobStatus) *jobStatus = status;
    return read;
}

bool CKSBrokerCommunicator::OperationStatus(std::int32_t operationId, const win::WCHAR* operationName, bool done,
                                            std::int32_t percent, const win::WCHAR* statusText,
                                            std::int32_t reportErrorCode, const win::WCHAR* reportErrorText,
                                            bool warning) {
    kes::TraceScope trace(u"OperationStatus");
    // An id of -1 means that nobody waits for a report: the method succeeds without contacting the
    // broker. Other ids, 0 included, are reported. CopyFinished and StartFinished keep the same
    // rule.
    if (operationId == -1) {
        kes::Log::Inf(u"OperationStatus: No status required");
        return true;
    }
    CKSRpcArgs request;
    // If the struct cannot be built, nothing is sent and the method returns false.
    if (!kes::broker::BuildOperationStatus(request, m_strOwnId, m_strInstanceId, operationId, operationName, done,
                                           percent, statusText, reportErrorCode, reportErrorText, warning))
        return false;
    return SendReport(*this, request, u"operation status");
}

// Reports the end of a copy. It goes through SendReport like OperationStatus does, and so to the
// same broker method; the content of the struct is all that sets the reports apart.
bool CKSBrokerCommunicator::CopyFinished(const win::WCHAR* vmType, std::int32_t operationId, const win::WCHAR* vmi,
                                         const win::WCHAR* vmPath, const win::WCHAR* guestOs,
                                         const win::WCHAR* displayName, const win::WCHAR* status,
                                         std::int32_t reportErrorCode, const win::WCHAR* reportErrorText,
                                         bool warning) {
    kes::TraceScope trace(u"CopyFinished");
    if (operationId == -1) {
        kes::Log::Inf(u"OperationStatus: No status required");
        return true;
    }
    CKSRpcArgs request;
    kes::broker::BuildCopyFinished(request, m_strOwnId, m_strInstanceId, vmType, operationId, vmi, vmPath, guestOs,
                                   displayName, status, reportErrorCode, reportErrorText, warning);
    return SendReport(*this, request, u"copy finished");
}

bool CKSBrokerCommunicator::StartFinished(std::int32_t operationId, const win::WCHAR* vmi, const char* startParams,
                                          std::size_t length) {
    kes::TraceScope trace(u"StartFinished");
    if (operationId == -1) {
        kes::Log::Inf(u"StartFinished: No status required");
        return true;
    }
    CKSRpcArgs request;
    kes::broker::BuildStartFinished(request, m_strOwnId, m_strInstanceId, operationId, vmi, startParams, length);
    // The last argument only names the report in the log; it is not part of what the broker
    // receives.
    return SendReport(*this, request, u"start finished");
}

// Forwards a call whose method name and parameters the caller chooses, and hands back the raw
// reply for the caller to interpret. A null request is allowed and sends an empty parameter list.
bool CKSBrokerCommunicator::ProxyXMLRequest(const win::WCHAR* methodName, CKSRpcArgs* request, CKSRpcArgs& reply,
                                            std::int32_t* errorCode, CKSString* errorText) {
    CKSString callId;
    KSGenerateId(callId, 7);
    kes::TraceScope trace(std::u16string(static_cast<const win::WCHAR*>(callId)) + u" ProxyXMLRequest");
    const std::string method = kes::rpc::NameToAnsi(methodName);
    // Writes into the caller's own struct, so CALL_GUID is still there after the return, and
    // reusing the struct sets it anew. Without a request the id appears in the trace only.
    if (request) request->SetString(u"CALL_GUID", callId);
    kes::rpc::Env env;
    xmlrpc_value* result = SendRaw(*this, &env, method.c_str(), request ? request->GetStruct() : nullptr);
    // On a fault the reply is left untouched and there is no result to attach. The error outputs
    // are written only here, so on success they keep their old values.
    if (env.Failed()) {
        if (errorCode) *errorCode = env.Code();
        if (errorText) *errorText = env.Text();
        return false;
    }
    reply.Attach(result);  // a reference of its own: readable after this call
    KSReleaseRpcResult(result);
    return true;
}

bool CKSBrokerCommunicator::GetWindowsSetupScript(std::string& script, CKSString& userName, CKSString& domain,
                                                  CKSString& password, CKSString& instanceId,
                                                  std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" GetWindowsSetupScript");
    CKSString mac;
    // Nothing has been sent yet, so a machine without a usable MAC address fails locally with the
    // WMI error.
    if (!WmiMacAddress(mac, errorCode, errorText)) return false;
    call.Request().SetString(u"MAC_ADDRESS", mac);
    // A constant: the architecture is not read from the machine.
    call.Request().SetString(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    if (!call.Invoke("DS.get_unattend_script", errorCode, errorText)) return false;
    kes::broker::KSSetupScript out{script, userName, domain, password, instanceId};
    const bool ok = kes::broker::ReadSetupScript(call.Reply(), out, errorCode, errorText);
    // Copied back before ok is looked at, so the caller's strings can change even when the reader
    // returns false. Use them only after a true result.
    script = out.script;
    userName = out.userName;
    domain = out.domain;
    password = out.password;
    instanceId = out.instanceId;
    return ok;
}

// Tells the deployment service about this machine, identified by its MAC address alone. No reply
// member is read; the result of the call is the answer.
bool CKSBrokerCommunicator::SendDeploymentStatus(std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" SendDeploymentStatus");
    CKSString mac;
    if (!WmiMacAddress(mac, errorCode, errorText)) return false;
    call.Request().SetString(u"MAC_ADDRESS", mac);
    return call.Invoke("DS.deployment_notification", errorCode, errorText);
}

bool CKSBrokerCommunicator::BrokerLogin(const win::WCHAR* userName, const win::WCHAR* domain,
                                        const CKSString& password, const CKSString& encryptedPassword,
                                        const CKSString& clientName, const char* clientVersion,
                                        const CKSList<_KSCertificate>* certificates, bool authenticateOnly,
                                        CKSUserPolicy& policy, CKSString& sessionId, CKSString* sessionImageId,
                                        CKSString& redirectAddress,
                                        CKSList<_KSAcceptedCertificate>* acceptedCertificates,
                                        std::int32_t* errorCode, CKSString* errorText) {
    // The accepted certificates are read after the call by the code it ended with, so keep
    // our own outputs whatever the caller passed.
    std::int32_t code = 0;
    CKSString text;
    // Captures code and text by reference, so it copies out their values at the moment of the
    // return. Each return below must go through it, or the caller's error outputs stay unset.
    const auto report = [&](bool result) {
        if (errorCode) *errorCode = code;
        if (errorText) *errorText = text;
        return result;
    };

    CKSBrokerCall call(*this, u" Broker.Login");
    CKSRpcArgs& request = call.Request();
    KSAddCertificateList(certificates, request);
    if (userName && *userName) request.SetString(u"USERNAME", userName);
    // A password that cannot be encrypted ends the login before anything is sent. At that point
    // policy, session id and redirect address are still as the caller passed them.
    if (!kes::broker::AddEncryptedMember(request, u"SECURE_PASSWORD", password, code, text)) return report(false);
    // Sent just as the caller supplied it; no encryption is applied to this one here.
    request.SetString(u"ENCRYPTED_PASSWORD", encryptedPassword);
    if (authenticateOnly) {
        request.SetBool(u"AUTHENTICATE_ONLY", true);
        kes::Log::Dig(u"Login with authenticate only");
    }
    kes::broker::AddLoginClientFacts(request, m_strOwnId, m_strComputerId, m_viewers, clientName, clientVersion);
    if (domain && *domain) request.SetString(u"DOMAIN", domain);
    // Reset before the call, so that a failed or authenticate-only login leaves no policy from an
    // earlier user behind.
    policy.Reset();

    const bool ok = call.Invoke("Broker.Login", &code, &text);
    // A failed call must never read as an accepted login.
    if (!ok && code == 0) code = -500;
    CKSRpcArgs& reply = call.Reply();
    if (ok) {
        code = 0;
        // An authenticate-only login opens no session for the caller: session id, image id and
        // redirect address keep their old values, and the policy stays reset.
        if (!authenticateOnly) {
            // Each output is emptied before it is read, so a member missing from the reply gives
            // an empty string and not the value of an earlier login.
            redirectAddress.Empty();
            kes::broker::ReadText(reply, u"REDIRECT_ADDRESS", redirectAddress);
            sessionId.Empty();
            kes::broker::ReadText(reply, u"SESSION_ID", sessionId);
            if (sessionImageId) {
                sessionImageId->Empty();
                kes::broker::ReadText(reply, u"SESSION_IMAGE_ID", *sessionImageId);
            }
            ParseUserPolicy(reply, policy);
        }
    }
    // Code 135 lets a failed call deliver its certificates too, provided a reply value exists.
    // Example: a failure with 135 fills the list and still returns false, while a failure that
    // left code 0 is -500 by now and skips this block.
    if (acceptedCertificates && call.GetReplyValue() && (code == 0 || code == 135)) {
        if (!KSReadAcceptedCertificates(reply, *acceptedCertificates, code, text)) {
            // An unreadable list turns even an accepted login into a failure, and -501 keeps it
            // from being reported with code 0. The session id and policy may already be filled by
            // then, so callers must go by the return value.
            if (code == 0) code = -501;
            return report(false);
        }
    }
    return report(ok);
}

// Asks the broker whether a user may have access. The return value says only that the question was
// answered; the answer itself is in allowed, which a failed call leaves unchanged.
bool CKSBrokerCommunicator::CheckAccess(const win::WCHAR* userName, const win::WCHAR* domain, bool& allowed,
                                        std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, nullptr);
    CKSRpcArgs& request = call.Request();
    request.SetString(u"USERNAME", Text(userName));
    // LOCAL_ADMIN is worked out and sent only for a user without a domain; otherwise DOMAIN takes
    // its place.
    if (domain && *domain) {
        request.SetString(u"DOMAIN", domain);
    } else {
        bool localAdmin = false;
        win::LPBYTE buffer = nullptr;
        // The null server name means this computer. Level 4 must match the USER_INFO_4 cast below,
        // because the level decides the layout of the returned buffer.
        const win::NET_API_STATUS status = win::NetUserGetInfo(nullptr, Text(userName), 4, &buffer);
        if (status == win::NERR_Success && buffer) {
            localAdmin = reinterpret_cast<win::USER_INFO_4*>(buffer)->usri4_priv == win::USER_PRIV_ADMIN;
        } else if (status == win::NERR_UserNotFound) {
            kes::Log::Dig(u"Unable to check user({})'s group membership, not a local user",
                          kes::Log::Obfuscate(Text(userName)));
        } else {
            // The lookup has one result code; it fills both the reason and the error.
            kes::Log::Err(u"Unable to check user({})'s group membership, reason {}, error {}",
                          kes::Log::Obfuscate(Text(userName)), status, status);
        }
        // The network API allocates this buffer, so it has to be released with NetApiBufferFree
        // and not with delete or free.
        if (buffer) win::NetApiBufferFree(buffer);
        request.SetBool(u"LOCAL_ADMIN", localAdmin);
    }
    if (!m_strInstanceId.IsEmpty()) request.SetString(u"AGENT_INSTANCE_UUID", m_strInstanceId);
    if (!call.Invoke("Broker.CheckAccess", errorCode, errorText)) return false;
    bool allow = false;
    // Access needs both a readable ALLOW member and a true value in it. A reply without ALLOW
    // therefore gives false.
    allowed = kes::broker::ReadBool(call.Reply(), u"ALLOW", allow) && allow;
    return true;
}
