/*
 * Takes one broker call from its request struct to a checked reply. The caller fills the request,
 * then Invoke stamps it with the call id, serialises it, sends it and wraps the result as the
 * reply. A fault at one step skips the later ones and ends in the caller's outs. The object can be
 * invoked again, as each Invoke first clears the fault, buffer and result of the one before.
 */
#include "shared/broker/calls/KSBrokerCall.h"

#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcXml.h"
#include "shared/broker/transport/KSRpcCommunicator.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSIdentifiers.h"

#include <string.h>

#include <string>

namespace {

CKSString NewCallId() {
    CKSString id;
    KSGenerateId(id, 7);
    return id;
}

std::u16string TraceName(const CKSString& id, const win::WCHAR* traceWord) {
    std::u16string name(static_cast<const win::WCHAR*>(id));
    if (traceWord) name += traceWord;
    return name;
}

}  // namespace

CKSBrokerCall::CKSBrokerCall(CKSRpcCommunicator& communicator, const win::WCHAR* traceWord,
                             std::unique_ptr<CKSRpcArgs> request)
    : m_callId(NewCallId()),
      m_communicator(communicator),
      m_request(request ? std::move(request) : std::make_unique<CKSRpcArgs>(nullptr, true)),
      m_reply(std::make_unique<CKSRpcArgs>()) {
    if (traceWord) m_trace.emplace(TraceName(m_callId, traceWord));
    m_method.request = m_request.get();
    m_method.communicator = &communicator;
}

CKSBrokerCall::~CKSBrokerCall() {
    // The reply was built on m_result, so it goes before the value is released.
    m_reply.reset();
    KSReleaseRpcResult(m_result);
    // The serialised call may hold a password; it never leaves here readable.
    if (m_method.buffer) {
        const std::size_t size = XMLRPC_MEMBLOCK_SIZE(char, m_method.buffer);
        if (size) ::explicit_bzero(XMLRPC_MEMBLOCK_CONTENTS(char, m_method.buffer), size);
    }
}

bool CKSBrokerCall::Invoke(const char* methodName, std::int32_t* errorCode, CKSString* errorText, bool shortTimeout) {
    if (m_callId.IsEmpty()) m_callId = NewCallId();
    m_request->SetString(u"CALL_GUID", m_callId);

    // A fault left from an earlier Invoke would make every check below skip its step.
    xmlrpc_env_clean(&m_method.env);
    xmlrpc_env_init(&m_method.env);
    if (m_method.buffer) {
        const std::size_t size = XMLRPC_MEMBLOCK_SIZE(char, m_method.buffer);
        // A plain memset right before the free could be optimised away; explicit_bzero is not.
        if (size) ::explicit_bzero(XMLRPC_MEMBLOCK_CONTENTS(char, m_method.buffer), size);
        XMLRPC_MEMBLOCK_FREE(char, m_method.buffer);
    }
    m_method.buffer = XMLRPC_MEMBLOCK_NEW(char, &m_method.env, 0);
    if (!m_method.env.fault_occurred) {
        CKSRpcArgsArray params;
        // The request struct is the call's only parameter.
        params.Append(m_request->GetStruct());
        kes::rpc::SerializeCall(&m_method.env, m_method.buffer, methodName, params.GetArray());
    }

    KSReleaseRpcResult(m_result);
    // Sending may be skipped below, and a stale pointer would then be released a second time.
    m_result = nullptr;
    if (!m_method.env.fault_occurred)
        m_result = m_communicator.SendRequest(&m_method.env, XMLRPC_MEMBLOCK_CONTENTS(char, m_method.buffer),
                                              XMLRPC_MEMBLOCK_SIZE(char, m_method.buffer), shortTimeout, true);
    if (m_method.env.fault_occurred) {
        if (errorCode) *errorCode = m_method.env.fault_code;
        if (errorText) *errorText = m_method.env.fault_string ? m_method.env.fault_string : "";
        return false;
    }

    m_reply = std::make_unique<CKSRpcArgs>(m_result, false);
    // CheckResponseError returns true for an error, hence the negation. The reply is already in
    // place, so its members can be read even after a false.
    return !CKSRpcCommunicator::CheckResponseError(*m_reply, errorCode, errorText);
}
