/*
 * Wraps one xmlrpc-c array that is built item by item or read by index. The constructor makes an
 * owned array or borrows one, directly or as the single parameter of a request; Attach takes a
 * reference instead. Items are handed out without a reference of their own and share one text
 * cache. A failing call records its fault in the object and leaves the array and its count as they
 * were.
 */
#include "shared/broker/rpc/KSRpcArgsArray.h"

#include "shared/broker/rpc/KSRpcText.h"

CKSRpcArgsArray::CKSRpcArgsArray(xmlrpc_value* value, bool inRequest) : m_texts(std::make_shared<KSRpcTextCache>()) {
    kes::rpc::Env env;
    if (!value) {
        m_array = xmlrpc_array_new(&env);
        if (env.Failed()) {
            m_array = nullptr;
            SetError(&env.env);
            return;
        }
        m_owned = true;
        return;
    }
    xmlrpc_value* array = value;
    if (inRequest) {
        const int count = xmlrpc_array_size(&env, value);
        if (!env.Failed() && count > 1)
            xmlrpc_env_set_fault_formatted(&env, XMLRPC_INDEX_ERROR, "Request has %d parameters, one expected",
                                           count);
        if (!env.Failed()) xmlrpc_array_read_item(&env, value, 0, &array);
        if (env.Failed()) {
            SetError(&env.env);
            return;
        }
        xmlrpc_DECREF(array);  // the parameter list keeps it
    }
    // Asking for the size also checks the type, so m_array and m_itemCount are set together or not
    // at all.
    const int count = xmlrpc_array_size(&env, array);
    if (env.Failed()) {
        SetError(&env.env);
        return;
    }
    m_array = array;
    m_itemCount = count;
}

CKSRpcArgsArray::~CKSRpcArgsArray() {
    if (m_owned && m_array) xmlrpc_DECREF(m_array);
}

void CKSRpcArgsArray::SetError(const xmlrpc_env* env) {
    if (!env || !env->fault_occurred) return;
    m_errorText = kes::rpc::FromUtf8(env->fault_string);
    m_errorCode = env->fault_code;
}

void CKSRpcArgsArray::Attach(xmlrpc_value* value) {
    if (!value) return;
    kes::rpc::Env env;
    const int count = xmlrpc_array_size(&env, value);
    if (env.Failed()) {
        SetError(&env.env);
        return;
    }
    // Taken before the old reference is released, so that attaching the same array again cannot
    // free it.
    xmlrpc_INCREF(value);
    if (m_owned && m_array) xmlrpc_DECREF(m_array);
    m_array = value;
    m_owned = true;
    m_itemCount = count;
}

CKSRpcValue CKSRpcArgsArray::GetItem(std::int32_t index) {
    kes::rpc::Env env;
    xmlrpc_value* item = nullptr;
    // A negative index is caught before the cast, which would turn -1 into 4294967295. An index
    // past the end is left to the library's own index fault.
    if (!m_array)
        kes::rpc::SetFault(&env, XMLRPC_TYPE_ERROR, "There is no array to read the item from");
    else if (index < 0)
        xmlrpc_env_set_fault_formatted(&env, XMLRPC_INDEX_ERROR, "Index %d is out of bounds", index);
    else
        xmlrpc_array_read_item(&env, m_array, static_cast<unsigned int>(index), &item);
    if (env.Failed()) {
        SetError(&env.env);
        return CKSRpcValue(&env.env);
    }
    xmlrpc_DECREF(item);  // the array keeps it alive
    return CKSRpcValue(nullptr, CKSString(), item, m_texts);
}

void CKSRpcArgsArray::Append(xmlrpc_value* value) {
    if (!value) return;
    kes::rpc::Env env;
    if (!m_array)
        kes::rpc::SetFault(&env, XMLRPC_TYPE_ERROR, "There is no array to append the item to");
    else
        xmlrpc_array_append_item(&env, m_array, value);
    if (env.Failed()) {
        SetError(&env.env);
        return;
    }
    // Counted only after the library accepted the item, so a failed append does not change the
    // count.
    ++m_itemCount;
}
