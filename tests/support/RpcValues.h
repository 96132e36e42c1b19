// Building XML-RPC values in a test, as a broker reply would carry them. Each returns a new
// reference that the enclosing Struct/Array (or Reply) takes over.
#pragma once
#include "shared/broker/KSRpcArgs.h"

#include <xmlrpc-c/base.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kes::test::rpc {

inline xmlrpc_value* Str(const std::string& text) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* v = xmlrpc_string_new_lp(&env, text.size(), text.data());
    xmlrpc_env_clean(&env);
    return v;
}
inline xmlrpc_value* Int(int number) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* v = xmlrpc_int_new(&env, number);
    xmlrpc_env_clean(&env);
    return v;
}
inline xmlrpc_value* Bool(bool flag) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* v = xmlrpc_bool_new(&env, flag);
    xmlrpc_env_clean(&env);
    return v;
}
inline xmlrpc_value* Bytes(const std::string& bytes) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* v =
        xmlrpc_base64_new(&env, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()));
    xmlrpc_env_clean(&env);
    return v;
}
inline xmlrpc_value* Struct(std::initializer_list<std::pair<const char*, xmlrpc_value*>> members) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* s = xmlrpc_struct_new(&env);
    for (const auto& [name, value] : members) {
        xmlrpc_struct_set_value(&env, s, name, value);
        xmlrpc_DECREF(value);
    }
    xmlrpc_env_clean(&env);
    return s;
}
inline xmlrpc_value* Array(std::initializer_list<xmlrpc_value*> items) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* a = xmlrpc_array_new(&env);
    for (xmlrpc_value* item : items) {
        xmlrpc_array_append_item(&env, a, item);
        xmlrpc_DECREF(item);
    }
    xmlrpc_env_clean(&env);
    return a;
}

// A reply wrapper holding the struct.
inline std::unique_ptr<CKSRpcArgs> Reply(xmlrpc_value* structValue) {
    auto reply = std::make_unique<CKSRpcArgs>();
    reply->Attach(structValue);
    xmlrpc_DECREF(structValue);
    return reply;
}

}  // namespace kes::test::rpc
