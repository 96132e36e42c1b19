/*
 * Reads a borrowed library value as a number, text or flag. Each read runs in a fresh local
 * environment and copies a fault into the value through SetError; a nonzero code then makes later
 * reads return at once, so the first failure sticks. Text goes from the library's UTF-8 through
 * FromUtf8 into the shared cache or, without one, the value's own field.
 */
#include "shared/broker/rpc/KSRpcValue.h"

#include "shared/broker/rpc/KSRpcText.h"
#include "shared/broker/rpc/KSRpcTextCache.h"

#include <climits>
#include <cstdlib>

namespace {

// The C runtime's atoi over narrow text: leading blanks and a sign, digits up to the first
// other character, none give 0; out of range gives the nearest limit.
std::int32_t TextToInt(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Stops long before the 64-bit value can overflow, yet lets 2147483648 through so that its
        // negative, the lower limit, stays exact. For "99999999999" the loop ends at 9999999999
        // and the result is INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace

CKSRpcValue::CKSRpcValue(const xmlrpc_env* env, const CKSString& name, xmlrpc_value* value,
                         std::shared_ptr<KSRpcTextCache> texts)
    : m_value(value), m_name(name), m_errorCode(0), m_strictType(true), m_texts(std::move(texts)) {
    if (env && env->fault_occurred) SetError(env);
}

CKSRpcValue::~CKSRpcValue() = default;

void CKSRpcValue::SetError(const xmlrpc_env* env) {
    if (!env || !env->fault_occurred) return;
    m_errorText = kes::rpc::FromUtf8(env->fault_string);
    m_errorCode = env->fault_code;
}

std::int32_t CKSRpcValue::GetInt() {
    if (m_errorCode != 0 || !m_value) return 0;
    kes::rpc::Env env;
    int value = 0;
    xmlrpc_read_int(&env, m_value, &value);
    if (!env.Failed()) return value;
    // Only a type mismatch is retried as text; other faults are kept as they are. The string "42"
    // then gives 42, and "abc" gives 0 without an error.
    if (env.Code() == XMLRPC_TYPE_ERROR && !m_strictType) {
        kes::rpc::Env textEnv;
        const char* text = nullptr;
        xmlrpc_read_string(&textEnv, m_value, &text);
        if (textEnv.Failed()) {
            SetError(&textEnv.env);
            return 0;
        }
        const std::int32_t result = TextToInt(text);
        // The library hands out an allocated copy, which the caller must free.
        std::free(const_cast<char*>(text));
        return result;
    }
    SetError(&env.env);
    return 0;
}

const win::WCHAR* CKSRpcValue::GetString() {
    if (m_errorCode != 0 || !m_value) return nullptr;
    kes::rpc::Env env;
    const char* text = nullptr;
    size_t length = 0;
    xmlrpc_read_string_lp(&env, m_value, &length, &text);
    if (env.Failed()) {
        SetError(&env.env);
        return nullptr;
    }
    CKSString wide = kes::rpc::FromUtf8(text, static_cast<int>(length));
    std::free(const_cast<char*>(text));
    // With a cache, a repeated call returns the text stored first and drops this conversion, so
    // pointers handed out earlier are undisturbed. Without one, m_text is assigned anew on each
    // call.
    if (m_texts) return m_texts->Get(m_value, [&] { return wide; });
    m_text = wide;
    return m_text;
}

bool CKSRpcValue::GetBool() {
    if (m_errorCode != 0 || !m_value) return false;
    kes::rpc::Env env;
    xmlrpc_bool value = 0;
    xmlrpc_read_bool(&env, m_value, &value);
    if (env.Failed()) {
        SetError(&env.env);
        return false;
    }
    return value != 0;
}

void KSReleaseRpcResult(xmlrpc_value* result) {
    if (result) xmlrpc_DECREF(result);
}
