// One value read from an XML-RPC struct or array, with the fault of the read kept in the value.
#pragma once
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <memory>

class KSRpcTextCache;

class CKSRpcValue {
public:
    // With an environment that holds a fault, the value carries that fault's text and code.
    // The cache is that of the struct or array wrapper the value was read from.
    CKSRpcValue(const xmlrpc_env* env = nullptr, const CKSString& name = CKSString(), xmlrpc_value* value = nullptr,
                std::shared_ptr<KSRpcTextCache> texts = nullptr);
    virtual ~CKSRpcValue();
    CKSRpcValue(const CKSRpcValue&) = default;
    CKSRpcValue& operator=(const CKSRpcValue&) = default;

    // Each returns 0, null or false at once when the value already carries an error or has no
    // value; a library fault is kept in the value.
    std::int32_t GetInt();
    // The text stays valid while the wrapper the value was read from, or this value or a copy
    // of it, lives (a value made without a wrapper keeps the text itself).
    const win::WCHAR* GetString();
    bool GetBool();

    xmlrpc_value* GetValue() const { return m_value; }
    const CKSString& GetName() const { return m_name; }
    std::int32_t GetErrorCode() const { return m_errorCode; }
    const CKSString& GetErrorText() const { return m_errorText; }
    // Cleared by callers that accept numbers sent as text.
    void SetStrictType(bool strict) { m_strictType = strict; }
    bool IsStrictType() const { return m_strictType; }

    void SetError(const xmlrpc_env* env);

private:
    xmlrpc_value* m_value;  // borrowed from its struct or array, never released here
    CKSString m_name;
    CKSString m_errorText;
    std::int32_t m_errorCode;
    bool m_strictType;
    std::shared_ptr<KSRpcTextCache> m_texts;  // what GetString handed out
    CKSString m_text;                          // the same, for a value without a wrapper
};

// Drops one reference of a parsed reply; null is ignored.
void KSReleaseRpcResult(xmlrpc_value* result);
