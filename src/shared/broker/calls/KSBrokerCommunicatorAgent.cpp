// The agent's registration and notification calls, and the client's two event calls.
#include "shared/broker/records/KSInstalledSenders.h"
#include "platform/net/Winsock.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/calls/KSRegistrationData.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/logging/Log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using win::WCHAR;

namespace {

// Null and empty text both count as absent. SETUP_STATE and SESSION_USERNAME below are tested for
// null alone instead, so an empty string given for either of them is still sent.
bool Given(const WCHAR* text) { return text && *text; }

// The member as text when it is a string; null otherwise.
const WCHAR* StringMember(CKSRpcArgs& reply, const WCHAR* name) {
    CKSRpcValue value = reply.GetMember(name);
    // The type is checked before the text is read, so a member of another type is treated like an
    // absent one. A VERSION of 7, sent as a number, gives null and the caller keeps the version it
    // had.
    if (!value.GetValue() || xmlrpc_value_type(value.GetValue()) != XMLRPC_TYPE_STRING) return nullptr;
    return value.GetString();
}

// "9.1.0.12" into the version; the parts the text does not reach keep their values.
void ReadVersion(const WCHAR* text, CKSVersion& version) {
    CKSString trimmed(text);
    trimmed.Trim();
    int parts[4] = {};
    const int read = std::sscanf(trimmed.ToStdString().c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2],
                                 &parts[3]);
    std::int32_t* fields[4] = {&version.m_major, &version.m_minor, &version.m_build, &version.m_revision};
    for (int i = 0; i < read && i < 4; ++i) *fields[i] = parts[i];
}

}  // namespace

// Builds the request in wire order, sends it and takes over what the reply holds. A false return
// leaves the broker version, cluster id, public key and trusted brokers from an earlier
// registration as they were. The three output pointers may be null; publicAddress is written only
// when the reply has the member as text.
bool CKSBrokerCommunicator::Register(std::int32_t productId, const WCHAR* hostUuid, const char* agentVersion,
                                     std::uint32_t capabilities, std::uint16_t rpcPort, const WCHAR* cloudId,
                                     const WCHAR* setupState, const CKSVersion* usbVersion,
                                     const CKSInstalledSenders* senders, AgentEventType reason,
                                     CKSString* publicAddress, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" CB:Register", std::make_unique<CKSSecureRpcArgs>());
    // A registration without the token it needs is no registration: the broker would take it
    // for one and never be able to call back. The caller retries once the secrets are there.
    if (call.Request().GetErrorCode() == KS_TOKEN_ERROR_CRYPTO && !call.Request().HasSecurityToken()) {
        if (errorCode) *errorCode = call.Request().GetErrorCode();
        if (errorText) *errorText = call.Request().GetErrorText();
        return false;
    }
    // The address is copied under the lock and resolved after the lock is released, so a slow name
    // lookup does not hold up other users of the lock.
    CKSString address;
    {
        CKSAutoLock lock(GetLock());
        address = m_strAddress;
    }
    if (address.IsEmpty() || !KSResolveHostAddress(address, nullptr)) {
        if (errorCode) *errorCode = win::WSAGetLastError();
        return false;
    }
    // An unknown computer id does not stop the registration. It is logged here and handed on as
    // null below.
    if (m_strComputerId.IsEmpty()) kes::Log::Dig(u"Computer UUID is unavailable");

    CKSRpcArgs& request = call.Request();
    KSAddAgentInfo(productId, hostUuid, agentVersion, capabilities, rpcPort, usbVersion, m_strOwnId, m_strInstanceId,
                   m_strComputerId.IsEmpty() ? nullptr : static_cast<const WCHAR*>(m_strComputerId), senders,
                   m_enclosure, request);
    // REASON follows the identity members, and the PCoIP device list, metadata, cloud id, host
    // facts and setup state come after it in that order. The registration tests compare this
    // order, so moving a call here changes what they see.
    request.SetString(u"REASON", AgentEventName(reason));
    if (reason == AgentEventAgentStart) KSAddPCoIPInfo(request);
    KSAddMetadata(m_metadata, request);
    if (Given(cloudId)) request.SetString(u"CLOUD_ID", cloudId);
    KSAddHostInfo(request);
    // Only null leaves the member out; an empty setup state goes to the broker as an empty string.
    if (setupState) request.SetString(u"SETUP_STATE", setupState);

    if (!call.Invoke("Server.Register", errorCode, errorText)) return false;

    CKSRpcArgs& reply = call.Reply();
    // Each reply member is optional. One that is absent or not text leaves the stored value alone,
    // so a later, shorter reply does not erase what an earlier one supplied.
    if (const WCHAR* version = StringMember(reply, u"VERSION")) ReadVersion(version, m_brokerVersion);
    if (const WCHAR* cluster = StringMember(reply, u"CLUSTER_UUID")) m_strClusterId = cluster;
    if (publicAddress) {
        if (const WCHAR* text = StringMember(reply, u"PUBLIC_ADDRESS")) *publicAddress = text;
    }
    // The key is a base64 value, not a string, so StringMember would return null for it and the
    // type is checked here.
    CKSRpcValue key = reply.GetMember(u"TOKEN6_PUBLIC_KEY");
    if (key.GetValue() && xmlrpc_value_type(key.GetValue()) == XMLRPC_TYPE_BASE64) {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        std::size_t length = 0;
        const unsigned char* bytes = nullptr;
        xmlrpc_read_base64(&env, key.GetValue(), &length, &bytes);
        if (!env.fault_occurred) {
            // The length is passed along because the decoded bytes carry no terminator to rely on.
            // The buffer was allocated by xmlrpc_read_base64 and belongs to this code, so it is
            // freed once the string has been built.
            m_strBrokerPublicKey = CKSString(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
            std::free(const_cast<unsigned char*>(bytes));
        }
        // Runs after success and after a fault, since the environment may hold an error text. A
        // key that cannot be decoded does not fail the registration; the earlier key stays.
        xmlrpc_env_clean(&env);
    }
    // This tests the key held by the communicator, not the one in this reply. A second reply
    // without a key therefore stores the first key again and logs no warning.
    if (!m_strBrokerPublicKey.IsEmpty()) {
        KSPublicKey stored;
        {
            CKSAutoLock lock(GetLock());
            // Without a resolved address the key goes under the address the call went to.
            stored.brokerAddress = m_strResolvedAddress.IsEmpty() ? m_strAddress : m_strResolvedAddress;
        }
        stored.key = m_strBrokerPublicKey;
        KSPublicKeyStore::Instance().SetKey(stored);
    } else {
        kes::Log::Wrn(u"There is no public key for broker '{}' in '{}'", kes::Log::Obfuscate(address),
                      u"TOKEN6_PUBLIC_KEY");
    }
    if (const WCHAR* trusted = StringMember(reply, u"TRUSTED_BROKERS")) m_strTrustedBrokers = trusted;
    return true;
}

// Uses a plain request, so no security token is attached. An empty or unresolvable address returns
// false before anything is sent and leaves both error outputs untouched, unlike Register, which
// sets the code.
bool CKSBrokerCommunicator::Unregister(AgentEventType reason, std::int32_t* errorCode, CKSString* errorText) {
    CKSBrokerCall call(*this, u" Unregister");
    CKSString address;
    {
        CKSAutoLock lock(GetLock());
        address = m_strAddress;
    }
    if (address.IsEmpty() || !KSResolveHostAddress(address, nullptr)) return false;
    CKSRpcArgs& request = call.Request();
    request.SetString(u"AGENT_UUID", m_strOwnId);
    if (!m_strInstanceId.IsEmpty()) request.SetString(u"AGENT_INSTANCE_UUID", m_strInstanceId);
    request.SetString(u"REASON", AgentEventName(reason));
    if (!call.Invoke("Server.Unregister", errorCode, errorText, true)) return false;
    // Logged only after the broker has accepted the call, so the line is absent when unregistering
    // failed.
    kes::Log::Inf(u"Unregistered Agent from Connection Broker");
    return true;
}

bool CKSBrokerCommunicator::SessionNotification(std::int32_t sessionId, AgentEventType event, const WCHAR* userName,
                                                const WCHAR* domain, const CKSString& sessionType,
                                                const CKSString& dcvSessionId, std::int32_t* errorCode,
                                                CKSString* errorText) {
    CKSString label;
    label.Format(u" CB:SessionNotification(%s)", AgentEventName(event));
    CKSBrokerCall call(*this, label);
    // Rejected here without contacting the broker; code 111 and its text are set locally.
    if (event == AgentEventUnknown) {
        if (errorCode) *errorCode = 111;
        if (errorText) *errorText = u"Unknown notification event, ignoring";
        return false;
    }
    kes::Log::Trc(u"CB:SessionNotification: session({}), type({}), dcvID({}), user({}@{})", sessionId, sessionType,
                  dcvSessionId, kes::Log::Obfuscate(userName ? userName : u""),
                  kes::Log::Obfuscate(domain ? domain : u""));
    CKSRpcArgs& request = call.Request();
    // -1 stands for no session and is left out, while session 0 is sent. An empty user name is
    // sent as well, but an empty domain, session type or DCV id is not.
    if (sessionId != -1) request.SetInt(u"SESSION_ID", static_cast<std::uint32_t>(sessionId));
    if (userName) request.SetString(u"SESSION_USERNAME", userName);
    if (Given(domain)) request.SetString(u"SESSION_DOMAIN", domain);
    if (!sessionType.IsEmpty()) request.SetString(u"SESSION_TYPE", sessionType);
    if (!dcvSessionId.IsEmpty()) request.SetString(u"DCV_SESSION_ID", dcvSessionId);
    request.SetString(u"NOTIFICATION_EVENT", AgentEventName(event));
    if (!m_strOwnId.IsEmpty()) request.SetString(u"AGENT_UUID", m_strOwnId);
    if (!m_strInstanceId.IsEmpty()) request.SetString(u"AGENT_INSTANCE_UUID", m_strInstanceId);
    return call.Invoke("Server.SessionNotification", errorCode, errorText);
}

// Picks the remote method by event type. Types other than the two handled here return false, send
// nothing and leave the error outputs as they were.
bool CKSBrokerCommunicator::EventNotification(const KSBrokerEvent& event, std::int32_t* errorCode,
                                              CKSString* errorText) {
    if (event.eventType == AgentEventSmartCardRemoved) {
        CKSBrokerCall call(*this, u" Server.EventNotification");
        CKSRpcArgs& request = call.Request();
        if (!m_strOwnId.IsEmpty()) request.SetString(u"AGENT_UUID", m_strOwnId);
        if (!m_strInstanceId.IsEmpty()) request.SetString(u"AGENT_INSTANCE_UUID", m_strInstanceId);
        CKSRpcArgs empty;
        // The local struct stands in when the caller gives no members. Otherwise EVENT_TYPE is
        // written into the caller's own struct and is still there after the call.
        CKSRpcArgs& members = event.members ? *event.members : empty;
        members.SetString(u"EVENT_TYPE", u"SC_REMOVED");
        CKSRpcArgsArray list;
        // The broker method takes a list, so the single event is wrapped in an array of one
        // struct.
        list.Append(members.GetStruct());
        request.SetValue(u"NOTIFICATION_EVENT_LIST", list.GetArray());
        return call.Invoke("Server.EventNotification", errorCode, errorText);
    }
    if (event.eventType == AgentEventConnectionClosed) {
        // The caller's struct is the request itself (borrowed, the caller owns it), so CALL_GUID
        // lands among the caller's members.
        auto request = event.members ? std::make_unique<CKSRpcArgs>(event.members->GetStruct(), false) : nullptr;
        CKSBrokerCall call(*this, u" Quillane.logout", std::move(request));
        return call.Invoke("Quillane.logout", errorCode, errorText);
    }
    return false;
}
