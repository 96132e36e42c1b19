// The request members and reply readings of the administrative broker calls that do not need
// the connection: the code tables, the search lists, the job replies, the set-up script and
// the operation-status structs. The calls themselves only add the frame around them.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/KSCenterInfo.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/records/KSUserInfo.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kes::broker {

// ASSIGNMENT_TYPE for 1 "HARD" and 2 "POLICY"; other codes send nothing.
void AddAssignmentType(CKSRpcArgs& request, std::int32_t assignmentType);
// TYPE for 1 "INVENTORY", 2 "POWER" and 3 "AGENT"; other codes send nothing.
void AddRefreshType(CKSRpcArgs& request, std::int32_t refreshType);

// Appends one KSUserInfo per struct item of USER_LIST; missing names take the searched ones.
// True without USER_LIST; false (outs untouched) when it is not an array.
bool ReadUserList(CKSRpcArgs& reply, CKSList<KSUserInfo>& users, const win::WCHAR* userName,
                  const win::WCHAR* domain, const win::WCHAR* displayName);
// The same for CENTER_LIST.
bool ReadCenterList(CKSRpcArgs& reply, CKSList<KSCenterInfo>& centers, const win::WCHAR* address,
                    const win::WCHAR* name);
// With USER_ID in the reply the record takes it, AD_DN when present, and the given facts;
// without it the record is left as it was.
void ReadAddedUser(CKSRpcArgs& reply, KSUserInfo& user, const win::WCHAR* userName, const win::WCHAR* domain,
                   const win::WCHAR* password, const win::WCHAR* displayName);

// JOB_ID; without it code 1 and "Job ID unspecified" (logged).
bool ReadJobId(CKSRpcArgs& reply, CKSString& jobId, std::int32_t* errorCode, CKSString* errorText);
// STATUS as 2 "PROCESSING", 3 "DONE", 1 any other text; without it code 1 and "No job status
// provided" (logged).
bool ReadCenterStatus(CKSRpcArgs& reply, std::int32_t& status, std::int32_t* errorCode, CKSString* errorText);

struct KSSetupScript {
    std::string script;  // ANSI text, exactly the decoded bytes
    CKSString userName, domain, password, instanceId;
};
// Outputs are set only from members that are there; an UNATTEND_SCRIPT that is not base64
// gives its fault in the outs and false.
bool ReadSetupScript(CKSRpcArgs& reply, KSSetupScript& out, std::int32_t* errorCode, CKSString* errorText);

// WARNING (with the warning flag) or ERROR for a nonzero code, then ERROR_TEXT when not empty.
void AddReportedError(CKSRpcArgs& request, std::int32_t errorCode, const win::WCHAR* errorText, bool warning);

// "Server.OperationStatus" structs. False when there is nothing to send (no operation name).
bool BuildOperationStatus(CKSRpcArgs& request, const win::WCHAR* ownId, const win::WCHAR* instanceId,
                          std::int32_t operationId, const win::WCHAR* operationName, bool done, std::int32_t percent,
                          const win::WCHAR* statusText, std::int32_t errorCode, const win::WCHAR* errorText,
                          bool warning);
void BuildCopyFinished(CKSRpcArgs& request, const win::WCHAR* ownId, const win::WCHAR* instanceId,
                       const win::WCHAR* vmType, std::int32_t operationId, const win::WCHAR* vmi,
                       const win::WCHAR* vmPath, const win::WCHAR* guestOs, const win::WCHAR* displayName,
                       const win::WCHAR* status, std::int32_t errorCode, const win::WCHAR* errorText, bool warning);
// The start parameters are an XML-RPC method response of `length` bytes; a fault in them is
// logged and leaves the start facts out.
void BuildStartFinished(CKSRpcArgs& request, const win::WCHAR* ownId, const win::WCHAR* instanceId,
                        std::int32_t operationId, const win::WCHAR* vmi, const char* startParams, std::size_t length);

}  // namespace kes::broker
