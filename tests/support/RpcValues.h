// Building XML-RPC values in a test, as a broker reply would carry them. Each returns a new
// reference that the enclosing Struct/Array (or Reply) takes over.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "support/Json.h"

#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kes::test::rpc {

// xmlrpc-c reports errors through the env, which must be set up before a call and cleaned after
// it; the value does not depend on it and lives on. The length is passed along, so a zero byte
// does not cut the text short.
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
// Takes the raw bytes, not base64 text; the encoding is only the form they have on the wire.
inline xmlrpc_value* Bytes(const std::string& bytes) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* v =
        xmlrpc_base64_new(&env, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()));
    xmlrpc_env_clean(&env);
    return v;
}
// The values are handed over with their only reference, so one value must not be put into two
// containers, nor twice into the same one. A name given twice keeps the later value.
inline xmlrpc_value* Struct(std::initializer_list<std::pair<const char*, xmlrpc_value*>> members) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* s = xmlrpc_struct_new(&env);
    for (const auto& [name, value] : members) {
        xmlrpc_struct_set_value(&env, s, name, value);
        // Setting the member added a reference (1 to 2); dropping ours leaves the struct as the
        // only owner (back to 1), and freeing the struct then frees the value.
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
        // Appending adds a reference just as setting a struct member does, so the caller's one is
        // dropped here.
        xmlrpc_DECREF(item);
    }
    xmlrpc_env_clean(&env);
    return a;
}

// A reply wrapper holding the struct.
inline std::unique_ptr<CKSRpcArgs> Reply(xmlrpc_value* structValue) {
    auto reply = std::make_unique<CKSRpcArgs>();
    reply->Attach(structValue);
    // Gives up the caller's reference once the wrapper is attached, so the caller must not release
    // structValue again, or use it without a reference of its own.
    xmlrpc_DECREF(structValue);
    return reply;
}

// The members of a struct in their order, one "NAME=type:value" each (s string, i int,
// b boolean, 64 base64 as its bytes, a array, r struct).
inline std::vector<std::string> Members(xmlrpc_value* structValue) {
    std::vector<std::string> out;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // A value that is not a struct sets a fault and gives a negative count, so the result is
    // empty. A fault later on ends the loop with the lines made so far.
    const int count = xmlrpc_struct_size(&env, structValue);
    for (int i = 0; i < count && !env.fault_occurred; ++i) {
        xmlrpc_value* key = nullptr;
        xmlrpc_value* value = nullptr;
        // Hands out new references to key and value, which are dropped at the end of each round.
        xmlrpc_struct_read_member(&env, structValue, static_cast<unsigned>(i), &key, &value);
        if (env.fault_occurred) break;
        const char* name = nullptr;
        xmlrpc_read_string(&env, key, &name);
        std::string line = std::string(name ? name : "") + "=";
        // xmlrpc_read_string gives an allocated copy that the reader must free; freeing a null
        // pointer does nothing.
        std::free(const_cast<char*>(name));
        switch (xmlrpc_value_type(value)) {
        case XMLRPC_TYPE_STRING: {
            const char* text = nullptr;
            xmlrpc_read_string(&env, value, &text);
            line += std::string("s:") + (text ? text : "");
            std::free(const_cast<char*>(text));
            break;
        }
        case XMLRPC_TYPE_INT: {
            int number = 0;
            xmlrpc_read_int(&env, value, &number);
            // The number 5 under the name COUNT becomes "COUNT=i:5".
            line += "i:" + std::to_string(number);
            break;
        }
        case XMLRPC_TYPE_BOOL: {
            xmlrpc_bool flag = 0;
            xmlrpc_read_bool(&env, value, &flag);
            line += flag ? "b:1" : "b:0";
            break;
        }
        case XMLRPC_TYPE_BASE64: {
            std::size_t length = 0;
            const unsigned char* bytes = nullptr;
            xmlrpc_read_base64(&env, value, &length, &bytes);
            // Built from pointer and length, so zero bytes stay in. The two bytes "ab" give
            // "64:ab", not their encoded form.
            line += "64:" + std::string(reinterpret_cast<const char*>(bytes), length);
            std::free(const_cast<unsigned char*>(bytes));
            break;
        }
        // Arrays and structs show only their kind, so two arrays with different items give the
        // same line; Render shows what is inside.
        case XMLRPC_TYPE_ARRAY: line += "a"; break;
        case XMLRPC_TYPE_STRUCT: line += "r"; break;
        default: line += "?"; break;
        }
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(value);
        out.push_back(line);
    }
    xmlrpc_env_clean(&env);
    return out;
}

// How Render writes names and texts: Json as JSON ({"NAME":"text"}), Plain with bare names and
// texts between quotes as they stand ({NAME:"text"}).
enum class Quoting { Json, Plain };

// A reply value as compact text, for comparisons: structs with their members sorted by name,
// arrays in order, ints, doubles, booleans ("true", "false") and texts; "?" for other types.
inline std::string Render(xmlrpc_value* value, Quoting quoting) {
    // Plain escapes nothing: a text that holds a quote keeps it as it is, so such output is for
    // comparing, not for parsing.
    const auto quote = [quoting](const char* text) {
        return quoting == Quoting::Json ? kes::test::JsonQuote(text) : std::string("\"") + text + "\"";
    };
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    std::string out;
    switch (xmlrpc_value_type(value)) {
    case XMLRPC_TYPE_INT: {
        int n = 0;
        xmlrpc_read_int(&env, value, &n);
        out = std::to_string(n);
        break;
    }
    case XMLRPC_TYPE_DOUBLE: {
        double d = 0;
        xmlrpc_read_double(&env, value, &d);
        // Writes six decimals, so 1.5 becomes "1.500000"; expected texts must have that form.
        out = std::to_string(d);
        break;
    }
    case XMLRPC_TYPE_BOOL: {
        xmlrpc_bool b = 0;
        xmlrpc_read_bool(&env, value, &b);
        out = b ? "true" : "false";
        break;
    }
    case XMLRPC_TYPE_STRING: {
        const char* text = nullptr;
        xmlrpc_read_string(&env, value, &text);
        out = quote(text ? text : "");
        std::free(const_cast<char*>(text));
        break;
    }
    case XMLRPC_TYPE_ARRAY: {
        out = "[";
        // The size is read once, before the first item. An empty array gives "[]".
        for (int i = 0, n = xmlrpc_array_size(&env, value); i < n; ++i) {
            xmlrpc_value* item = nullptr;
            // Comes with a reference of its own, dropped once the item is rendered.
            xmlrpc_array_read_item(&env, value, i, &item);
            out += (i ? "," : "") + Render(item, quoting);
            xmlrpc_DECREF(item);
        }
        out += "]";
        break;
    }
    case XMLRPC_TYPE_STRUCT: {
        // The map sorts by byte value, so "B" comes before "a", and the order in which the struct
        // was built does not show.
        std::map<std::string, std::string> members;
        for (int i = 0, n = xmlrpc_struct_size(&env, value); i < n; ++i) {
            xmlrpc_value* key = nullptr;
            xmlrpc_value* member = nullptr;
            xmlrpc_struct_read_member(&env, value, i, &key, &member);
            const char* name = nullptr;
            xmlrpc_read_string(&env, key, &name);
            members[name] = Render(member, quoting);
            std::free(const_cast<char*>(name));
            xmlrpc_DECREF(key);
            xmlrpc_DECREF(member);
        }
        out = "{";
        // Only the opening brace makes the length 1, so a longer text means a member came before
        // and a comma is needed. With b as 1 and a as "x", Plain gives {a:"x",b:1}.
        for (const auto& [name, text] : members)
            out += (out.size() > 1 ? "," : "") + (quoting == Quoting::Json ? quote(name.c_str()) : name) + ":" + text;
        out += "}";
        break;
    }
    // Base64 values end up here too, so two of them with different bytes render alike; Members
    // writes their bytes.
    default: out = "?";
    }
    xmlrpc_env_clean(&env);
    return out;
}

}  // namespace kes::test::rpc
