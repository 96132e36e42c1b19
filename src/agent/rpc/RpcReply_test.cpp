// The reply builders with their "Response" lines, the string table behind them, and the DMP
// trace of replies with every PASSWORD value starred.
#include "agent/rpc/RpcReply.h"

#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kes::Log;

class RpcReplyTest : public kes::test::TempRoot {};

// The reply's members as "NAME=value" texts (ints as digits), in name order of the struct.
struct Reply {
    explicit Reply(xmlrpc_value* value) : value(value) {}
    ~Reply() { xmlrpc_DECREF(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    int Size() const {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const int n = xmlrpc_struct_size(&env, value);
        xmlrpc_env_clean(&env);
        return n;
    }
    bool Has(const char* name) const {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const bool has = xmlrpc_struct_has_key(&env, value, name);
        xmlrpc_env_clean(&env);
        return has;
    }
    int Error() const {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        int code = -12345;
        xmlrpc_decompose_value(&env, value, "{s:i,*}", "ERROR", &code);
        xmlrpc_env_clean(&env);
        return code;
    }
    std::string Text() const {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* text = nullptr;
        xmlrpc_decompose_value(&env, value, "{s:s,*}", "ERROR_TEXT", &text);
        std::string out = text ? text : "(none)";
        std::free(const_cast<char*>(text));
        xmlrpc_env_clean(&env);
        return out;
    }
    xmlrpc_value* value;
};

struct BuilderCase {
    const char* what;
    xmlrpc_value* (*build)();
    int code;
    const char* text;      // "(none)": no ERROR_TEXT member
    const char* line;      // the Response line, "" for none
    const char* level;
};

TEST_F(RpcReplyTest, BuildersSetErrorAndTextAndLogTheResponseAtTheirLevel) {
    const BuilderCase cases[] = {
        {"error with text", [] { return MakeRpcError(104, u"Nothing to log"); }, 104, "Nothing to log",
         "Response: 104, Nothing to log", "ERR"},
        {"success", [] { return MakeRpcError(0, nullptr); }, 0, "(none)", "Response: 0", "TRC"},
        {"empty text", [] { return MakeRpcError(142, u""); }, 142, "(none)", "Response: 142", "ERR"},
        {"string 4", [] { return MakeRpcResultF(104, 4); }, 104, "Invalid parameters", "Response: 104, Invalid parameters",
         "ERR"},
        {"string 13 unformatted", [] { return MakeRpcResultF(111, 13); }, 111, "\"%s\" parameter is not valid",
         "Response: 111, \"%s\" parameter is not valid", "ERR"},
        {"string 0 never loads", [] { return MakeRpcResultF(1000, 0); }, 1000, "(none)", "Response: 1000", "ERR"},
        {"a string the table lacks", [] { return MakeRpcResultF(1000, 77); }, 1000, "(none)", "Response: 1000", "ERR"},
        {"formatted", [] { return MakeRpcResultW(1000, u"Failed to initiate system shutdown, error %d", 5); }, 1000,
         "Failed to initiate system shutdown, error 5", "Response: 1000, Failed to initiate system shutdown, error 5",
         "ERR"},
        {"no format", [] { return MakeRpcResultW(0, nullptr); }, 0, "(none)", "", ""},
        {"a result, not an error", [] { return MakeRpcResult(121, u"Port check on '%s:%d' returned windows system error %d", u"h", 80, 10061); },
         121, "Port check on 'h:80' returned windows system error 10061",
         "Response: 121, Port check on 'h:80' returned windows system error 10061", "TRC"},
    };
    kes::test::CapturedLog log(Log::kErr | Log::kWrn | Log::kTrc);
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.what);
        log.Take();
        Reply reply(c.build());
        EXPECT_EQ(reply.Error(), c.code);
        EXPECT_EQ(reply.Text(), c.text);
        EXPECT_EQ(reply.Size(), std::strcmp(c.text, "(none)") == 0 ? 1 : 2);
        const std::vector<std::string> lines = log.Containing("Response:");
        if (!*c.line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].size() >= std::strlen(c.line) &&
                    lines[0].compare(lines[0].size() - std::strlen(c.line), std::string::npos, c.line) == 0)
            << lines[0];
        EXPECT_TRUE(log.Has((std::string(c.level) + ":").c_str(), c.line));
    }
}

TEST_F(RpcReplyTest, AFaultEnvironmentGivesItsCodeAndTextAndTheReplyIsTraced) {
    kes::test::CapturedLog log(Log::kErr | Log::kTrc | Log::kDmp);
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    {
        Reply ok(MakeRpcResultArgs(&env));
        EXPECT_EQ(ok.Error(), 0);
        EXPECT_FALSE(ok.Has("ERROR_TEXT"));
    }
    xmlrpc_env_set_fault(&env, -501, "Type mismatch");
    Reply fault(MakeRpcResultArgs(&env));
    xmlrpc_env_clean(&env);
    EXPECT_EQ(fault.Error(), -501);
    EXPECT_EQ(fault.Text(), "Type mismatch");
    EXPECT_TRUE(log.Has("TRC:", "Response: 0"));
    EXPECT_TRUE(log.Has("ERR:", "Response: -501, Type mismatch"));
    EXPECT_EQ(log.Containing("XML-RPC response data").size(), 2u);
}

// The bytes of every hex dump in the log, one text per dump.
std::vector<std::string> DumpedBytes(const std::vector<std::string>& lines) {
    std::vector<std::string> dumps;
    bool inDump = false;
    for (const std::string& line : lines) {
        if (line.find("XML-RPC response data") != std::string::npos) {
            dumps.emplace_back();
            inDump = true;
            continue;
        }
        const std::size_t bar = line.find(" |");
        if (!inDump || bar == std::string::npos) {
            inDump = false;
            continue;
        }
        std::string hex;
        for (char c : line.substr(0, bar))
            if (c != ' ') hex += c;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            dumps.back() += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return dumps;
}

TEST_F(RpcReplyTest, ADumpedReplyShowsEveryPasswordStarredAndNothingElseChanged) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* inner = xmlrpc_build_value(&env, "{s:s,s:s}", "USER", "alice", "PASSWORD", "Secret#1");
    xmlrpc_value* reply = xmlrpc_build_value(&env, "{s:i,s:s,s:i,s:s,s:V}", "ERROR", 0, "PASSWORD", "hunter2",
                                             "PASSWORD_AGE", 7, "NOTE", "PASSWORD", "ACCOUNT", inner);
    ASSERT_FALSE(env.fault_occurred);
    xmlrpc_DECREF(inner);

    {
        kes::test::CapturedLog quiet(Log::kErr | Log::kTrc);  // no DMP: nothing is serialised or written
        EXPECT_EQ(LogRpcResponse(reply), reply);
        EXPECT_TRUE(quiet.Text().empty());
    }
    kes::test::CapturedLog log(Log::kErr | Log::kTrc | Log::kDmp);
    EXPECT_EQ(LogRpcResponse(reply), reply);
    const std::string text = log.Text();
    const std::vector<std::string> dumps = DumpedBytes(log.Lines());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string& xml = dumps[0];
    EXPECT_NE(xml.find("<name>PASSWORD</name>\r\n<value><string>*******</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>PASSWORD</name>\r\n<value><string>********</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>USER</name>\r\n<value><string>alice</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>NOTE</name>\r\n<value><string>PASSWORD</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>PASSWORD_AGE</name>\r\n<value><i4>7</i4>"), std::string::npos) << xml;
    for (const char* secret : {"hunter2", "Secret#1"}) {
        EXPECT_EQ(xml.find(secret), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    // The reply itself is sent as it was.
    const char* password = nullptr;
    xmlrpc_decompose_value(&env, reply, "{s:s,*}", "PASSWORD", &password);
    EXPECT_STREQ(password, "hunter2");
    std::free(const_cast<char*>(password));
    xmlrpc_DECREF(reply);
    xmlrpc_env_clean(&env);
}

TEST(MaskPasswordValues, OnlyTheStringThatDirectlyFollowsThePasswordNameIsStarred) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<name>PASSWORD</name><value><string>abc</string></value>", "<name>PASSWORD</name><value><string>***</string></value>"},
        {"<name>PASSWORD</name>\r\n  <value><string>ab</string></value>", "<name>PASSWORD</name>\r\n  <value><string>**</string></value>"},
        // A PASSWORD of another type leaves the next member's string alone.
        {"<name>PASSWORD</name><value><i4>1</i4></value><name>X</name><value><string>keep</string></value>",
         "<name>PASSWORD</name><value><i4>1</i4></value><name>X</name><value><string>keep</string></value>"},
        {"<name>PASSWORD</name><value><string></string></value>", "<name>PASSWORD</name><value><string></string></value>"},
        {"<name>PASSWORD</name><value><string>unterminated", "<name>PASSWORD</name><value><string>unterminated"},
        {"<name>PASSWORD</name><value><string>a</string><name>PASSWORD</name><value><string>bc</string>",
         "<name>PASSWORD</name><value><string>*</string><name>PASSWORD</name><value><string>**</string>"},
        {"<name>password</name><value><string>lower</string>", "<name>password</name><value><string>lower</string>"},
        {"<name>PASSWORD</name>", "<name>PASSWORD</name>"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        MaskPasswordValues(text.data(), text.size());
        EXPECT_EQ(text, c.out);
    }
}

}  // namespace
