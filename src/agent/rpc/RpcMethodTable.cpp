/*
 * Fills a chained hash table of handlers and passes its entries on to an XML-RPC registry. Nodes
 * live in blocks the table owns, so the chains and the free list hold plain pointers.
 */
#include "agent/rpc/RpcMethodTable.h"

#include <cstdio>
#include <cstdlib>

void RpcMethodTable::SetAt(const char* methodName, RpcMethodHandler handler) {
    if (!m_buckets) m_buckets = std::make_unique<Node*[]>(kBucketCount);  // value-initialised: null
    Node*& head = m_buckets[BucketOf(methodName)];
    for (Node* node = head; node; node = node->next) {
        // Compares addresses, not text: one name at two addresses makes two entries, and the
        // registry faults on the second.
        if (node->key == methodName) {
            node->handler = handler;
            return;
        }
    }
    if (!m_free) {
        m_blocks.push_back(std::make_unique<Node[]>(kBlockSize));
        Node* block = m_blocks.back().get();
        // Runs backwards so that block[0] ends up first on the free list.
        for (std::size_t i = kBlockSize; i-- > 0;) {
            block[i].next = m_free;
            m_free = &block[i];
        }
    }
    Node* node = m_free;
    m_free = node->next;
    ++m_count;
    // Only the pointer is kept, so the name must outlive the table.
    node->key = methodName;
    node->handler = handler;
    node->next = head;
    head = node;
}

void RegisterRpcMethodTable(const RpcMethodTable& table, xmlrpc_registry* registry, void* agent) {
    table.ForEach([&](const char* name, RpcMethodHandler handler) {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_registry_add_method(&env, registry, nullptr, name, handler, agent);
        // The first fault ends the walk and the process.
        if (env.fault_occurred) {
            std::fprintf(stderr, "Unexpected XML-RPC fault: %s (%d)\n", env.fault_string ? env.fault_string : "",
                         env.fault_code);
            std::fflush(stderr);
            std::exit(1);
        }
        xmlrpc_env_clean(&env);
    });
}
