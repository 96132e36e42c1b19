// "Sender.Start" and "Sender.Stop" through the running agent with the broker's client
// (tests/peers/agent_client.py), against the stand-in DCV program (tests/peers/fake_dcv.py).
#include "agent/core/RpcSenderMethods.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/CapturedLog.h"
#include "support/FakeDcv.h"
#include "support/Json.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;
using kes::Log;
using kes::test::AgentCall;
using kes::test::AgentClient;
using kes::test::Json;
using kes::test::JsonQuote;

// The reply member the tests look for in successful answers. They check that it holds a base64
// value and leave its content open.
constexpr const char* kTokenMember = "MEJXA77E479ZP7C6R";
// A list-sessions output of the DCV server that shows kes-alice.
constexpr const char* kAliceListed = "Session: 'kes-alice' (owner:alice type:virtual)\n";

std::string Step(const std::string& output, int exitCode = 0) {
    return R"({"output":)" + JsonQuote(output) + R"(,"exit":)" + std::to_string(exitCode) + "}";
}

// Turns three bytes into four digits at a time. Bytes missing from the last group count as zero
// bits and their digits become '='. For "x" (0x78), n is 0x780000, the first two digits are
// numbers 30 and 0, and the result is "eA==", the text one permission case below sends.
std::string Base64(const std::string& bytes) {
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The casts to unsigned char matter where plain char is signed: a byte above 0x7F would
        // otherwise be sign-extended and overwrite the neighbouring bits of n.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

class SenderMethodsTest : public kes::test::RunningAgentTest {
protected:
    void SetUp() override {
        RunningAgentTest::SetUp();
        m_dcv = std::make_unique<kes::test::FakeDcv>();
        ASSERT_TRUE(m_dcv->Installed());
        StartAgent();
    }
    // The agent listening on a free port with the broker's key stored, as a running agent is.
    void StartAgent() {
        ASSERT_TRUE(PrepareAgent());
        ASSERT_TRUE(StartListening());
    }
    // Sends one request to the agent, with `members` as the text of a JSON object, and returns the
    // first result. The check is an EXPECT because gtest's ASSERT macros need a function that
    // returns void; on failure it prints the client's error text.
    Json Reply(const std::string& method, const std::string& members) const {
        AgentCall call;
        call.method = method;
        call.membersJson = members;
        const Json result = AgentClient(m_port).Call(call);
        EXPECT_TRUE(result["results"].IsArray()) << result["error"].Str();
        return result["results"][0];
    }
    // Writes the port setting where DCV keeps it for the LocalSystem account, whose SID is
    // S-1-5-18. Tests that never call this expect port 8443.
    static void SetWebPort(DWORD port) {
        CKSRegistry key(u"S-1-5-18\\Software\\GSettings\\com\\nicesoftware\\dcv\\connectivity", HKEY_USERS, true);
        ASSERT_TRUE(key.WriteDWORD(u"web-port", port));
    }
    // Reads the name from the agent object itself, because the replies checked here do not show
    // what the agent remembers.
    std::string DcvSessionName() const { return Utf16ToUtf8(static_cast<const WCHAR*>(m_agent->GetDcvSessionName())); }

    std::unique_ptr<kes::test::FakeDcv> m_dcv;
};

// Uses "RDP" as the other type and checks both methods. The final checks on the recorded calls and
// the remembered name cover all three requests together.
TEST_F(SenderMethodsTest, OtherSessionTypesRunNothingAndAnswerTheDcvWebPort) {
    const Json plain = Reply("Sender.Start", R"({"CALL_GUID":"G1","USERNAME":"alice","SESSION_TYPE":"RDP"})");
    EXPECT_EQ(plain["PORT"].Int(), 8443);
    EXPECT_TRUE(plain[kTokenMember]["$base64"].IsString());
    EXPECT_TRUE(plain["ERROR"].IsNull());
    EXPECT_TRUE(m_log->Has("DIG", "Sender.Start(USERNAME(alice), SESSION_TYPE(RDP), SESSION_ID_NAME())"));
    EXPECT_TRUE(m_log->Has("TRC", "G1 Sender.Start: enter"));

    // The same agent has just answered 8443, so an answer of 8444 shows that the port is looked up
    // for each request and not once at startup.
    SetWebPort(8444);
    EXPECT_EQ(Reply("Sender.Start", R"({"SESSION_TYPE":"RDP"})")["PORT"].Int(), 8444);

    const Json stop = Reply("Sender.Stop", R"({"SESSION_TYPE":"RDP","SESSION_ID_NAME":"kes-alice"})");
    EXPECT_EQ(stop["ERROR"].Int(), 0);
    EXPECT_TRUE(stop[kTokenMember]["$base64"].IsString());
    EXPECT_TRUE(m_dcv->Calls().empty());
    EXPECT_EQ(DcvSessionName(), "");
}

// Each listing lacks a full entry for kes-alice, so Sender.Start must list first and then create.
// The last listing does hold the name in quotes but no owner, and is still expected to lead to a
// creation.
TEST_F(SenderMethodsTest, ASessionNotListedWholeIsCreatedForTheUserAndRemembered) {
    const struct {
        const char* what;
        std::string listed;
    } cases[] = {
        {"no sessions", ""},
        {"only a longer name", "Session: 'kes-alice2' (owner:alice type:virtual)\n"},
        {"only a dotted longer name", "Session: 'kes-alice.old' (owner:alice type:virtual)\n"},
        {"the name without any owner", "Session: 'kes-alice'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_dcv->SetScenario(R"({"list-sessions":[)" + Step(c.listed) + "]}"));
        const Json reply = Reply("Sender.Start", R"({"USERNAME":"alice","SESSION_TYPE":"DCV"})");
        EXPECT_EQ(reply["PORT"].Int(), 8443);
        EXPECT_TRUE(reply["ERROR"].IsNull());
        // Comparing the whole list checks the order and also that nothing else ran. No
        // SESSION_ID_NAME was sent, so the expected name is "kes-" followed by the user: alice
        // gives kes-alice.
        EXPECT_EQ(m_dcv->CommandLines(),
                  (std::vector<std::string>{"list-sessions", "create-session --owner alice kes-alice"}));
        EXPECT_EQ(DcvSessionName(), "kes-alice");
        // Clears the remembered name, so the next round cannot pass on the value this one left
        // behind, and the failure check after the loop starts from an empty name.
        m_agent->SetDcvSessionName(u"");
    }

    // A failed creation is answered and not remembered.
    ASSERT_TRUE(m_dcv->SetScenario(R"({"create-session":[)" + Step("", 1) + "]}"));
    // Here the request names its session, so s-7 takes the place of the name built from the user.
    const Json failed = Reply("Sender.Start", R"({"USERNAME":"alice","SESSION_TYPE":"DCV","SESSION_ID_NAME":"s-7"})");
    EXPECT_EQ(failed["ERROR"].Int(), 113);
    EXPECT_EQ(failed["ERROR_TEXT"].Str(), "Can not create DCV session");
    EXPECT_EQ(m_dcv->CommandLines().back(), "create-session --owner alice s-7");
    EXPECT_EQ(DcvSessionName(), "");
}

// The permission members have a fixed precedence: none, then reset, then file. A flag sent as
// false counts as not asked, and with nothing asked only the listing runs.
TEST_F(SenderMethodsTest, AnExistingSessionGetsTheFirstPermissionChangeAsked) {
    const std::string text = "[permissions]\nalice allow display\n";
    // The file dcv receives is expected with CR LF line ends although the request carried LF
    // alone, so this is the text compared with the recorded file.
    const std::string windowsText = "[permissions]\r\nalice allow display\r\n";
    const struct {
        const char* what;
        std::string members;
        int setExit;
        std::string setCommand;  // empty: none runs
        int error;               // 0: success
    } cases[] = {
        {"both flags", R"("DCV_PERMISSIONS_NONE":true,"DCV_PERMISSIONS_RESET_BUILTIN":true,"DCV_PERMISSIONS_FILE":"eA==")", 0,
         "set-permissions --session kes-alice --none", 0},
        {"reset only", R"("DCV_PERMISSIONS_NONE":false,"DCV_PERMISSIONS_RESET_BUILTIN":true)", 0,
         "set-permissions --session kes-alice --reset-builtin", 0},
        {"no change asked", R"("DCV_PERMISSIONS_NONE":false)", 0, "", 0},
        {"a file as base64", R"("DCV_PERMISSIONS_FILE":{"$base64":)" + JsonQuote(Base64(text)) + "}", 0,
         "set-permissions --session kes-alice --file", 0},
        {"a file as a Base64 string", R"("DCV_PERMISSIONS_FILE":)" + JsonQuote(Base64(text)), 0,
         "set-permissions --session kes-alice --file", 0},
        {"a file refused by dcv", R"("DCV_PERMISSIONS_FILE":)" + JsonQuote(Base64(text)), 1,
         "set-permissions --session kes-alice --file", 113},
        {"a flag refused by dcv", R"("DCV_PERMISSIONS_NONE":true)", 1, "set-permissions --session kes-alice --none", 113},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_dcv->SetScenario(R"({"list-sessions":[)" + Step(kAliceListed) + R"(],"set-permissions":[)" +
                                       Step("applied", c.setExit) + "]}"));
        const Json reply =
            Reply("Sender.Start", R"({"USERNAME":"alice","SESSION_TYPE":"DCV",)" + c.members + "}");
        if (c.error) {
            EXPECT_EQ(reply["ERROR"].Int(), c.error);
            EXPECT_EQ(reply["ERROR_TEXT"].Str(), "Can not update permissions for provided DCV session");
        } else {
            EXPECT_TRUE(reply["ERROR"].IsNull());
            EXPECT_EQ(reply["PORT"].Int(), 8443);
        }
        const std::vector<Json> calls = m_dcv->Calls();
        // This has to be an ASSERT, since the code below indexes calls[1], which exists only when
        // a set-permissions run was recorded.
        ASSERT_EQ(calls.size(), c.setCommand.empty() ? 1u : 2u);
        EXPECT_EQ(calls[0]["args"][0].Str(), "list-sessions");
        EXPECT_EQ(DcvSessionName(), "");  // nothing was created
        if (c.setCommand.empty()) continue;
        const std::vector<std::string> lines = m_dcv->CommandLines();
        // Only the start is compared, because with --file the command goes on with the path of a
        // temporary file that is not known beforehand.
        EXPECT_EQ(lines[1].substr(0, c.setCommand.size()), c.setCommand);
        EXPECT_TRUE(m_log->Has("DIG", "Executed: '"));
        // Five arguments mean the file form: set-permissions, --session, the name, --file and the
        // path. The flag forms have four and carry no file to check. The case refused by dcv
        // passes here too, so the file must also be gone after a failed run.
        if (calls[1]["args"].Items().size() != 5u) continue;
        // The file held the text, owner-only, while dcv ran, and is gone afterwards.
        EXPECT_EQ(calls[1]["file"].Str(), windowsText);
        EXPECT_EQ(calls[1]["mode"].Int(), 0600);
        const std::string path = ToLinuxPath(Utf8ToUtf16(calls[1]["args"][4].Str()));
        // An empty path would make the next check pass without testing anything, because exists()
        // is false for it.
        ASSERT_FALSE(path.empty());
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        EXPECT_TRUE(m_log->Has("DIG", "New kes-alice session permissions:"));
    }
}

// Covers a leading '-', which dcv would take for an option, control characters, and an empty name
// for Sender.Stop. In the raw strings \n and \t are JSON escapes, so the agent receives a real
// line end or tab.
TEST_F(SenderMethodsTest, TextsThatWouldBeDcvOptionsOrNoNamesAreRefusedBeforeAnyRun) {
    const struct {
        const char* method;
        std::string members;
    } cases[] = {
        {"Sender.Start", R"("USERNAME":"--all")"},
        {"Sender.Start", R"("USERNAME":"alice","SESSION_ID_NAME":"-x")"},
        {"Sender.Start", R"("USERNAME":"ali\nce")"},
        {"Sender.Stop", R"("SESSION_ID_NAME":"--all")"},
        {"Sender.Stop", R"("SESSION_ID_NAME":"kes\ta")"},
        {"Sender.Stop", R"("SESSION_ID_NAME":"")"},
    };
    ASSERT_TRUE(m_dcv->SetScenario(R"({"list-sessions":[)" + Step(kAliceListed) + "]}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const Json reply = Reply(c.method, R"({"SESSION_TYPE":"DCV",)" + c.members + "}");
        EXPECT_EQ(reply["ERROR"].Int(), 104);
        EXPECT_EQ(reply["ERROR_TEXT"].Str(), "Invalid parameters");
    }
    // Not even list-sessions may run, so the names have to be checked before the first command is
    // built.
    EXPECT_TRUE(m_dcv->Calls().empty());
    // The texts reach the log only escaped.
    EXPECT_TRUE(m_log->Has("DIG", "USERNAME(ali\\nce)"));
}

// Error 148 stands for a name the listing does not show, 113 for a close that dcv refused. The
// case kes-al checks that part of a listed name is not enough to close the longer one.
TEST_F(SenderMethodsTest, StopClosesOnlyASessionListedWhole) {
    const struct {
        const char* what;
        const char* name;
        int closeExit;
        int error;
        const char* text;
    } cases[] = {
        {"listed", "kes-alice", 0, 0, nullptr},
        {"not listed", "kes-bob", 0, 148, "DCV session doesn't exist"},
        {"a prefix of a listed name", "kes-al", 0, 148, "DCV session doesn't exist"},
        {"close refused", "kes-alice", 1, 113, "Can not close DCV session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_dcv->SetScenario(R"({"list-sessions":[)" + Step(kAliceListed) + R"(],"close-session":[)" +
                                       Step("", c.closeExit) + "]}"));
        m_agent->SetDcvSessionName(u"kes-alice");
        const Json reply = Reply("Sender.Stop", R"({"SESSION_TYPE":"DCV","SESSION_ID_NAME":")" + std::string(c.name) + "\"}");
        EXPECT_EQ(reply["ERROR"].Int(), c.error);
        if (c.text) {
            EXPECT_EQ(reply["ERROR_TEXT"].Str(), c.text);
        } else {
            EXPECT_TRUE(reply[kTokenMember]["$base64"].IsString());
        }
        std::vector<std::string> expected{"list-sessions"};
        // With 148 the listing is the only run; in the other cases, the refused one included, the
        // close must have been tried.
        if (c.error != 148) expected.push_back(std::string("close-session ") + c.name);
        EXPECT_EQ(m_dcv->CommandLines(), expected);
        EXPECT_EQ(DcvSessionName(), "kes-alice");  // stopping leaves the remembered name alone
    }
    EXPECT_TRUE(m_log->Has("DIG", "'dcv list-sessions' output: 'Session: 'kes-alice'"));
    EXPECT_TRUE(m_log->Has("DIG", "Executed '\"c:\\Program Files\\NICE\\DCV\\Server\\bin\\dcv.exe\" close-session kes-alice', exit_code '0'"));
}

TEST(SenderValues, BinaryMembersAndWholeSessionNames) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const unsigned char bytes[] = {'a', 0, 0xFF};
    xmlrpc_value* binary = xmlrpc_base64_new(&env, sizeof bytes, bytes);
    xmlrpc_value* text = xmlrpc_string_new(&env, "YQD/");
    xmlrpc_value* broken = xmlrpc_string_new(&env, "Y*Q");
    xmlrpc_value* number = xmlrpc_int_new(&env, 7);
    // The expected string is built with its length, because the value contains a zero byte at
    // which a plain literal would end. "YQD/" decodes to the same bytes 61 00 FF.
    EXPECT_EQ(RpcValueGetBinary(binary), std::string("a\0\xFF", 3));
    EXPECT_EQ(RpcValueGetBinary(text), std::string("a\0\xFF", 3));
    EXPECT_EQ(RpcValueGetBinary(number), "");
    EXPECT_EQ(RpcValueGetBinary(nullptr), "");
    (void)RpcValueGetBinary(broken);  // whatever the decoder makes of it, no fault escapes
    for (xmlrpc_value* v : {binary, text, broken, number}) xmlrpc_DECREF(v);
    xmlrpc_env_clean(&env);

    // In the row with kes-alice_2 the first match is followed by '_' and does not count, so the
    // search has to go on to the second one. A '.' is also a name character, and an empty name is
    // never shown.
    const struct {
        const char* output;
        const char* name;
        bool shown;
    } cases[] = {
        {"kes-alice", "kes-alice", true},
        {"Session: 'kes-alice' (owner:alice)", "kes-alice", true},
        {"Session: 'kes-alice' (owner:alice)", "kes-al", false},
        {"Session: 'xkes-alice'", "kes-alice", false},
        {"Session: 'kes-alice_2' 'kes-alice'", "kes-alice", true},
        {"Session: 'kes-alice.2'", "kes-alice", false},
        {"", "kes-alice", false},
        {"anything", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DcvListShowsSession(CKSString(c.output), CKSString(c.name)), c.shown) << c.output << " / " << c.name;
}

}  // namespace
