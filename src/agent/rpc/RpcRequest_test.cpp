// The handler frame: the trace scope named with the call's identifier and the method, the
// refusal of requests that cannot be read or lack their token, and the escaping of request
// texts for log lines.
#include "agent/rpc/RpcRequest.h"

#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "support/AgentClient.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using kes::Log;

// A received request's parameter list, parsed from the XML of a call.
struct Params {
    explicit Params(const std::string& paramsXml) {
        const std::string xml = "<?xml version=\"1.0\"?><methodCall><methodName>Server.Status</methodName><params>" +
                                paramsXml + "</params></methodCall>";
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* method = nullptr;
        xmlrpc_parse_call(&env, xml.data(), xml.size(), &method, &value);
        EXPECT_FALSE(env.fault_occurred) << (env.fault_string ? env.fault_string : "");
        std::free(const_cast<char*>(method));
        xmlrpc_env_clean(&env);
    }
    ~Params() { KSReleaseRpcResult(value); }
    xmlrpc_value* value = nullptr;
};

std::string Struct(const std::string& members) {
    return "<param><value><struct>" + members + "</struct></value></param>";
}
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

class RpcRequestTest : public kes::test::TempRoot {
protected:
    void TearDown() override {
        kes::test::ResetSecurityTokens();
        TempRoot::TearDown();
    }
};

int ReplyError(xmlrpc_value* reply) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int code = -1;
    xmlrpc_decompose_value(&env, reply, "{s:i,*}", "ERROR", &code);
    xmlrpc_env_clean(&env);
    xmlrpc_DECREF(reply);
    return code;
}

TEST_F(RpcRequestTest, TheTraceScopeIsNamedWithTheCallIdentifierAndTheMethod) {
    const struct {
        const char* what;
        std::string params;
        const char* scope;
    } cases[] = {
        {"no identifier", Struct(Member("PORT", "<i4>9</i4>")), " Server.Status: enter"},
        {"an identifier", Struct(Member("CALL_GUID", "<string>7F3A</string>")), "7F3A Server.Status: enter"},
        {"an identifier that is no text", Struct(Member("CALL_GUID", "<i4>5</i4>")), " Server.Status: enter"},
        {"braces and control characters", Struct(Member("CALL_GUID", "<string>{a}&#10;INF forged</string>")),
         "{a}\\nINF forged Server.Status: enter"},
    };
    kes::test::CapturedLog log(Log::kErr | Log::kTrc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Take();
        Params params(c.params);
        {
            RpcRequest request(params.value, u"Server.Status");
            EXPECT_FALSE(request.Refused());
        }
        const auto lines = log.Containing("Server.Status: e");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(std::string("TRC: ") + c.scope), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(std::string(c.scope).replace(std::string(c.scope).size() - 5, 5, "exit")),
                  std::string::npos)
            << lines[1];
        EXPECT_EQ(log.Lines().size(), 2u);  // the forged line stays inside the scope's line
    }
}

TEST_F(RpcRequestTest, AnUnreadableOrUntokenedRequestIsRefusedUnderTheMethodsOwnScope) {
    const struct {
        const char* what;
        std::string params;
        bool tokens;
        int code;
    } cases[] = {
        {"no struct", "<param><value><i4>1</i4></value></param>", false, -501},
        {"two parameters", Struct("") + Struct(""), false, -502},
        {"no token", Struct(Member("CALL_GUID", "<string>G</string>")), true, 142},
        {"a token that is no token", Struct(Member("MEJXA77E479ZP7C6R", "<base64>AAECAwQFBgc=</base64>")), true, 142},
    };
    ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    kes::test::CapturedLog log(Log::kErr | Log::kTrc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KSSetSecurityTokenSwitch(c.tokens);
        log.Take();
        Params params(c.params);
        int code = 0;
        {
            RpcRequest request(params.value, u"Server.Status");
            ASSERT_TRUE(request.Refused());
            code = ReplyError(request.Refusal());
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(log.Containing("TRC: Server.Status: enter").size(), 1u);
        EXPECT_TRUE(log.Containing("TRC:  Server.Status").empty());  // no identifier part at all
        EXPECT_TRUE(log.Has("ERR:", "Response: " + std::to_string(c.code)));
    }
}

TEST(EscapeLogText, ControlCharactersBecomeEscapes) {
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"plain text", u"plain text"},
        {u"a\r\nb\tc", u"a\\r\\nb\\tc"},
        {u"\x01\x1f\x7f", u"\\x01\\x1F\\x7F"},
        {u"back\\slash", u"back\\slash"},
        {u"caf\u00e9 \u20ac", u"caf\u00e9 \u20ac"},
        {u"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.out);
    EXPECT_EQ(EscapeLogText(nullptr), u"");
}

}  // namespace
