// The administrative broker login against the test broker: its members in order, the reply
// outputs, authenticate-only, accepted certificates and a password that cannot be encrypted.
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/KSCertificate.h"
#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kes::test::Json;
using kes::test::RequestMember;

std::u16string U(const CKSString& s) { return static_cast<const win::WCHAR*>(s); }

using kes::test::RequestMemberNames;

// Runs administrative logins against the stub with one set of output variables. They start with
// recognisable old values, so a test can tell an output that was left alone from one that was
// emptied or filled.
class BrokerLoginTest : public kes::test::BrokerStubTest {
protected:
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*communicator, Stub());
        // The password is encrypted before it is sent, which needs the secrets the stub shares.
        // The last test removes them again to make that step fail.
        kes::test::InstallStubSecrets(Stub());
    }
    void TearDown() override {
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    void Reply(const std::string& reply) {
        // Replaces the whole scenario with one scripted login reply. A failed ASSERT in a helper
        // leaves just the helper, so the calling test would go on after recording the failure.
        ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Broker.Login": [)" + reply + "]}}"));
    }
    Json Sent() {
        auto requests = Stub().Requests();
        EXPECT_FALSE(requests.empty());
        // An empty list has already been recorded as a failure by the line above; returning an
        // empty value avoids calling back() on it.
        return requests.empty() ? Json() : requests.back();
    }
    // The encrypted password, client name and version are fixed, and the outputs are the fixture's
    // members. They keep their values from one login to the next within a test.
    bool Login(const win::WCHAR* user, const win::WCHAR* domain, bool authenticateOnly,
               const CKSList<_KSCertificate>* certificates = nullptr, bool withImage = true) {
        return communicator->BrokerLogin(user, domain, password, u"0A1B", u"KSAdmin", "2024.2.0.1", certificates,
                                         authenticateOnly, policy, sessionId, withImage ? &imageId : nullptr,
                                         redirect, &accepted, &code, &text);
    }
    std::unique_ptr<CKSBrokerCommunicator> communicator;
    CKSString password{u"P\u00e4ss 1"};
    CKSUserPolicy policy;
    CKSString sessionId{u"old-session"}, imageId{u"old-image"}, redirect{u"old-redirect"};
    CKSList<_KSAcceptedCertificate> accepted;
    std::int32_t code = -1;
    CKSString text{u"untouched"};
};

TEST_F(BrokerLoginTest, SendsCredentialsThenMachineFactsThenDomainAndReadsTheSession) {
    // The reply carries a USERNAME as well, although the login has no output for it. USB_ENABLED
    // shows that the user policy is read from the same reply.
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S-77", "SESSION_IMAGE_ID": "IMG1",
        "REDIRECT_ADDRESS": "b2.example", "USB_ENABLED": true, "USERNAME": "not-read"}})");
    ASSERT_TRUE(Login(u"anna", u"CORP", false)) << code << " " << text.ToStdString();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(U(sessionId), u"S-77");
    EXPECT_EQ(U(imageId), u"IMG1");
    EXPECT_EQ(U(redirect), u"b2.example");
    EXPECT_TRUE(policy.m_valid);
    EXPECT_TRUE(policy.IsSet(CKSUserPolicy::USB_ENABLED));

    const Json request = Sent();
    EXPECT_EQ(request["method"].Str(), "Broker.Login");
    const auto names = RequestMemberNames(request);
    // The length is capped so that a request with fewer than seven members fails the comparison
    // instead of reading past the end.
    const std::vector<std::string> head(names.begin(), names.begin() + std::min<size_t>(names.size(), 7));
    EXPECT_EQ(head, (std::vector<std::string>{"USERNAME", "SECURE_PASSWORD", "ENCRYPTED_PASSWORD", "MANUFACTURER",
                                              "CLIENT_UUID", "CLIENT", "CLIENT_VERSION"}));
    // The domain follows the machine facts, the call id closes the struct.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "DOMAIN");
    EXPECT_EQ(names.back(), "CALL_GUID");
    for (const char* absent : {"USER_ID", "PIN", "TOKEN", "AUTHENTICATE_ONLY", "RADIUS_SESSION_ID", "RADIUS_PUSH",
                               "CERT_LIST"})
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    EXPECT_EQ(RequestMember(request, "CLIENT")["value"].Str(), "KSAdmin");
    EXPECT_EQ(RequestMember(request, "CLIENT_VERSION")["value"].Str(), "2024.2.0.1");
    EXPECT_EQ(RequestMember(request, "ENCRYPTED_PASSWORD")["value"].Str(), "0A1B");
    EXPECT_EQ(RequestMember(request, "DOMAIN")["value"].Str(), "CORP");
    // The stub decrypts the password and reports whether that worked. The text is compared as
    // UTF-8, where the a with two dots is the two bytes C3 A4.
    const Json& secure = request["passwords"]["SECURE_PASSWORD"];
    EXPECT_TRUE(secure["valid"].Bool()) << secure["error"].Str();
    EXPECT_EQ(secure["text"].Str(), "P\xC3\xA4ss 1");

    // Missing members empty their outputs; an empty user name and domain are left out.
    Reply(R"({"result": {"ERROR": 0}})");
    ASSERT_TRUE(Login(u"", u"", false));
    // The first login left S-77, IMG1 and b2.example in these variables, so finding them empty
    // shows that the second one cleared them.
    EXPECT_TRUE(sessionId.IsEmpty());
    EXPECT_TRUE(imageId.IsEmpty());
    EXPECT_TRUE(redirect.IsEmpty());
    const auto bare = RequestMemberNames(Sent());
    EXPECT_EQ(bare.front(), "SECURE_PASSWORD");
    EXPECT_EQ(std::count(bare.begin(), bare.end(), "USERNAME"), 0);
    EXPECT_EQ(std::count(bare.begin(), bare.end(), "DOMAIN"), 0);
}

TEST_F(BrokerLoginTest, AuthenticateOnlyIsTrueAndLeavesTheSessionAndRedirect) {
    // The reply offers a session id and a redirect on purpose; the old values checked below show
    // that both are ignored when only authenticating.
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "other", "REDIRECT_ADDRESS": "elsewhere"}})");
    ASSERT_TRUE(Login(u"anna", nullptr, true));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(U(sessionId), u"old-session");
    EXPECT_EQ(U(redirect), u"old-redirect");
    EXPECT_EQ(U(imageId), u"old-image");
    EXPECT_EQ(RequestMember(Sent(), "AUTHENTICATE_ONLY")["type"].Str(), "boolean");
}

TEST_F(BrokerLoginTest, ErrorRepliesFailClearThePolicyAndMayCarryAcceptedCertificates) {
    // The policy is made valid with a flag set first, so that the clearing done by a failed login
    // can be seen. The session id, by contrast, keeps its old value.
    policy.SetFlag(CKSUserPolicy::USB_ENABLED, true);
    policy.m_valid = true;
    Reply(R"({"result": {"ERROR": 12, "ERROR_TEXT": "bad password"}})");
    EXPECT_FALSE(Login(u"anna", nullptr, false));
    EXPECT_EQ(code, 12);
    EXPECT_EQ(U(text), u"bad password");
    EXPECT_FALSE(policy.m_valid);
    EXPECT_FALSE(policy.IsSet(CKSUserPolicy::USB_ENABLED));
    EXPECT_EQ(U(sessionId), u"old-session");

    Reply(R"({"result": {"ERROR": 135, "ERROR_TEXT": "choose", "ACCEPTED_CERT_LIST": [
        {"CERT_ID": 3, "DISPLAY_NAME": "Anna sign", "USERNAME": "anna"}, {"CERT_ID": 4}]}})");
    EXPECT_FALSE(Login(u"anna", nullptr, false));
    EXPECT_EQ(code, 135);
    // The reply lists two certificates, but the second has nothing beyond its CERT_ID and is
    // dropped, so just the one with id 3 remains.
    ASSERT_EQ(accepted.GetCount(), 1);
    EXPECT_EQ(accepted.GetHead().m_id, 3);

    // A malformed list fails even a successful login.
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1", "ACCEPTED_CERT_LIST": "none"}})");
    EXPECT_FALSE(Login(u"anna", nullptr, false));
    // The broker reported ERROR 0, so the nonzero code comes from the client's own reading of the
    // list, which is a string here.
    EXPECT_NE(code, 0);

    // Transport failures never read as an accepted login.
    Reply(R"({"close": true})");
    // Reset to 0, the value of a successful login, so the check after the call proves that the
    // closed connection set a code.
    code = 0;
    EXPECT_FALSE(Login(u"anna", nullptr, true));
    EXPECT_NE(code, 0);
}

TEST_F(BrokerLoginTest, PasswordThatCannotBeEncryptedSendsNothing) {
    // Takes away the secrets installed by SetUp. The login then has to fail with its own code and
    // text before any request is made, so the password is not sent in another form.
    std::filesystem::remove(KSGetMessageSecretsPath());
    win::test::RootChanged();
    EXPECT_FALSE(Login(u"anna", nullptr, false));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_NE(U(text), u"untouched");
    EXPECT_TRUE(Stub().Requests().empty());
}

}  // namespace
