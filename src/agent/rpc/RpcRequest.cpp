#include "agent/rpc/RpcRequest.h"

#include "agent/rpc/RpcReply.h"
#include "shared/broker/rpc/KSSecurityToken.h"

RpcRequest::RpcRequest(xmlrpc_value* params, const win::WCHAR* methodName, const CKSString& peerAddress,
                       bool allowLocalUnsigned)
    : m_args(std::make_unique<CKSRpcArgs>(params, true, nullptr, peerAddress, allowLocalUnsigned)) {
    const std::u16string method(methodName);
    // The wrapper decrypted the token and checked its signature; its prefix is checked here,
    // which also keeps the sender's identifier for the tokens of replies.
    if (m_args->GetErrorCode() == 0 && m_args->GetStruct()) m_args->CheckSecurityToken();
    if (m_args->GetErrorCode() != 0 || !m_args->GetStruct()) {
        m_refused = true;
        m_scope.emplace(method);
        return;
    }
    CKSRpcValue guid = m_args->GetMember(u"CALL_GUID");
    const win::WCHAR* text = guid.GetValue() ? guid.GetString() : nullptr;
    m_callGuid = text ? text : u"";
    // The scope's name is a log pattern: braces of the sender's text are doubled to print as sent.
    std::u16string name;
    for (char16_t c : EscapeLogText(m_callGuid)) {
        name += c;
        if (c == u'{' || c == u'}') name += c;
    }
    m_scope.emplace(name + u" " + method);
}

xmlrpc_value* RpcRequest::Refusal() {
    std::int32_t code = m_args->GetErrorCode();
    // A wrapper without a struct and without a code of its own still refuses.
    if (code == 0) code = 1000;
    // A request without any token is answered with the bare code: the lookup's own fault text
    // would only tell the sender which member to forge.
    if (code == KS_TOKEN_ERROR_INVALID && !m_args->HasSecurityToken()) return MakeRpcError(code, nullptr);
    return MakeRpcError(code, m_args->GetErrorText());
}

std::optional<CKSString> RpcRequest::GetString(const win::WCHAR* member) {
    CKSRpcValue value = m_args->GetMember(member);
    if (!value.GetValue()) return std::nullopt;
    const win::WCHAR* text = value.GetString();
    if (!text) return std::nullopt;
    return CKSString(text);
}

bool RpcRequest::GetBool(const win::WCHAR* member, bool defaultValue) {
    CKSRpcValue value = m_args->GetMember(member);
    if (!value.GetValue()) return defaultValue;
    const bool flag = value.GetBool();
    return value.GetErrorCode() == 0 ? flag : defaultValue;
}

std::optional<std::int32_t> RpcRequest::GetInt(const win::WCHAR* member) {
    CKSRpcValue value = m_args->GetMember(member);
    if (!value.GetValue()) return std::nullopt;
    const std::int32_t number = value.GetInt();
    if (value.GetErrorCode() != 0) return std::nullopt;
    return number;
}

std::u16string EscapeLogText(const win::WCHAR* text) {
    std::u16string out;
    if (!text) return out;
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (; *text; ++text) {
        const char16_t c = *text;
        if (c >= 0x20 && c != 0x7F) {
            out += c;
            continue;
        }
        switch (c) {
        case u'\r': out += u"\\r"; break;
        case u'\n': out += u"\\n"; break;
        case u'\t': out += u"\\t"; break;
        default:
            out += u"\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        }
    }
    return out;
}
