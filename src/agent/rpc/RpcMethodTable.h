// The agent's table of XML-RPC methods: method-name literal -> handler. Keyed by the literal's
// address: the table is filled and walked, never searched by a received name (the registry
// dispatches by text).
#pragma once
#include <xmlrpc-c/server.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A handler: (fault environment, parameter array, user data = the agent) -> reply struct.
using RpcMethodHandler = xmlrpc_method1;

class RpcMethodTable {
public:
    static constexpr std::size_t kBucketCount = 17;
    static constexpr std::size_t kBlockSize = 10;

    struct Node {
        Node* next = nullptr;
        const char* key = nullptr;
        RpcMethodHandler handler = nullptr;
    };

    RpcMethodTable() = default;
    RpcMethodTable(const RpcMethodTable&) = delete;
    RpcMethodTable& operator=(const RpcMethodTable&) = delete;

    // Inserts the pair, or replaces the handler when the same literal is already a key.
    void SetAt(const char* methodName, RpcMethodHandler handler);
    std::size_t GetCount() const { return m_count; }

    // Bucket by bucket, each chain from its head.
    template <typename Visit>
    void ForEach(Visit visit) const {
        if (!m_buckets) return;
        for (std::size_t bucket = 0; bucket < kBucketCount; ++bucket)
            for (const Node* node = m_buckets[bucket]; node; node = node->next) visit(node->key, node->handler);
    }

    static std::size_t BucketOf(const char* key) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) >> 4) % kBucketCount);
    }

private:
    std::unique_ptr<Node*[]> m_buckets;  // zeroed on the first insertion
    Node* m_free = nullptr;
    std::vector<std::unique_ptr<Node[]>> m_blocks;
    std::size_t m_count = 0;
};

// Registers every entry of the table with the registry, each with `agent` as user data. A
// registration fault writes "Unexpected XML-RPC fault: ..." to standard error and ends the
// process with exit code 1.
void RegisterRpcMethodTable(const RpcMethodTable& table, xmlrpc_registry* registry, void* agent);
