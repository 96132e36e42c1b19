/*
 * Turns named members of a broker reply into plain values, lists of records or bytes. Each reader
 * looks the member up, checks the value it finds and writes the output only once the outcome is
 * settled. The strict readers go by the value's error code after the conversion, while the "Or"
 * readers compare the xmlrpc type first and fall back to a default. ForEachStruct wraps each
 * record as CKSRpcArgs, so its callback can use the same readers on nested members.
 */
#include "shared/broker/calls/KSReplyMembers.h"

#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcText.h"

#include <cstdlib>

namespace kes::broker {
namespace {

// Asks for a value and for an error code of 0; the "Or" readers and IsType look only at whether
// there is a value.
bool Present(const CKSRpcValue& value) { return value.GetValue() && value.GetErrorCode() == 0; }

}  // namespace

bool IsType(const CKSRpcValue& value, xmlrpc_type type) {
    // The null test must come first, because xmlrpc_value_type reads the type out of the value it
    // is given.
    return value.GetValue() && xmlrpc_value_type(value.GetValue()) == type;
}

bool ReadTextOrEmpty(CKSRpcArgs& reply, const win::WCHAR* name, CKSString& out) {
    CKSRpcValue value = reply.FindMember(name);
    if (!value.GetValue()) return false;
    out = IsType(value, XMLRPC_TYPE_STRING) ? CKSString(value.GetString()) : CKSString();
    return true;
}

bool ReadBoolOrFalse(CKSRpcArgs& reply, const win::WCHAR* name, bool& out) {
    CKSRpcValue value = reply.FindMember(name);
    if (!value.GetValue()) return false;
    // The type test guards GetBool, so an integer 1 or a string "true" reads as false while the
    // result is still true.
    out = IsType(value, XMLRPC_TYPE_BOOL) && value.GetBool();
    return true;
}

bool ReadIntOrZero(CKSRpcArgs& reply, const win::WCHAR* name, std::int32_t& out) {
    CKSRpcValue value = reply.FindMember(name);
    if (!value.GetValue()) return false;
    // A 64-bit integer has an xmlrpc type of its own, so such a member reads as 0 here.
    out = IsType(value, XMLRPC_TYPE_INT) ? value.GetInt() : 0;
    return true;
}

bool ReadText(CKSRpcArgs& reply, const win::WCHAR* name, CKSString& out) {
    CKSRpcValue value = reply.FindMember(name);
    if (!Present(value)) return false;
    const win::WCHAR* text = value.GetString();
    // The conversion can fail although the member was present, so its outcome is checked again
    // before the output is touched.
    if (!text || value.GetErrorCode() != 0) return false;
    out = text;
    return true;
}

bool ReadInt(CKSRpcArgs& reply, const win::WCHAR* name, std::int32_t& out) {
    CKSRpcValue value = reply.FindMember(name);
    if (!Present(value)) return false;
    // Has to be set before GetInt, since the error code tested below reflects that call.
    value.SetStrictType(true);
    const std::int32_t number = value.GetInt();
    if (value.GetErrorCode() != 0) return false;
    out = number;
    return true;
}

bool ReadBool(CKSRpcArgs& reply, const win::WCHAR* name, bool& out) {
    CKSRpcValue value = reply.FindMember(name);
    if (!Present(value)) return false;
    const bool flag = value.GetBool();
    if (value.GetErrorCode() != 0) return false;
    out = flag;
    return true;
}

ListMember ForEachStruct(CKSRpcArgs& reply, const win::WCHAR* name, const std::function<void(CKSRpcArgs&)>& item) {
    CKSRpcValue value = reply.FindMember(name);
    if (!Present(value)) return ListMember::Absent;
    if (xmlrpc_value_type(value.GetValue()) != XMLRPC_TYPE_ARRAY) return ListMember::NotArray;
    CKSRpcArgsArray array;
    array.Attach(value.GetValue());
    const std::int32_t count = array.GetItemCount();
    for (std::int32_t i = 0; i < count; ++i) {
        CKSRpcValue entry = array.GetItem(i);
        // One unusable item does not end the walk. An array that is empty or holds no structs
        // still returns Read, without a single callback.
        if (!Present(entry) || xmlrpc_value_type(entry.GetValue()) != XMLRPC_TYPE_STRUCT) continue;
        CKSRpcArgs record;
        record.Attach(entry.GetValue());
        // The record lives only for this round of the loop, so the callback must not keep a
        // reference to it.
        item(record);
    }
    return ListMember::Read;
}

Base64Member ReadBase64(CKSRpcArgs& reply, const win::WCHAR* name, std::vector<win::BYTE>& bytes,
                        std::int32_t* errorCode, CKSString* errorText) {
    CKSRpcValue value = reply.FindMember(name);
    if (!Present(value)) return Base64Member::Absent;
    kes::rpc::Env env;
    std::size_t length = 0;
    const unsigned char* data = nullptr;
    xmlrpc_read_base64(&env, value.GetValue(), &length, &data);
    // On failure no buffer was handed over, so there is nothing to free, and the bytes stay as the
    // caller had them.
    if (env.Failed()) {
        if (errorCode) *errorCode = env.Code();
        if (errorText) *errorText = env.Text();
        return Base64Member::WrongType;
    }
    // Replaces whatever the vector held; a member of zero length gives an empty vector and still
    // counts as Read. The library allocated the data for the caller, so it is freed once copied.
    bytes.assign(data, data + length);
    std::free(const_cast<unsigned char*>(data));
    return Base64Member::Read;
}

}  // namespace kes::broker
