/*
 * Tests the calls the session program makes to the agent, registration and session notification,
 * through a CKSAgentCommunicator that talks to a stub over a pinned connection. Each test starts
 * the stub with its scripted replies, builds a communicator with Make, and then compares the
 * results with the requests the stub recorded. Failures are checked from three sides: an error
 * reply, a reply whose token is missing or wrong, and a listener with the wrong certificate.
 */
#include "desktop/KSAgentCommunicator.h"

#include "desktop/DesktopTest.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSSecurityToken.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace std::chrono_literals;
using kes::test::RequestMember;
using kes::test::RequestMemberNames;

// Make reads the stub's port, so StartAgentStub has to succeed before it is called.
class AgentCommunicator : public kes::test::DesktopTest {
protected:
    void TearDown() override {
        // Resets the tokens while the base fixture is still up, so that the next test begins
        // without this one's.
        kes::test::ResetSecurityTokens();
        DesktopTest::TearDown();
    }
    // A communicator pinned to the agent's certificate, pointed at the stub.
    std::unique_ptr<CKSAgentCommunicator> Make() {
        auto communicator = std::make_unique<CKSAgentCommunicator>();
        kes::KesSSLClientTrust trust;
        trust.pinnedCertificateFile = u"C:\\Program Files\\Kestrova\\tpc\\agent.pem";
        communicator->SetTrust(trust);
        communicator->SetAddress(u"127.0.0.1", m_stub->Port(), 0, 0, true);
        return communicator;
    }
    std::string Narrow(const CKSString& text) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(text)); }
};

// Follows a single successful registration: first the fields read from the reply, then the request
// that the stub recorded.
TEST_F(AgentCommunicator, RegisterCarriesTheTokenAndACallIdAndReadsTheIdentifiers) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
    auto communicator = Make();
    // Nothing in this test turns the switch on, yet it must already be on before the first call;
    // the request's token depends on it.
    EXPECT_TRUE(KSGetSecurityTokenSwitch());
    KSAgentRegistration registration;
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(communicator->Register(registration, &code, &text)) << code << " " << Narrow(text);
    EXPECT_EQ(registration.versionMajor, 2024u);
    EXPECT_EQ(registration.versionMinor, 1u);
    EXPECT_EQ(registration.versionBuild, 4u);
    // The four parts of the reported version, 2024.1.4.0, land in separate fields.
    EXPECT_EQ(registration.versionRevision, 0u);
    EXPECT_EQ(Narrow(registration.agentId), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Narrow(registration.agentInstanceId), "FFEEDDCCBBAA99887766554433221100");
    EXPECT_EQ(registration.capabilities, 6u);

    const auto requests = m_stub->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"].Str(), "Agent.Register");
    // The stub records the address it was reached at, which must be the loopback address and port
    // given to SetAddress.
    EXPECT_EQ(request["local"].Str(), "127.0.0.1:" + std::to_string(m_stub->Port()));
    EXPECT_TRUE(request["token"]["valid"].Bool());
    // A registration sends no parameters of its own, just the token in front and the call id at
    // the end.
    EXPECT_EQ(RequestMemberNames(request), (std::vector<std::string>{"MEJXA77E479ZP7C6R", "CALL_GUID"}));
    const std::string guid = RequestMember(request, "CALL_GUID")["value"].Str();
    // Despite the member's name, the id is 7 upper-case hexadecimal digits and not a full GUID.
    ASSERT_EQ(guid.size(), 7u);
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    for (char c : guid) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << guid;
}

// Each case pairs a reply with the code and the start of the text that Register must give back. In
// the last two the host reports no error, and the refusal comes from checking the token.
TEST_F(AgentCommunicator, RegisterFailsOnAnErrorReplyOrAReplyWithoutAValidToken) {
    struct Case {
        const char* name;
        std::string reply;
        std::int32_t code;
        std::string text;
    } cases[] = {
        {"error reply", R"({"result": {"ERROR": 5, "ERROR_TEXT": "nope"}})", 5, "nope"},
        {"no token", R"({"result": {"AGENT_UUID": "X", "ERROR": 0}})", 142, ""},
        {"a token of other secrets", RegisterReply(R"({"$base64": "AAECAwQFBgcICQoLDA0ODw=="})"), 142,
         "Invalid security token"},
    };
    // The stub hands out the replies in this order, one per Register call, so they must stay in
    // step with the loop over cases.
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + cases[0].reply + "," + cases[1].reply + "," + cases[2].reply + "]")));
    auto communicator = Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSAgentRegistration registration;
        std::int32_t code = 0;
        CKSString text;
        EXPECT_FALSE(communicator->Register(registration, &code, &text));
        EXPECT_EQ(code, c.code);
        // rfind with position 0 tests for a prefix. The empty text of the second case matches
        // whatever message comes back.
        EXPECT_EQ(Narrow(text).rfind(c.text, 0), 0u) << Narrow(text);
        // The reply without a token does carry an AGENT_UUID, "X"; it must not reach the
        // registration before the token has been accepted.
        EXPECT_TRUE(registration.agentId.IsEmpty());
    }
}

// The false makes the stub present a certificate other than the pinned one. The connection has to
// fail before any request is sent, so the stub records none.
TEST_F(AgentCommunicator, AListenerWithAnotherCertificateIsNotTheAgent) {
    ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]"), false));
    auto communicator = Make();
    KSAgentRegistration registration;
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(communicator->Register(registration, &code, &text));
    // Any non-zero code will do, as the exact one depends on how the connection fails.
    EXPECT_NE(code, 0);
    EXPECT_TRUE(m_stub->Requests().empty());
}

// Events are passed as numbers and posted as names: 115 becomes IDLE_TIME and 116
// IDLE_TIME_CANCEL. Event 0 has no name and is refused locally.
TEST_F(AgentCommunicator, SessionNotificationPostsTheEventNameAndTheUserOrNothingForEventZero) {
    ASSERT_NO_FATAL_FAILURE(
        StartAgentStub(Scenario("[" + RegisterReply() + "]", R"([{"result": {"ERROR": 0}}, {"result": {"ERROR": 104, "ERROR_TEXT": "Missing USERNAME parameter"}}])")));
    auto communicator = Make();
    std::int32_t code = -1;
    CKSString text;
    EXPECT_TRUE(communicator->SessionNotification(115, u"alice", u"corp.example.com", &code, &text)) << Narrow(text);
    ASSERT_EQ(m_stub->Requests().size(), 1u);
    // Copied out of the stub's list, since more requests follow.
    const auto request = m_stub->Requests()[0];
    EXPECT_EQ(request["method"].Str(), "Agent.SessionNotification");
    EXPECT_TRUE(request["token"]["valid"].Bool());
    EXPECT_EQ(RequestMemberNames(request),
              (std::vector<std::string>{"MEJXA77E479ZP7C6R", "NOTIFICATION_EVENT", "USERNAME", "DOMAIN", "CALL_GUID"}));
    EXPECT_EQ(RequestMember(request, "NOTIFICATION_EVENT")["value"].Str(), "IDLE_TIME");
    EXPECT_EQ(RequestMember(request, "USERNAME")["value"].Str(), "alice");
    EXPECT_EQ(RequestMember(request, "DOMAIN")["value"].Str(), "corp.example.com");

    EXPECT_FALSE(communicator->SessionNotification(116, u"alice", u"", &code, &text));
    // This code and text come from the scripted second reply, while the 111 further down is the
    // communicator's own.
    EXPECT_EQ(code, 104);
    EXPECT_EQ(Narrow(text), "Missing USERNAME parameter");
    EXPECT_EQ(RequestMember(m_stub->Requests()[1], "NOTIFICATION_EVENT")["value"].Str(), "IDLE_TIME_CANCEL");

    EXPECT_FALSE(communicator->SessionNotification(0, u"alice", u"", &code, &text));
    EXPECT_EQ(code, 111);
    EXPECT_EQ(Narrow(text), "Unknown notification event, ignoring");
    // Still two requests: event 0 was never posted.
    EXPECT_EQ(m_stub->Requests().size(), 2u);
}

}  // namespace
