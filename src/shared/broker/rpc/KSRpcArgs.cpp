/*
 * Wraps one xmlrpc-c struct, for building a request or for reading a reply or a received request.
 * The constructor makes a struct of its own, borrows the given one, or takes it out of a parameter
 * list and then runs the token checks. Typed setters create a library value and pass it to
 * SetMember, which drops their reference once the struct has its own. Lookups and iteration return
 * CKSRpcValue objects that share one text cache. SetError copies a fault into the object, and a
 * later successful lookup or setter does not clear it.
 */
#include "shared/broker/rpc/KSRpcArgs.h"

#include "shared/broker/rpc/KSRpcText.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set while the program starts, before any of its threads parses XML (the limit is one
// unlocked process-wide value in xmlrpc-c).
[[maybe_unused]] const bool g_xmlSizeLimitRaised = [] {
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, KS_RPC_XML_SIZE_LIMIT);
    return true;
}();

}  // namespace

// A struct passed in is borrowed: no reference is taken, so the reply or parameter list must
// outlive this object, unless Attach later replaces the struct. After a shape fault m_struct stays
// null, and the setters and lookups then report a type fault instead of reaching the library.
CKSRpcArgs::CKSRpcArgs(xmlrpc_value* value, bool isRequest, const void* /*reserved*/, const CKSString& peerAddress,
                       bool allowLocalUnsigned)
    : m_texts(std::make_shared<KSRpcTextCache>()), m_peerAddress(kes::rpc::NameToAnsi(peerAddress)) {
    kes::rpc::Env env;
    if (!value) {
        m_struct = xmlrpc_struct_new(&env);
        if (env.Failed()) {
            m_struct = nullptr;
            SetError(&env.env);
            return;
        }
        m_owned = true;
        return;
    }
    if (!isRequest) {
        if (!TakeStruct(value, &env)) SetError(&env.env);
        return;
    }
    // A received request: its parameter list holds exactly one item, the struct.
    const int count = xmlrpc_array_size(&env, value);
    if (!env.Failed() && count > 1)
        xmlrpc_env_set_fault_formatted(&env, XMLRPC_INDEX_ERROR, "Request has %d parameters, one expected", count);
    xmlrpc_value* item = nullptr;
    // An empty list needs no check of its own, since reading item 0 of it makes the library's
    // index fault.
    if (!env.Failed()) xmlrpc_array_read_item(&env, value, 0, &item);
    if (env.Failed()) {
        SetError(&env.env);
        return;
    }
    const bool taken = TakeStruct(item, &env);
    xmlrpc_DECREF(item);  // the parameter list keeps it
    if (!taken) {
        SetError(&env.env);
        return;
    }
    std::vector<win::BYTE> tokenBytes;
    std::vector<win::BYTE> plaintext;
    const bool decrypted = DecryptSecurityToken(tokenBytes, plaintext);
    // The decrypted bytes are not needed here, so they are overwritten before the result is looked
    // at, after a failure as well. The signature check works on tokenBytes.
    std::fill(plaintext.begin(), plaintext.end(), win::BYTE(0));
    if (!decrypted) return;
    // Only the signature check is skipped, since decryption has already run. The comparison is by
    // exact text, so "localhost" or "::1" does not match.
    if (allowLocalUnsigned && m_peerAddress == "127.0.0.1") return;
    VerifyTokenSignature(tokenBytes, m_peerAddress.c_str());
}

CKSRpcArgs::~CKSRpcArgs() {
    if (m_owned && m_struct) xmlrpc_DECREF(m_struct);
}

// The size is asked for its type check alone and then dropped. m_struct changes only on success,
// and no reference is added.
bool CKSRpcArgs::TakeStruct(xmlrpc_value* value, xmlrpc_env* env) {
    xmlrpc_struct_size(env, value);  // the library's own fault for a value that is no struct
    if (env->fault_occurred) return false;
    m_struct = value;
    return true;
}

void CKSRpcArgs::Attach(xmlrpc_value* value) {
    if (!value) return;
    kes::rpc::Env env;
    xmlrpc_struct_size(&env, value);
    if (env.Failed()) {
        SetError(&env.env);
        return;
    }
    // The new reference comes before the old one is released. If the same struct is attached
    // again, its count could otherwise reach zero in between. The type check above has already
    // returned for a wrong value, so a refused Attach keeps the former struct.
    xmlrpc_INCREF(value);
    if (m_owned && m_struct) xmlrpc_DECREF(m_struct);
    m_struct = value;
    m_owned = true;
}

// An environment without a fault changes nothing, so callers may pass it unconditionally without
// wiping an earlier error.
void CKSRpcArgs::SetError(const xmlrpc_env* env) {
    if (!env || !env->fault_occurred) return;
    m_errorText = kes::rpc::FromUtf8(env->fault_string);
    m_errorCode = env->fault_code;
}

void CKSRpcArgs::SetError(std::int32_t code, const CKSString& text) {
    m_errorCode = code;
    m_errorText = text;
}

// Takes over the caller's reference to value. When creating the value failed, value is null and
// there is nothing to release, only the fault to record.
void CKSRpcArgs::SetMember(const win::WCHAR* name, xmlrpc_env* env, xmlrpc_value* value) {
    if (env->fault_occurred || !value) {
        SetError(env);
        return;
    }
    if (!m_struct)
        kes::rpc::SetFault(env, XMLRPC_TYPE_ERROR, "There is no struct to set the member in");
    else
        xmlrpc_struct_set_value(env, m_struct, kes::rpc::NameToAnsi(name).c_str(), value);
    // Runs after success and failure alike, so a value that could not be set is freed here.
    xmlrpc_DECREF(value);  // the struct holds its own reference
    if (env->fault_occurred) SetError(env);
}

void CKSRpcArgs::SetString(const win::WCHAR* name, const win::WCHAR* value) {
    if (!name || !value) return;
    kes::rpc::Env env;
    const std::string utf8 = kes::rpc::ToUtf8(value);
    SetMember(name, &env, xmlrpc_string_new_lp(&env, utf8.size(), utf8.data()));
}

// The bytes go to the library unconverted, so the text must already be UTF-8.
void CKSRpcArgs::SetStringA(const win::WCHAR* name, const char* value) {
    if (!name || !value) return;
    kes::rpc::Env env;
    SetMember(name, &env, xmlrpc_string_new(&env, value));
}

// XML-RPC integers are signed 32-bit, so the bits are kept but not the sign: 0xFFFFFFFF is sent as
// -1.
void CKSRpcArgs::SetInt(const win::WCHAR* name, std::uint32_t value) {
    if (!name) return;
    kes::rpc::Env env;
    SetMember(name, &env, xmlrpc_int_new(&env, static_cast<int>(value)));
}

void CKSRpcArgs::SetUShort(const win::WCHAR* name, std::uint16_t value) {
    if (!name) return;
    kes::rpc::Env env;
    SetMember(name, &env, xmlrpc_int_new(&env, static_cast<int>(value)));
}

void CKSRpcArgs::SetUInt64(const win::WCHAR* name, std::uint64_t value) {
    if (!name) return;
    // The largest value, 18446744073709551615, has 20 digits and needs 21 bytes with its
    // terminator.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    kes::rpc::Env env;
    SetMember(name, &env, xmlrpc_string_new(&env, digits));
}

void CKSRpcArgs::SetDouble(const win::WCHAR* name, double value) {
    if (!name) return;
    kes::rpc::Env env;
    SetMember(name, &env, xmlrpc_double_new(&env, value));
}

void CKSRpcArgs::SetBool(const win::WCHAR* name, bool value) {
    if (!name) return;
    kes::rpc::Env env;
    SetMember(name, &env, xmlrpc_bool_new(&env, value ? 1 : 0));
}

void CKSRpcArgs::SetBase64(const win::WCHAR* name, const win::BYTE* bytes, std::size_t count) {
    if (!name) return;
    static const unsigned char kNothing = 0;
    kes::rpc::Env env;
    // Null bytes set an empty member whatever count says, and the library still gets a valid
    // pointer.
    SetMember(name, &env, xmlrpc_base64_new(&env, bytes ? count : 0, bytes ? bytes : &kNothing));
}

// The length counts UTF-16 units, not bytes: "ü€" with length 2 becomes five bytes. A null text or
// a length of zero or less still sets the member, with no content.
void CKSRpcArgs::SetBase64(const win::WCHAR* name, const win::WCHAR* text, int length) {
    if (!name) return;
    std::string utf8;
    if (text && length > 0)
        utf8 = win::Utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(length)));
    SetBase64(name, reinterpret_cast<const win::BYTE*>(utf8.data()), utf8.size());
    // The text may be a secret answer.
    std::fill(utf8.begin(), utf8.end(), '\0');
}

// Does not go through SetMember, which would release a reference that belongs to the caller.
void CKSRpcArgs::SetValue(const win::WCHAR* name, xmlrpc_value* value) {
    if (!name || !value) return;
    kes::rpc::Env env;
    if (!m_struct)
        kes::rpc::SetFault(&env, XMLRPC_TYPE_ERROR, "There is no struct to set the member in");
    else
        xmlrpc_struct_set_value(&env, m_struct, kes::rpc::NameToAnsi(name).c_str(), value);
    if (env.Failed()) SetError(&env.env);
}

namespace {
// A member by name; false with the library's fault when the struct is not one, true with a
// null value when the member is missing. The library's find makes no fault for a missing
// member, where its read formats one that most readers drop at once.
bool LookUp(xmlrpc_env* env, xmlrpc_value* structValue, const std::string& name, xmlrpc_value** value) {
    *value = nullptr;
    if (!structValue) {
        kes::rpc::SetFault(env, XMLRPC_TYPE_ERROR, "There is no struct to read the member from");
        return false;
    }
    xmlrpc_struct_find_value(env, structValue, name.c_str(), value);
    if (env->fault_occurred) return false;
    if (*value) xmlrpc_DECREF(*value);  // the struct keeps it alive
    return true;
}
}  // namespace

CKSRpcValue CKSRpcArgs::GetMember(const win::WCHAR* name) {
    kes::rpc::Env env;
    xmlrpc_value* value = nullptr;
    const std::string ansi = kes::rpc::NameToAnsi(name);
    // The second read follows only a clean miss. A null struct has already failed in LookUp and
    // keeps that fault.
    if (LookUp(&env.env, m_struct, ansi, &value) && !value) {
        // Missing: the library's own read makes the index fault the callers report.
        xmlrpc_struct_read_value(&env.env, m_struct, ansi.c_str(), &value);
        if (!env.Failed() && value) xmlrpc_DECREF(value);
    }
    if (env.Failed()) {
        SetError(&env.env);
        return CKSRpcValue(&env.env);
    }
    return CKSRpcValue(nullptr, CKSString(), value, m_texts);
}

CKSRpcValue CKSRpcArgs::FindMember(const win::WCHAR* name) {
    kes::rpc::Env env;
    xmlrpc_value* value = nullptr;
    if (!LookUp(&env.env, m_struct, kes::rpc::NameToAnsi(name), &value)) {
        SetError(&env.env);
        return CKSRpcValue(&env.env);
    }
    return value ? CKSRpcValue(nullptr, CKSString(), value, m_texts) : CKSRpcValue();
}

std::int32_t CKSRpcArgs::GetMemberCount() {
    if (!m_struct) return 0;
    kes::rpc::Env env;
    const int size = xmlrpc_struct_size(&env, m_struct);
    if (env.Failed()) {
        SetError(&env.env);
        return 0;
    }
    // The token is hidden from callers: a struct of three members with a token counts as two.
    return m_hasToken && size > 0 ? size - 1 : size;
}

CKSRpcValue CKSRpcArgs::GetFirstMember() {
    // Holds the full size, token included, because GetNextMember reads by position in the struct.
    m_memberCount = 0;
    if (m_struct) {
        kes::rpc::Env env;
        const int size = xmlrpc_struct_size(&env, m_struct);
        if (env.Failed())
            SetError(&env.env);
        else
            m_memberCount = size;
    }
    return GetNextMember();
}

CKSRpcValue CKSRpcArgs::GetNextMember() {
    while (m_position < m_memberCount) {
        kes::rpc::Env env;
        xmlrpc_value* key = nullptr;
        xmlrpc_value* value = nullptr;
        xmlrpc_struct_read_member(&env, m_struct, static_cast<unsigned int>(m_position), &key, &value);
        // A fault while iterating is reported in the returned value alone and is not recorded in
        // the object.
        if (env.Failed()) return CKSRpcValue(&env.env);
        ++m_position;
        const char* keyText = nullptr;
        xmlrpc_read_string(&env, key, &keyText);
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(value);  // the struct keeps both alive
        if (env.Failed()) return CKSRpcValue(&env.env);
        const bool isToken = m_hasToken && std::strcmp(keyText, KS_SECURITY_TOKEN_MEMBER) == 0;
        // The name must be made before the next line frees the library's copy of the key text.
        CKSString memberName = isToken ? CKSString() : kes::rpc::NameFromAnsi(keyText);
        std::free(const_cast<char*>(keyText));
        if (isToken) continue;
        return CKSRpcValue(nullptr, memberName, value, m_texts);
    }
    // A value without a value and without a fault marks the end, so loops stop on a null GetValue.
    return CKSRpcValue();
}
