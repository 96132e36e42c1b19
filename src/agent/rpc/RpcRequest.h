// The frame every agent method handler follows: the request struct read with its security
// token, the trace scope named with the call's CALL_GUID and the method name, and the refusal
// of a request that cannot be read.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/TraceScope.h"

#include <xmlrpc-c/base.h>

#include <memory>
#include <optional>
#include <string>

class RpcRequest {
public:
    // peerAddress: the client's address for the methods whose Part passes it, else empty (and
    // an empty peer always needs a broker signature). allowLocalUnsigned: only for the
    // session program's own methods, which it calls from 127.0.0.1 without a signature.
    RpcRequest(xmlrpc_value* params, const win::WCHAR* methodName, const CKSString& peerAddress = CKSString(),
               bool allowLocalUnsigned = false);
    RpcRequest(const RpcRequest&) = delete;
    RpcRequest& operator=(const RpcRequest&) = delete;

    // True when the request was refused; Refusal() then gives the reply (wrapper's code and text).
    bool Refused() const { return m_refused; }
    xmlrpc_value* Refusal();

    CKSRpcArgs& Args() { return *m_args; }
    const CKSString& GetCallGuid() const { return m_callGuid; }

    // Request texts read by a handler, for its own log lines.
    std::optional<CKSString> GetString(const win::WCHAR* member);
    bool GetBool(const win::WCHAR* member, bool defaultValue);
    std::optional<std::int32_t> GetInt(const win::WCHAR* member);

private:
    std::unique_ptr<CKSRpcArgs> m_args;
    CKSString m_callGuid;
    bool m_refused = false;
    std::optional<kes::TraceScope> m_scope;
};

// A request text as a log line may hold it: bytes below 0x20 and 0x7F become \r, \n, \t or
// \xNN, so that no sender can forge or split lines.
std::u16string EscapeLogText(const win::WCHAR* text);
