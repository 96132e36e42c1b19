// The frame of one broker call: the call id and its trace, the request struct, CALL_GUID,
// serialisation, sending, the reply check and the release of everything on every exit.
//
//   CKSBrokerCall call(*this, u" Quillane.login");
//   call.Request().SetString(u"USER", user);
//   if (!call.Invoke("Quillane.login", errorCode, errorText)) return false;
//   CKSRpcArgs& reply = call.Reply();
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcMethod.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/TraceScope.h"

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <memory>
#include <optional>

class CKSRpcCommunicator;

class CKSBrokerCall {
public:
    // traceWord begins with a blank; the trace is named by the call id followed by it. A null
    // traceWord makes no trace (for calls that run untraced). A null request makes an empty one; calls that carry the token pass a CKSSecureRpcArgs.
    CKSBrokerCall(CKSRpcCommunicator& communicator, const win::WCHAR* traceWord,
                  std::unique_ptr<CKSRpcArgs> request = nullptr);
    ~CKSBrokerCall();  // zeroes and frees the call buffer, releases the reply
    CKSBrokerCall(const CKSBrokerCall&) = delete;
    CKSBrokerCall& operator=(const CKSBrokerCall&) = delete;

    const CKSString& GetCallId() const { return m_callId; }
    CKSRpcArgs& Request() { return *m_request; }

    // Sets CALL_GUID, serialises and sends. False with the fault, or the reply's ERROR and
    // ERROR_TEXT, in the outs (both may be null); true when the reply can be read.
    bool Invoke(const char* methodName, std::int32_t* errorCode, CKSString* errorText, bool shortTimeout = false);
    // The reply struct of the last Invoke (empty before one).
    CKSRpcArgs& Reply() { return *m_reply; }
    xmlrpc_value* GetReplyValue() const { return m_result; }

private:
    CKSString m_callId;
    std::optional<kes::TraceScope> m_trace;  // made after the id, left last
    CKSRpcCommunicator& m_communicator;
    std::unique_ptr<CKSRpcArgs> m_request;
    CKSRpcMethod m_method;
    xmlrpc_value* m_result = nullptr;
    std::unique_ptr<CKSRpcArgs> m_reply;
};
