/*
 * Sends two calls to the agent, each with a security token in its request. SecureRequest makes the
 * request or reports why it cannot, CKSBrokerCall takes it over and posts it, and the reply is
 * read from the same call object. The constructor turns the token switch on first, before a
 * request can be built. Failures come back as false, with code and text in the optional outs.
 */
#include "desktop/KSAgentCommunicator.h"

#include "shared/broker/calls/KSBrokerCall.h"
#include "shared/broker/records/AgentEventType.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"
#include "shared/broker/rpc/KSSecurityToken.h"

#include <cstdio>
#include <memory>

namespace {

void SetError(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const CKSString& text) {
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

// An absent member and one without a string both read as empty text.
CKSString StringMember(CKSRpcArgs& reply, const win::WCHAR* name) {
    CKSRpcValue value = reply.GetMember(name);
    const win::WCHAR* text = value.GetValue() ? value.GetString() : nullptr;
    return text ? CKSString(text) : CKSString();
}

// The token travels in a struct of its own kind; a request whose token cannot be made is
// not sent.
std::unique_ptr<CKSRpcArgs> SecureRequest(std::int32_t* errorCode, CKSString* errorText) {
    auto request = std::make_unique<CKSSecureRpcArgs>();
    if (request->GetErrorCode() != 0) {
        SetError(errorCode, errorText, request->GetErrorCode(), request->GetErrorText());
        return nullptr;
    }
    return request;
}

}  // namespace

CKSAgentCommunicator::CKSAgentCommunicator(const win::WCHAR* address, win::USHORT port)
    : CKSRpcCommunicator(address, port, false, u"KestrovaClient") {
    KSSetSecurityTokenSwitch(true);
}

CKSAgentCommunicator::~CKSAgentCommunicator() = default;

// Result is written once the call and the token check have both succeeded, so a failure leaves it
// as it was.
bool CKSAgentCommunicator::Register(KSAgentRegistration& result, std::int32_t* errorCode, CKSString* errorText) {
    std::unique_ptr<CKSRpcArgs> request = SecureRequest(errorCode, errorText);
    if (!request) return false;
    CKSBrokerCall call(*this, nullptr, std::move(request));
    if (!call.Invoke("Agent.Register", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call.Reply();
    if (!reply.CheckSecurityToken()) {
        SetError(errorCode, errorText, reply.GetErrorCode(), reply.GetErrorText());
        return false;
    }
    const CKSString version = StringMember(reply, u"AGENT_VERSION");
    unsigned parts[4] = {};
    // Parts that sscanf does not reach keep their 0: "7.2" gives 7, 2, 0, 0, and an empty version
    // gives four zeros.
    std::sscanf(version.ToStdString().c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    result.versionMajor = parts[0];
    result.versionMinor = parts[1];
    result.versionBuild = parts[2];
    result.versionRevision = parts[3];
    result.agentId = StringMember(reply, u"AGENT_UUID");
    result.agentInstanceId = StringMember(reply, u"AGENT_INSTANCE_UUID");
    CKSRpcValue capabilities = reply.GetMember(u"CAPABILITIES");
    result.capabilities = capabilities.GetValue() ? static_cast<win::DWORD>(capabilities.GetInt()) : 0;
    return true;
}

bool CKSAgentCommunicator::SessionNotification(std::int32_t eventCode, const win::WCHAR* user, const win::WCHAR* domain,
                                               std::int32_t* errorCode, CKSString* errorText) {
    // Refused before a token is made or a call is built.
    if (eventCode == 0) {
        SetError(errorCode, errorText, kUnknownEvent, CKSString(u"Unknown notification event, ignoring"));
        return false;
    }
    std::unique_ptr<CKSRpcArgs> request = SecureRequest(errorCode, errorText);
    if (!request) return false;
    CKSBrokerCall call(*this, nullptr, std::move(request));
    // The event travels as its name, not as its number.
    call.Request().SetString(u"NOTIFICATION_EVENT", AgentEventName(eventCode));
    // Null user and domain go out as empty strings, so both members are present in every
    // notification.
    call.Request().SetString(u"USERNAME", user ? user : u"");
    call.Request().SetString(u"DOMAIN", domain ? domain : u"");
    return call.Invoke("Agent.SessionNotification", errorCode, errorText);
}
