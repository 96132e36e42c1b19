/*
 * Gives back the one reference that Get took for each value it kept.
 */
#include "shared/broker/rpc/KSRpcTextCache.h"

KSRpcTextCache::~KSRpcTextCache() {
    for (auto& [value, text] : m_texts) xmlrpc_DECREF(value);
}
