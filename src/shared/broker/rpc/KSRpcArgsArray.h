// An XML-RPC array being built or read. Faults are kept in the object, never thrown.
#pragma once
#include "shared/broker/rpc/KSRpcTextCache.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <memory>

class CKSRpcArgsArray {
public:
    // value null: a new empty array, owned. With inRequest false the value is an array; with
    // inRequest true it is a parameter list whose one item is the array.
    explicit CKSRpcArgsArray(xmlrpc_value* value = nullptr, bool inRequest = false);
    virtual ~CKSRpcArgsArray();
    CKSRpcArgsArray(const CKSRpcArgsArray&) = delete;
    CKSRpcArgsArray& operator=(const CKSRpcArgsArray&) = delete;

    // Takes the array with a reference of its own, releasing one held before.
    void Attach(xmlrpc_value* value);
    CKSRpcValue GetItem(std::int32_t index);
    // The array takes its own reference to the value.
    void Append(xmlrpc_value* value);

    xmlrpc_value* GetArray() const { return m_array; }
    std::int32_t GetItemCount() const { return m_itemCount; }
    bool IsOwned() const { return m_owned; }
    std::int32_t GetErrorCode() const { return m_errorCode; }
    const CKSString& GetErrorText() const { return m_errorText; }

private:
    void SetError(const xmlrpc_env* env);

    xmlrpc_value* m_array = nullptr;
    std::int32_t m_itemCount = 0;
    bool m_owned = false;  // this object holds a reference to the array and releases it
    CKSString m_errorText;
    std::int32_t m_errorCode = 0;
    std::shared_ptr<KSRpcTextCache> m_texts;  // GetString texts of the values read from here
};
