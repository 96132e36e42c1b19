// The texts that CKSRpcValue::GetString handed out for the values of one struct or array,
// kept while the wrapper or any value read from it lives. Each entry holds a reference to its
// library value, so an address cannot be reused for another value while its text is kept.
#pragma once
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <map>
#include <mutex>

class KSRpcTextCache {
public:
    KSRpcTextCache() = default;
    ~KSRpcTextCache();
    KSRpcTextCache(const KSRpcTextCache&) = delete;
    KSRpcTextCache& operator=(const KSRpcTextCache&) = delete;

    // The text kept for the value, made by `make` on the first call.
    template <typename Make>
    const win::WCHAR* Get(xmlrpc_value* value, Make make) {
        std::lock_guard lock(m_lock);
        auto found = m_texts.find(value);
        if (found != m_texts.end()) return found->second;
        CKSString text = make();
        xmlrpc_INCREF(value);
        return m_texts.emplace(value, text).first->second;
    }

private:
    std::mutex m_lock;
    std::map<xmlrpc_value*, CKSString> m_texts;
};
