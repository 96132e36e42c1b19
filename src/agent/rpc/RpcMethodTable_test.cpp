// The method table: keyed by the name literal's address, walked bucket by bucket, and
// registered with a real xmlrpc-c registry that then dispatches by name to the handler.
#include "agent/rpc/RpcMethodTable.h"

#include <gtest/gtest.h>

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

xmlrpc_value* Answer(xmlrpc_env* env, xmlrpc_value*, void* user) {
    return xmlrpc_build_value(env, "{s:i}", "ANSWER", *static_cast<int*>(user));
}
xmlrpc_value* Other(xmlrpc_env* env, xmlrpc_value*, void*) { return xmlrpc_build_value(env, "{s:i}", "ANSWER", -1); }

// Names as distinct literals: one array, so every element has an address of its own.
char g_names[30][16];

TEST(RpcMethodTable, KeysAreTheLiteralsAndASecondInsertReplacesTheHandler) {
    RpcMethodTable table;
    EXPECT_EQ(table.GetCount(), 0u);
    int visits = 0;
    table.ForEach([&](const char*, RpcMethodHandler) { ++visits; });
    EXPECT_EQ(visits, 0);

    static const char name[] = "Server.Status";
    std::string sameText = name;  // another address holding the same text is another key
    table.SetAt(name, &Answer);
    table.SetAt(name, &Other);
    table.SetAt(sameText.c_str(), &Answer);
    EXPECT_EQ(table.GetCount(), 2u);
    std::map<const char*, RpcMethodHandler> seen;
    table.ForEach([&](const char* key, RpcMethodHandler handler) { seen[key] = handler; });
    EXPECT_EQ(seen.at(name), &Other);
    EXPECT_EQ(seen.at(sameText.c_str()), &Answer);
}

TEST(RpcMethodTable, ManyEntriesAreEachWalkedOnceBucketByBucketNewestFirst) {
    RpcMethodTable table;
    for (int i = 0; i < 30; ++i) {  // three blocks of nodes
        std::snprintf(g_names[i], sizeof g_names[i], "Method.%d", i);
        table.SetAt(g_names[i], &Answer);
    }
    EXPECT_EQ(table.GetCount(), 30u);
    std::vector<const char*> order;
    table.ForEach([&](const char* key, RpcMethodHandler) { order.push_back(key); });
    ASSERT_EQ(order.size(), 30u);
    EXPECT_EQ(std::set<const char*>(order.begin(), order.end()).size(), 30u);
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::size_t before = RpcMethodTable::BucketOf(order[i - 1]), now = RpcMethodTable::BucketOf(order[i]);
        EXPECT_LE(before, now);
        if (before == now) {
            EXPECT_GT(order[i - 1], order[i]);  // inserted later (higher in the array), so nearer the head
        }
    }
}

TEST(RpcMethodTable, RegisteredMethodsAreDispatchedByNameWithTheAgentAsUserData) {
    RpcMethodTable table;
    table.SetAt("Test.Answer", &Answer);
    table.SetAt("Test.Other", &Other);
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_registry* registry = xmlrpc_registry_new(&env);
    ASSERT_FALSE(env.fault_occurred);
    int agent = 42;
    RegisterRpcMethodTable(table, registry, &agent);

    const std::string call =
        "<?xml version=\"1.0\"?><methodCall><methodName>Test.Answer</methodName><params/></methodCall>";
    xmlrpc_mem_block* response = xmlrpc_registry_process_call(&env, registry, nullptr, call.data(), call.size());
    ASSERT_FALSE(env.fault_occurred);
    const std::string text(static_cast<const char*>(xmlrpc_mem_block_contents(response)), xmlrpc_mem_block_size(response));
    EXPECT_NE(text.find("<name>ANSWER</name>\r\n<value><i4>42</i4></value>"), std::string::npos) << text;
    xmlrpc_mem_block_free(response);
    xmlrpc_registry_free(registry);
    xmlrpc_env_clean(&env);
}

TEST(RpcMethodTableDeathTest, ARegistrationFaultEndsTheProcessWithTheStandardErrorLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RpcMethodTable table;
    table.SetAt("Test.Answer", &Answer);
    // The library refuses a name it already has.
    EXPECT_EXIT(
        {
            xmlrpc_env env;
            xmlrpc_env_init(&env);
            xmlrpc_registry* registry = xmlrpc_registry_new(&env);
            RegisterRpcMethodTable(table, registry, nullptr);
            RegisterRpcMethodTable(table, registry, nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Unexpected XML-RPC fault: Method named 'Test.Answer' already registered \\(-500\\)");
}

}  // namespace
