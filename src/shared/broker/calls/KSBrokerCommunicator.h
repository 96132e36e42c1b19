// The endpoint of one broker plus one method per broker call, and the identity facts those
// calls send. The calls live in file pairs of their theme (KSBrokerCommunicatorPolicy.cpp ...)
// and follow the frame of CKSBrokerCall.
#pragma once
#include "shared/broker/records/AgentEventType.h"
#include "shared/broker/records/KSRackLocation.h"
#include "shared/broker/records/KSViewerInfo.h"
#include "platform/com/OleAuto.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/calls/KSBrokerCall.h"
#include "shared/broker/records/KSCenterInfo.h"
#include "shared/broker/records/KSInvitationInfo.h"
#include "shared/broker/records/KSLocationInfo.h"
#include "shared/broker/records/KSUserInfo.h"
#include "shared/broker/calls/KSBrokerEvent.h"
#include "shared/broker/transport/KSRpcCommunicator.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CKSInstalledSenders;
class CKSGeneralPolicy;
class CKSMessage;
class CKSUserPolicy;
class CKSResourceContext;
struct KSLOGININFO;
struct _KSCertificate;
struct _KSAcceptedCertificate;
struct KSCONNECTIONINFO;

// Connection status codes of the start, restart and status calls.
constexpr std::int32_t KS_CONNECTION_STATUS_ERROR = 0;
constexpr std::int32_t KS_CONNECTION_STATUS_NO_TEXT = 1;     // STATUS was there but not text
constexpr std::int32_t KS_CONNECTION_STATUS_PROCESSING = 2;  // "PROCESSING", or no STATUS
constexpr std::int32_t KS_CONNECTION_STATUS_DONE = 3;

// "CISCO" for 1, else "UNKNOWN".
CKSString KSVpnTypeName(std::int32_t type);

class CKSBrokerCommunicator : public CKSRpcCommunicator {
public:
    // The agent's form: port 443, the enclosure record copied when given.
    CKSBrokerCommunicator(const win::WCHAR* ownId, const win::WCHAR* instanceId, const win::WCHAR* clientName,
                          const win::WCHAR* address, bool autoDiscover, bool pinIp, const KSENCLOSUREINFO* enclosure);
    // The client's form: port 443, client name "KestrovaClient".
    CKSBrokerCommunicator(const win::WCHAR* address, bool autoDiscover, bool pinIp);
    ~CKSBrokerCommunicator() override;

    // Null ids give empty ones. Reads the account, the USB redirector version and the
    // computer UUID; never fails.
    void Init(bool autoDiscover, const win::WCHAR* ownId, const win::WCHAR* instanceId);
    // SetAddress on port 443 with notification.
    virtual bool SetBrokerAddress(const win::WCHAR* address, std::int64_t ttlSeconds, std::int64_t ttlStartSeconds);
    // Every viewer whose type equals `type` exactly gets the path.
    void SetViewerPath(const win::WCHAR* type, const win::WCHAR* path);
    // The password (or RADIUS answer) as SECURE_PASSWORD carries it; the outs may be null.
    static bool EncryptPassword(const win::WCHAR* text, std::vector<win::BYTE>& encrypted, std::int32_t* errorCode,
                                CKSString* errorText);

    // Identity facts. Written at construction, by the program right after it, by the viewer
    // discovery before the calls that send them and by the agent's heartbeat when the machine's
    // identity changed; not locked.
    const CKSString& GetOwnId() const { return m_strOwnId; }
    void SetOwnId(const win::WCHAR* id) { m_strOwnId = id; }
    const CKSString& GetInstanceId() const { return m_strInstanceId; }
    const CKSString& GetComputerId() const { return m_strComputerId; }
    void SetInstanceId(const win::WCHAR* id) { m_strInstanceId = id; }
    void SetComputerId(const win::WCHAR* id) { m_strComputerId = id; }
    const CKSString& GetAccountName() const { return m_strAccountName; }
    const CKSString& GetAccountDomain() const { return m_strAccountDomain; }
    const KSENCLOSUREINFO& GetEnclosure() const { return m_enclosure; }
    const CKSVersion& GetUsbRedirectorVersion() const { return m_usbRedirectorVersion; }
    std::map<CKSString, CKSString>& GetMetadata() { return m_metadata; }
    CKSList<KSVIEWERINFO>& GetViewers() { return m_viewers; }

    // The broker calls (declared by theme; each follows CKSBrokerCall).

    // ---- Agent registration and notifications (KSBrokerCommunicatorAgent.cpp) ----
    // "Server.Register": identity, host facts and reason; the reply's broker version, cluster,
    // public address and key are kept. No address, or one that does not resolve: false with
    // the socket error as the code, nothing sent.
    bool Register(std::int32_t productId, const win::WCHAR* hostUuid, const char* agentVersion,
                  std::uint32_t capabilities, std::uint16_t rpcPort, const win::WCHAR* cloudId,
                  const win::WCHAR* setupState, const CKSVersion* usbVersion, const CKSInstalledSenders* senders,
                  AgentEventType reason, CKSString* publicAddress, std::int32_t* errorCode, CKSString* errorText);
    // "Server.Unregister", every socket wait at most 5 seconds.
    bool Unregister(AgentEventType reason, std::int32_t* errorCode, CKSString* errorText);
    // "Server.SessionNotification"; session id -1 for none; event 0 is refused with 111.
    bool SessionNotification(std::int32_t sessionId, AgentEventType event, const win::WCHAR* userName,
                             const win::WCHAR* domain, const CKSString& sessionType, const CKSString& dcvSessionId,
                             std::int32_t* errorCode, CKSString* errorText);
    // The client's events: SC_REMOVED and CONNECTION_CLOSED; any other is refused unsent.
    bool EventNotification(const KSBrokerEvent& event, std::int32_t* errorCode, CKSString* errorText);
    // ---- end of agent registration and notifications ----

    // --- Client policy and session calls (KSBrokerCommunicatorPolicy.cpp) ---
    // "Quillane.get_policy": fills the general policy and sets it valid; on failure the policy
    // is not touched.
    bool GetPolicy(const char* clientKind, const char* clientVersion, CKSGeneralPolicy& policy,
                   std::int32_t* errorCode, CKSString* errorText);
    // "Quillane.get_user_policy": the policy is emptied first, so a failed call leaves it empty.
    bool GetUserPolicy(const win::WCHAR* sessionId, CKSUserPolicy& policy, std::int32_t* errorCode,
                       CKSString* errorText);
    // "Quillane.validate_session": true while the broker session is valid; the broker's error
    // code says why not (1: no longer valid).
    bool ValidateSession(const win::WCHAR* sessionId, std::int32_t* errorCode, CKSString* errorText);
    // The user-policy bits of a reply (login replies carry them too); sets the policy valid.
    static void ParseUserPolicy(CKSRpcArgs& reply, CKSUserPolicy& policy);
    // The message members of a reply; true when it has a kind and a text afterwards.
    bool ParseMessage(CKSRpcArgs& reply, CKSMessage& message);
    // --- end of client policy and session calls ---

    // ---- Connection calls (KSBrokerCommunicatorConnection.cpp) ----------------------------
    // Method names are narrow, sent unchanged and name the trace; a resource id (null or
    // empty: none) is sent as RESOURCE_ID and as the number CONNECTION_ID. Status outputs
    // must not be null.
    bool CallConnectionMethodEx(const char* methodName, const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                                bool manage, std::int32_t* status, std::int32_t* errorCode, CKSString* errorText);
    bool CallConnectionMethod(const char* methodName, const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                              std::int32_t* status, std::int32_t* errorCode, CKSString* errorText);
    bool CallResourceMethod(const char* methodName, const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                            std::int32_t* errorCode, CKSString* errorText);
    // "Quillane.Session.Status"; STATUS_TEXT, when sent, replaces the status text.
    bool GetConnectionStatus(const win::WCHAR* sessionId, const win::WCHAR* resourceId, std::int32_t* status,
                             CKSString* statusText, std::int32_t* errorCode, CKSString* errorText);
    // "Quillane.set_connection_status"; STATUS_TEXT only for a text that is not null.
    bool SetConnectionStatus(const win::WCHAR* sessionId, const win::WCHAR* resourceId, std::int32_t status,
                             const win::WCHAR* statusText, std::int32_t* errorCode, CKSString* errorText);
    // "Quillane.get_resource_configuration", else (fault -506) "Quillane.connection_configuration".
    bool GetResourceConfiguration(const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                                  KSCONNECTIONINFO* connection, CKSResourceContext* failoverResource,
                                  std::int32_t* errorCode, CKSString* errorText);
    // A broker web page for the resource ("Quillane.configure_connection", ...): WEB_COMPONENT 1;
    // true when the reply's message has a kind and a text.
    bool GetURL(const char* methodName, const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                CKSMessage* message, std::int32_t* errorCode, CKSString* errorText);
    // The fail-over part of a configuration reply into the resource; true when it names one.
    bool ReadFailover(CKSRpcArgs& reply, const win::WCHAR* sessionId, CKSResourceContext& resource);
    // ---- end of the connection calls -------------------------------------------------------

    // ---- Collaboration, location and other client calls (KSBrokerCommunicatorCollaboration.cpp)
    // Null texts are left out of the request, empty ones are sent empty.
    bool CancelInvite(const win::WCHAR* sessionId, std::int32_t inviteId, std::int32_t* errorCode,
                      CKSString* errorText);
    bool DeclineInvite(const win::WCHAR* sessionId, std::int32_t inviteId, std::int32_t* errorCode,
                       CKSString* errorText);
    // True means the hover menu may be shown.
    bool IsHoverMenuAllowed(const win::WCHAR* sessionId, std::int32_t* errorCode, CKSString* errorText);
    bool CollaborationRequest(const win::WCHAR* sessionId, const win::WCHAR* resourceId, const win::WCHAR* inviteUserId,
                              const win::WCHAR* expirationInterval, const win::WCHAR* notes, bool sendEmail,
                              const win::WCHAR* displayName, std::int32_t* errorCode, CKSString* errorText);
    // The four arrays are appended to; allowEmail is left alone without ALLOW_GENERATE_EMAIL.
    bool GetInviteUserList(const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                           std::vector<CKSString>& userNames, std::vector<std::int32_t>& userIds,
                           std::vector<std::int32_t>& intervals, std::vector<CKSString>& intervalTexts,
                           bool& allowEmail, std::int32_t* errorCode, CKSString* errorText);
    bool GetInviteList(const win::WCHAR* sessionId, std::vector<KSINVITATIONINFO>& invites, std::int32_t* errorCode,
                       CKSString* errorText);
    bool GetLocationList(const win::WCHAR* sessionId, CKSList<KSLOCATIONINFO>& locations, std::int32_t* errorCode,
                         CKSString* errorText);
    // Writes the image to filePath; the client passes kes::broker::SessionImagePath().
    bool GetSessionImage(const win::WCHAR* sessionId, const win::WCHAR* filePath, std::int32_t* errorCode,
                         CKSString* errorText);
    bool CheckEnrollment(const win::WCHAR* userId, bool& enrolled, CKSString& userName, std::int32_t* errorCode,
                         CKSString* errorText);
    // ---- end of the collaboration calls ----------------------------------------------------

    // ---- Administrative calls (KSBrokerCommunicatorAdmin.cpp) ------------------------------
    // Assignment type 1 HARD, 2 POLICY; refresh type 1 INVENTORY, 2 POWER, 3 AGENT.
    bool AddResource(const win::WCHAR* sessionId, const win::WCHAR* name, const win::WCHAR* displayName,
                     const win::WCHAR* address, const win::WCHAR* os, const win::WCHAR* userId,
                     const win::WCHAR* userName, std::int32_t assignmentType, const win::WCHAR* policyName,
                     const win::WCHAR* poolName, const win::WCHAR* notes, CKSResourceContext& resource,
                     std::int32_t* errorCode, CKSString* errorText);
    // The password travels as PASSWORD, which the request dump stars out.
    bool AddUser(const win::WCHAR* sessionId, const win::WCHAR* userName, const win::WCHAR* domain,
                 const win::WCHAR* password, const win::WCHAR* displayName, bool local, const win::WCHAR* roleName,
                 const win::WCHAR* policyName, const win::WCHAR* authServer, const win::WCHAR* notes, KSUserInfo& user,
                 std::int32_t* errorCode, CKSString* errorText);
    bool AssignResource(const win::WCHAR* sessionId, const win::WCHAR* userId, const win::WCHAR* userName,
                        std::int32_t assignmentType, const win::WCHAR* desktopName, const win::WCHAR* policyName,
                        const win::WCHAR* poolName, const win::WCHAR* desktopId, std::int32_t* errorCode,
                        CKSString* errorText);
    bool BrokerLogout(const win::WCHAR* sessionId, std::int32_t* errorCode, CKSString* errorText);
    bool FindCenter(const win::WCHAR* sessionId, const win::WCHAR* address, const win::WCHAR* name,
                    CKSList<KSCenterInfo>& centers, std::int32_t* errorCode, CKSString* errorText);
    bool FindResource(const win::WCHAR* sessionId, const win::WCHAR* name, const win::WCHAR* displayName,
                      const win::WCHAR* centerId, const win::WCHAR* hostUuid, const win::WCHAR* address,
                      CKSList<CKSResourceContext>& resources, std::int32_t* errorCode, CKSString* errorText);
    bool FindUser(const win::WCHAR* sessionId, const win::WCHAR* userName, const win::WCHAR* domain,
                  const win::WCHAR* displayName, const win::WCHAR* authServer, CKSList<KSUserInfo>& users,
                  std::int32_t* errorCode, CKSString* errorText);
    // The job id is handed out as a new COM string (free with SysFreeString).
    bool RefreshCenter(const win::WCHAR* sessionId, const win::WCHAR* centerId, std::int32_t refreshType,
                       win::BSTR* jobId, std::int32_t* errorCode, CKSString* errorText);
    // Job status 0 until a reply is read, 2 PROCESSING, 3 DONE, 1 otherwise.
    bool CenterStatus(const win::WCHAR* sessionId, const win::WCHAR* jobId, std::int32_t* jobStatus,
                      std::int32_t* errorCode, CKSString* errorText);
    // The MAC address through WMI; without one nothing is sent (the WMI result and text in the
    // outs). The script is the decoded bytes as ANSI text; outputs change only for members sent.
    bool GetWindowsSetupScript(std::string& script, CKSString& userName, CKSString& domain, CKSString& password,
                               CKSString& instanceId, std::int32_t* errorCode, CKSString* errorText);
    bool SendDeploymentStatus(std::int32_t* errorCode, CKSString* errorText);
    // The three reports log their failures; operation id -1 sends nothing.
    bool OperationStatus(std::int32_t operationId, const win::WCHAR* operationName, bool done, std::int32_t percent,
                         const win::WCHAR* statusText, std::int32_t reportErrorCode, const win::WCHAR* reportErrorText,
                         bool warning);
    bool CopyFinished(const win::WCHAR* vmType, std::int32_t operationId, const win::WCHAR* vmi,
                      const win::WCHAR* vmPath, const win::WCHAR* guestOs, const win::WCHAR* displayName,
                      const win::WCHAR* status, std::int32_t reportErrorCode, const win::WCHAR* reportErrorText,
                      bool warning);
    bool StartFinished(std::int32_t operationId, const win::WCHAR* vmi, const char* startParams, std::size_t length);
    // The caller's method and struct (may be null) with CALL_GUID; the reply is attached to
    // `reply` (its own reference) unchecked, so an ERROR in it is the caller's to read.
    bool ProxyXMLRequest(const win::WCHAR* methodName, CKSRpcArgs* request, CKSRpcArgs& reply,
                         std::int32_t* errorCode, CKSString* errorText);
    // "Broker.Login", the administrative login: credentials, certificates and this machine's
    // facts. Without authenticateOnly the session id, redirect address, session image id (may be
    // null) and user policy are read from the reply; accepted certificates (may be null) are read
    // also after an error reply with code 135.
    bool BrokerLogin(const win::WCHAR* userName, const win::WCHAR* domain, const CKSString& password,
                     const CKSString& encryptedPassword, const CKSString& clientName, const char* clientVersion,
                     const CKSList<_KSCertificate>* certificates, bool authenticateOnly, CKSUserPolicy& policy,
                     CKSString& sessionId, CKSString* sessionImageId, CKSString& redirectAddress,
                     CKSList<_KSAcceptedCertificate>* acceptedCertificates, std::int32_t* errorCode,
                     CKSString* errorText);
    // "Broker.CheckAccess": whether the broker lets this user in. Without a domain the user is
    // looked up as an account of this computer and LOCAL_ADMIN tells whether it is an
    // administrator. allowed is ALLOW (false when missing or not a boolean).
    bool CheckAccess(const win::WCHAR* userName, const win::WCHAR* domain, bool& allowed, std::int32_t* errorCode,
                     CKSString* errorText);
    // ---- end of the administrative calls ---------------------------------------------------

    // ---- Resource list and records (KSBrokerCommunicatorResources.cpp) ---------------------
    // "Quillane.connection_list": the list is emptied once the call was sent and filled with
    // copies; a reply without CONNECTION_LIST gives the one built-in "Default Connection".
    // Null user name, domain or location leave their member out; invitationCount may be null.
    bool GetResourceList(const win::WCHAR* sessionId, const win::WCHAR* userName, const win::WCHAR* domain,
                         const win::WCHAR* locationId, CKSList<CKSResourceContext>& list,
                         std::int32_t* invitationCount, std::int32_t* errorCode, CKSString* errorText);
    // One resource struct into the record; members the struct lacks leave their fields alone.
    // False only for a null record.
    bool ParseResource(CKSRpcArgs& resourceStruct, CKSResourceContext* resource);
    // "VM.Get" and "VM.Status" of the broker's desktop interface.
    bool GetResource(const win::WCHAR* sessionId, const win::WCHAR* desktopId, CKSResourceContext& resource,
                     std::int32_t* errorCode, CKSString* errorText);
    // True only when the reply carries STATUS_CODE; both outputs are reset once the call is sent.
    bool GetResourceStatus(const win::WCHAR* sessionId, const win::WCHAR* desktopId, std::int32_t& statusCode,
                           bool& hdaEnabled, std::int32_t* errorCode, CKSString* errorText);
    // ---- end of the resource calls ---------------------------------------------------------

    // ---- Broker login (KSBrokerCommunicatorLogin.cpp) --------------------------------------
    // "Quillane.login" with the record's credentials (password, smart-card certificates, PIN,
    // token, or the second step of a RADIUS login) and this machine's facts; the result goes
    // back into the record. True for a session, a RADIUS challenge, or an authenticate-only
    // login the broker accepted. Every failure is false with a nonzero error code in the
    // record (135 with ACCEPTED_CERT_LIST: the user picks one of those certificates).
    bool Login(KSLOGININFO& info);
    // ---- end of the broker login -----------------------------------------------------------

protected:
    CKSString m_strOwnId;       // AGENT_UUID in the agent, CLIENT_UUID in the client
    CKSString m_strInstanceId;  // AGENT_INSTANCE_UUID
    CKSString m_strComputerId;  // the computer's UUID
    CKSString m_strAccountName;
    CKSString m_strAccountDomain;
    KSENCLOSUREINFO m_enclosure;
    CKSVersion m_usbRedirectorVersion;
    std::map<CKSString, CKSString> m_metadata;  // sent as METADATA
    CKSList<KSVIEWERINFO> m_viewers;             // sent as VIEWERS
};
