// The broker login against the test broker: the members each kind of login sends (and those
// it must not), the secrets as the broker decrypts them, and every form of the reply.
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSUserPolicy.h"
#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/records/KSLoginInfo.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/devices/KSWmi.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kes::test::Base64Decode;
using kes::test::Json;
using kes::test::RequestMember;

// Gives the string as a std type, so that EXPECT_EQ compares the text itself.
std::u16string U(const CKSString& s) { return static_cast<const win::WCHAR*>(s); }

using kes::test::RequestMemberNames;

bool Has(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Each test gets a fresh info, but within a test it carries over from one Login to the next.
// Several tests rely on that to show what a reply replaces and what it leaves.
class LoginTest : public kes::test::BrokerStubTest {
protected:
    // The base goes first because the communicator is then aimed at its stub broker. The stub's
    // secrets are installed so that Login can encrypt and the stub can decrypt what it receives.
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*communicator, Stub());
        kes::test::InstallStubSecrets(Stub());
        info.m_clientName = u"KSC";
        info.m_clientVersion = "2024.1.3.0";
    }
    void TearDown() override {
        // The communicator goes before the base tears down the stub it is aimed at.
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    // Replaces the scenario with a single login reply, which also serves repeated logins. A failed
    // ASSERT leaves only this helper, not the calling test.
    void Reply(const std::string& reply) {
        ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.login": [)" + reply + "]}}"));
    }
    // The login's request, the last one the stub received.
    Json Sent() {
        // The list is checked because back() on an empty one is undefined; the test then goes on
        // with an empty Json. An ASSERT can't be used in a function that returns a value.
        auto requests = Stub().Requests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? Json() : requests.back();
    }
    std::unique_ptr<CKSBrokerCommunicator> communicator;
    KSLOGININFO info;
};

// Fills each credential field except PIN and token, and checks both directions: the reply as it
// lands in info, then the names, order and values of the request.
TEST_F(LoginTest, PasswordLoginSendsCredentialsThenTheMachineFactsAndReadsTheSession) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S-77", "USERNAME": "anna.b", "USER_ID": "U9",
        "SESSION_IMAGE_ID": "IMG1", "REDIRECT_ADDRESS": "b2.example", "ALLOW_INVITATIONS": true,
        "INVITATION_COUNT": 4, "USB_ENABLED": true}})");
    info.m_userName = u"anna";
    info.m_userId = u"card-1";
    info.m_password = u"P\u00e4ss 1";
    info.m_encryptedPassword = u"0A1B";
    info.m_domain = u"CORP";
    // A leftover session id, which the accepted login must overwrite with S-77.
    info.m_sessionId = u"old";
    ASSERT_TRUE(communicator->Login(info)) << info.m_errorCode << " " << info.m_errorText.ToStdString();
    EXPECT_EQ(info.m_errorCode, 0);
    EXPECT_EQ(U(info.m_sessionId), u"S-77");
    EXPECT_EQ(U(info.m_brokerUserName), u"anna.b");
    EXPECT_EQ(U(info.m_brokerUserId), u"U9");
    EXPECT_EQ(U(info.m_sessionImageId), u"IMG1");
    EXPECT_EQ(U(info.m_redirectAddress), u"b2.example");
    EXPECT_EQ(info.m_invitationCount, 4);
    EXPECT_TRUE(info.m_userPolicy.m_valid);
    EXPECT_TRUE(info.m_userPolicy.IsSet(CKSUserPolicy::USB_ENABLED));

    const Json request = Sent();
    EXPECT_EQ(request["method"].Str(), "Quillane.login");
    const auto names = RequestMemberNames(request);
    // The first nine names are compared as a block, so a member out of place fails too. DOMAIN
    // follows ENCRYPTED_PASSWORD directly because PIN and TOKEN are empty. The min keeps a short
    // request from being read past its end.
    const std::vector<std::string> head(names.begin(), names.begin() + std::min<size_t>(names.size(), 9));
    EXPECT_EQ(head, (std::vector<std::string>{"USER_ID", "USERNAME", "SECURE_PASSWORD", "ENCRYPTED_PASSWORD",
                                              "DOMAIN", "MANUFACTURER", "CLIENT_UUID", "CLIENT", "CLIENT_VERSION"}));
    // The call id is added after everything Login puts in.
    EXPECT_EQ(names.back(), "CALL_GUID");
    for (const char* absent : {"PIN", "TOKEN", "AUTHENTICATE_ONLY", "RADIUS_SESSION_ID", "RADIUS_PUSH", "CERT_LIST"})
        EXPECT_FALSE(Has(names, absent)) << absent;
    // The machine facts come in their fixed order after the client's own.
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    // These must be present before positions are compared: for a missing name the lookup gives
    // names.size(), which would pass as coming after everything else.
    ASSERT_TRUE(Has(names, "OS"));
    ASSERT_TRUE(Has(names, "TIMEZONE_WIN"));
    ASSERT_TRUE(Has(names, "DISPLAY_COUNT"));
    EXPECT_LT(at("CLIENT_VERSION"), at("OS"));
    EXPECT_LT(at("OS"), at("TIMEZONE_WIN"));
    EXPECT_LT(at("TIMEZONE_WIN"), at("DISPLAY_COUNT"));
    // Checked only when sent, so that the test also holds on a machine that does not supply this
    // fact.
    if (Has(names, "CLIENT_NAME")) {
        EXPECT_LT(at("CLIENT_NAME"), at("TIMEZONE_WIN"));
    }
    if (Has(names, "MAC_ADDRESS")) {
        EXPECT_LT(at("DISPLAY_COUNT"), at("MAC_ADDRESS"));
    }

    EXPECT_EQ(RequestMember(request, "MANUFACTURER")["value"].Str(), "Kestrova");
    EXPECT_EQ(RequestMember(request, "CLIENT")["value"].Str(), "KSC");
    EXPECT_EQ(RequestMember(request, "CLIENT_VERSION")["value"].Str(), "2024.1.3.0");
    EXPECT_EQ(RequestMember(request, "ENCRYPTED_PASSWORD")["value"].Str(), "0A1B");
    EXPECT_EQ(RequestMember(request, "TIMEZONE_WIN")["type"].Str(), "base64");
    // The size is that of the decoded bytes; as base64 text the same 172 bytes take 232
    // characters.
    EXPECT_EQ(Base64Decode(RequestMember(request, "TIMEZONE_WIN")["value"].Str()).size(), 172u);
    const Json& password = request["passwords"]["SECURE_PASSWORD"];
    EXPECT_TRUE(password["valid"].Bool()) << password["error"].Str();
    // The stub's decrypted text is UTF-8, so the one character U+00E4 comes back as the two bytes
    // C3 A4. This shows that a character outside ASCII survives encryption.
    EXPECT_EQ(password["text"].Str(), "P\xC3\xA4ss 1");
}

// Starts with no credentials at all to show which members are optional, then adds a PIN and a
// token to the same info.
TEST_F(LoginTest, EmptyPasswordPinAndTokenLogins) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1"}})");
    // An empty password still goes encrypted, and the protected form is sent even when empty.
    ASSERT_TRUE(communicator->Login(info));
    Json request = Sent();
    auto names = RequestMemberNames(request);
    // Empty names are left out entirely, while the empty password below is still a valid encrypted
    // member.
    EXPECT_FALSE(Has(names, "USERNAME"));
    EXPECT_FALSE(Has(names, "USER_ID"));
    EXPECT_TRUE(request["passwords"]["SECURE_PASSWORD"]["valid"].Bool());
    EXPECT_EQ(request["passwords"]["SECURE_PASSWORD"]["text"].Str(), "");
    EXPECT_EQ(RequestMember(request, "ENCRYPTED_PASSWORD")["value"].Str(), "");
    EXPECT_EQ(info.m_invitationCount, 0);  // no ALLOW_INVITATIONS

    // A PIN and a one-time token go as plain text, after the password.
    info.m_pin = u"1234";
    info.m_token = u"998877";
    // The same reply answers again. User name and domain are still empty, so the four names
    // checked below are the first ones in the request.
    ASSERT_TRUE(communicator->Login(info));
    request = Sent();
    names = RequestMemberNames(request);
    const std::vector<std::string> head(names.begin(), names.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"SECURE_PASSWORD", "ENCRYPTED_PASSWORD", "PIN", "TOKEN"}));
    EXPECT_EQ(RequestMember(request, "PIN")["type"].Str(), "string");
    EXPECT_EQ(RequestMember(request, "TOKEN")["type"].Str(), "string");
    EXPECT_EQ(RequestMember(request, "TOKEN")["value"].Str(), "998877");
}

// The certificates are added ahead of the credentials, so CERT_LIST must be the first member.
TEST_F(LoginTest, SmartCardLoginSendsTheCertificatesFirst) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1"}})");
    CKSList<_KSCertificate> certificates;
    _KSCertificate certificate;
    certificate.m_id = 7;
    certificate.m_subject.AddTail(CKSNamedValue(CKSString(u"CN"), CKSString(u"Anna")));
    certificates.AddTail(certificate);
    // Only a pointer is stored, so the list must live until Login returns.
    info.m_certificates = &certificates;
    ASSERT_TRUE(communicator->Login(info));
    const Json request = Sent();
    const auto names = RequestMemberNames(request);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "CERT_LIST");
    // The password follows at once since no user name or id is set, and it is sent although it is
    // empty.
    EXPECT_EQ(names[1], "SECURE_PASSWORD");
}

// User name and password are filled on purpose: the second step must leave them out even when they
// are there.
TEST_F(LoginTest, RadiusSecondStepSendsTheAnswerEncryptedOrThePush) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1"}})");
    info.m_userName = u"anna";
    info.m_password = u"secret";
    info.m_radiusSessionId = u"RS-1";
    info.m_token = u"424242";
    // The non-empty session id selects the second step, in which the token travels encrypted; in a
    // first login the same member is a plain string.
    ASSERT_TRUE(communicator->Login(info));
    Json request = Sent();
    auto names = RequestMemberNames(request);
    EXPECT_EQ(names[0], "TOKEN");
    EXPECT_EQ(names[1], "RADIUS_SESSION_ID");
    for (const char* absent : {"USERNAME", "SECURE_PASSWORD", "ENCRYPTED_PASSWORD", "RADIUS_PUSH"})
        EXPECT_FALSE(Has(names, absent)) << absent;
    EXPECT_TRUE(request["passwords"]["TOKEN"]["valid"].Bool());
    EXPECT_EQ(request["passwords"]["TOKEN"]["text"].Str(), "424242");
    // The id is sent as base64, so it is decoded before the comparison.
    EXPECT_EQ(Base64Decode(RequestMember(request, "RADIUS_SESSION_ID")["value"].Str()), "RS-1");
    EXPECT_TRUE(info.m_radiusSessionId.IsEmpty());  // a reply without a new challenge ends it

    // The id has to be set again because the previous login cleared it. The token still holds
    // 424242, so the missing TOKEN below shows that the push takes its place.
    info.m_radiusSessionId = u"RS-2";
    info.m_radiusPush = true;
    ASSERT_TRUE(communicator->Login(info));
    request = Sent();
    names = RequestMemberNames(request);
    EXPECT_EQ(names[0], "RADIUS_PUSH");
    EXPECT_EQ(RequestMember(request, "RADIUS_PUSH")["type"].Str(), "boolean");
    EXPECT_FALSE(Has(names, "TOKEN"));
}

// The reply carries a SESSION_ID next to the challenge. It must not be read, since the login is
// not complete until the second step succeeds.
TEST_F(LoginTest, RadiusChallengeKeepsTheSessionAndStripsEscapedTags) {
    Reply(R"({"result": {"ERROR": 0, "REQUIRE_RADIUS_CHECK": true, "RADIUS_SESSION_ID": {"$base64_text": "RAD-9"},
        "RADIUS_ALLOW_PUSH": true, "RADIUS_PROMPT": "Enter the &lt;b&gt;code&lt;/b&gt; now",
        "RADIUS_TITLE": "a &lt;b no end", "RADIUS_LABEL_LOGIN": "Login", "SESSION_ID": "not-yet"}})");
    info.m_sessionId = u"kept";
    // A challenge counts as a successful call, so callers must look at the RADIUS session id to
    // see that another step is due.
    ASSERT_TRUE(communicator->Login(info));
    EXPECT_EQ(U(info.m_sessionId), u"kept");
    EXPECT_EQ(U(info.m_radiusSessionId), u"RAD-9");
    EXPECT_TRUE(info.m_radiusAllowPush);
    // Both escaped tags, &lt;b&gt; and &lt;/b&gt;, are removed whole and the word between them
    // stays.
    EXPECT_EQ(U(info.m_radiusPrompt), u"Enter the code now");
    // Without a closing &gt; this is no complete tag: only the &lt; goes and the text after it is
    // kept.
    EXPECT_EQ(U(info.m_radiusTitle), u"a b no end");
    EXPECT_EQ(U(info.m_radiusLoginLabel), u"Login");
    // The reply has no push label, so the field stays empty.
    EXPECT_TRUE(info.m_radiusPushLabel.IsEmpty());
}

// Checks a password while a session is running: the broker's answer decides the result, but the
// session id in info must not change, even if the reply has one.
TEST_F(LoginTest, AuthenticateOnlyAcceptedIsTrueAndLeavesTheSession) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "other"}})");
    info.m_authenticateOnly = true;
    info.m_sessionId = u"S-live";
    ASSERT_TRUE(communicator->Login(info));
    EXPECT_EQ(info.m_errorCode, 0);
    EXPECT_EQ(U(info.m_sessionId), u"S-live");
    const Json request = Sent();
    EXPECT_EQ(RequestMember(request, "AUTHENTICATE_ONLY")["type"].Str(), "boolean");

    // A refused authentication is false with the broker's code.
    Reply(R"({"result": {"ERROR": 12, "ERROR_TEXT": "bad password"}})");
    // The flag is still set in info, so this refusal is for an authenticate-only login too.
    EXPECT_FALSE(communicator->Login(info));
    EXPECT_EQ(info.m_errorCode, 12);
    EXPECT_EQ(U(info.m_errorText), u"bad password");
}

TEST_F(LoginTest, TransportFailuresNeverPassForAnAcceptedLogin) {
    // A dropped connection, an HTTP error, a fault and a body that is not XML. The fault has code
    // 0, which would read as success if it were passed on as it is.
    const char* replies[] = {R"({"close": true})", R"({"status": 503})", R"({"fault": {"code": 0, "string": "x"}})",
                             R"({"raw": "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<nonsense"})"};
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        Reply(reply);
        // Both modes are tried because an authenticate-only login reads no session, which leaves
        // the result and the code as the only signs of failure.
        for (bool authenticateOnly : {false, true}) {
            info.m_authenticateOnly = authenticateOnly;
            EXPECT_FALSE(communicator->Login(info));
            EXPECT_NE(info.m_errorCode, 0);
        }
    }
}

// Goes through three cases with one info: a refusal that asks for a choice, a success that carries
// a list, and a list of the wrong type.
TEST_F(LoginTest, AcceptedCertificates) {
    Reply(R"({"result": {"ERROR": 135, "ERROR_TEXT": "choose", "ACCEPTED_CERT_LIST": [
        {"CERT_ID": 3, "DISPLAY_NAME": "Anna sign", "USERNAME": "anna"},
        {"CERT_ID": 4, "USERNAME": "no display name"},
        {"CERT_ID": 5, "DISPLAY_NAME": "Anna auth"}]}})");
    // The call fails and still fills the list, because Login reads it for code 135 as well as for
    // 0.
    EXPECT_FALSE(communicator->Login(info));
    EXPECT_EQ(info.m_errorCode, 135);
    // Three entries are sent, but the one with id 4 has no display name and is skipped, leaving 3
    // and 5.
    ASSERT_EQ(info.m_acceptedCertificates.GetCount(), 2);
    EXPECT_EQ(info.m_acceptedCertificates.GetHead().m_id, 3);
    EXPECT_EQ(U(info.m_acceptedCertificates.GetHead().m_userName), u"anna");
    EXPECT_EQ(info.m_acceptedCertificates.GetTail().m_id, 5);

    // A success that carries the list fills it too; a malformed list fails the login.
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1", "ACCEPTED_CERT_LIST": [{"CERT_ID": 8, "DISPLAY_NAME": "X"}]}})");
    EXPECT_TRUE(communicator->Login(info));
    // One entry, not three: the list is replaced and not added to the two from the reply before.
    ASSERT_EQ(info.m_acceptedCertificates.GetCount(), 1);
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1", "ACCEPTED_CERT_LIST": "none"}})");
    // The broker reported no error and sent a session, yet the unreadable list turns the login
    // into a failure with a code other than 0.
    EXPECT_FALSE(communicator->Login(info));
    EXPECT_NE(info.m_errorCode, 0);
}

}  // namespace

namespace {

// This machine's firmware and adapter facts, laid out below the test's root.
class LoginMachineFactsTest : public LoginTest {
protected:
    // Points the machine facts at a directory of the test's own, so that the results do not depend
    // on the computer the test runs on.
    void SetUp() override {
        LoginTest::SetUp();
        facts = RootPath() + "/facts";
        win::test::SetWmiFactRoot(facts);
        // The serial number and chassis type are kept for the process; each test lays out its own.
        kes::test::ResetWmiCaches();
    }
    // The caches are emptied here as well, so that a serial number read from this tree does not
    // reach a later test in the same process.
    void TearDown() override {
        win::test::SetWmiFactRoot("");
        kes::test::ResetWmiCaches();
        LoginTest::TearDown();
    }
    // Takes the absolute path as the system would have it and places it below the facts directory.
    // The strings are joined with + because the path operator / would drop the left side when the
    // right one is absolute.
    void Fact(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(facts + path).parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // Login reads it.
        std::ofstream(facts + path) << text;
    }
    std::string facts;
};

}  // namespace

// Lays out a serial number, a chassis type and one network adapter in the form Linux has them
// under /sys, then follows them into the request.
TEST_F(LoginMachineFactsTest, SerialMacAndChassisComeFromWmi) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1"}})");
    Fact("/sys/class/dmi/id/product_serial", "ABC123\n");
    Fact("/sys/class/dmi/id/chassis_type", "3\n");
    Fact("/sys/class/net/eth0/type", "1\n");
    Fact("/sys/class/net/eth0/ifindex", "2\n");
    Fact("/sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
    Fact("/sys/class/net/eth0/flags", "0x1003\n");
    Fact("/sys/class/net/eth0/operstate", "up\n");
    Fact("/sys/class/net/eth0/carrier", "1\n");
    // In sysfs this entry exists for adapters backed by a device, which purely virtual ones lack.
    std::filesystem::create_directories(facts + "/sys/class/net/eth0/device");
    ASSERT_TRUE(communicator->Login(info));
    const Json request = Sent();
    const auto names = RequestMemberNames(request);
    // The line break at the end of the file is not part of the serial number.
    EXPECT_EQ(RequestMember(request, "SERIAL_NUMBER")["value"].Str(), "ABC123");
    // The address is written in lower case in the file and sent in upper case.
    EXPECT_EQ(RequestMember(request, "MAC_ADDRESS")["value"].Str(), "00:1A:2B:3C:4D:5E");
    const Json& attributes = RequestMember(request, "CLIENT_ATTRIBUTES");
    EXPECT_EQ(attributes["type"].Str(), "struct");
    // Serial, MAC and attributes close the facts, just before the call id.
    ASSERT_GE(names.size(), 4u);
    // The size check above keeps end() - 4 inside the list.
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"SERIAL_NUMBER", "MAC_ADDRESS", "CLIENT_ATTRIBUTES", "CALL_GUID"}));
}

// The serial file exists but holds only a line break, and there is no chassis file. Both must lead
// to a missing member, not to an empty one.
TEST_F(LoginMachineFactsTest, NoSerialAndNoChassisLeaveTheirMembersOut) {
    Reply(R"({"result": {"ERROR": 0, "SESSION_ID": "S1"}})");
    Fact("/sys/class/dmi/id/product_serial", "\n");
    ASSERT_TRUE(communicator->Login(info));
    const auto names = RequestMemberNames(Sent());
    EXPECT_FALSE(Has(names, "SERIAL_NUMBER"));
    EXPECT_FALSE(Has(names, "CLIENT_ATTRIBUTES"));
}

// Removes the secrets that encryption needs. No reply is set up because neither login may get as
// far as the broker.
TEST_F(LoginTest, PasswordThatCannotBeEncryptedSendsNothing) {
    std::filesystem::remove(KSGetMessageSecretsPath());
    win::test::RootChanged();
    info.m_userName = u"anna";
    info.m_password = u"pw";
    EXPECT_FALSE(communicator->Login(info));
    EXPECT_NE(info.m_errorCode, 0);
    // The text comes from the encryption step, which writes to the same error fields as a failed
    // call.
    EXPECT_FALSE(info.m_errorText.IsEmpty());
    // Nor does a RADIUS answer.
    info.m_radiusSessionId = u"RS";
    info.m_token = u"1";
    EXPECT_FALSE(communicator->Login(info));
    EXPECT_NE(info.m_errorCode, 0);
    // Covers both attempts, the password login and the RADIUS answer: each stopped before Invoke.
    EXPECT_TRUE(Stub().Requests().empty());
}
