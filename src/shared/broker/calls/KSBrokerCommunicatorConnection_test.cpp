/*
 * Runs the connection calls of CKSBrokerCommunicator against a stub broker and checks both
 * directions: the members each request carried and what the reply put into the caller's records. A
 * test sets a scenario of canned replies per method, makes the calls, then reads back the recorded
 * requests. Replies listed for one method are used up in order, and the recorded requests go on
 * counting when a new scenario is set. Many records and outputs start with marker values, which
 * shows whether a call wrote, cleared or kept them.
 */
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSResourceContext.h"
#include "platform/file/Path.h"
#include "shared/foundation/KSDataProtector.h"
#include "support/BrokerStub.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kes::test::BrokerStubTest;
using kes::test::Json;
using kes::test::RequestMember;

// Gives a comparison by content; the bare pointers would be compared by address.
std::u16string U(const CKSString& s) { return static_cast<const win::WCHAR*>(s); }

using kes::test::RequestMemberNames;

// Holds a communicator aimed at the stub, together with the error outputs that the tests pass to
// its calls.
class ConnectionCallTest : public BrokerStubTest {
protected:
    // The base has to be set up first, since the communicator is pointed at the stub right after
    // it is made.
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*communicator, Stub());
    }
    // The reverse order of SetUp: the communicator goes while the stub is still there.
    void TearDown() override {
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    // The configuration reply under the current name of the call.
    void Configuration(const std::string& membersJson) {
        // A failed ASSERT in this helper leaves only the helper; the test that called it goes on
        // and fails at its own checks.
        ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_resource_configuration": [{"result": )" +
                                       membersJson + "}]}}"));
    }
    // The outputs are reset to markers before each call, so a code or text left by an earlier case
    // cannot satisfy a check. No fail-over record is passed, which leaves FAILOVER out of play.
    bool GetConfiguration(KSCONNECTIONINFO& info) {
        code = -1;
        text = u"stale";
        return communicator->GetResourceConfiguration(u"S1", u"R17", &info, nullptr, &code, &text);
    }
    // A pointer rather than a plain member, so that TearDown can destroy it ahead of the base.
    std::unique_ptr<CKSBrokerCommunicator> communicator;
    std::int32_t code = -1;
    CKSString text;
};

// The number is what the connection code goes by. Two names share number 20, and for those Parse
// keeps the name in upper case so that GetName can tell them apart; for the other rows m_name ends
// empty.
TEST(KSViewerType, ParsesProtocolNamesInAnyCase) {
    const struct {
        const char16_t* name;
        std::int32_t number;
        const char16_t* kept;
        const char16_t* shown;
    } cases[] = {
        {u"rdp", 1, u"", u"RDP"},          {u"Tiger_Vnc", 7, u"", u"TIGER_VNC"}, {u"hprgs", 10, u"", u"HPRGS"},
        {u"PCOIP", 16, u"", u"PCOIP"},     {u"dcv", 18, u"", u"DCV"},            {u"Scyld", 20, u"SCYLD", u"SCYLD"},
        {u"rap_vdi", 20, u"RAP_VDI", u"RAP_VDI"}, {u"FOO", 0, u"", u"UNKNOWN"}, {u"", 0, u"", u"UNKNOWN"},
    };
    for (const auto& c : cases) {
        KSViewerType type;
        // The old name shows that Parse clears or replaces m_name, also for an unknown type.
        type.m_name = u"old";
        type.Parse(CKSString(c.name));
        // Only the failure message needs this narrow copy of the name, made unit by unit, which is
        // enough for the ASCII names in the table.
        EXPECT_EQ(type.m_type, c.number) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        EXPECT_EQ(U(type.m_name), c.kept);
        EXPECT_EQ(U(type.GetName()), c.shown);
    }
    // 0 and 2 lie on both sides of the one known number.
    EXPECT_EQ(U(KSVpnTypeName(1)), u"CISCO");
    EXPECT_EQ(U(KSVpnTypeName(0)), u"UNKNOWN");
    EXPECT_EQ(U(KSVpnTypeName(2)), u"UNKNOWN");
}

// Covers the retry under the former method name and the rule that only the unknown-method fault
// causes it.
TEST_F(ConnectionCallTest, UnknownMethodFallsBackWithTheSameCallGuid) {
    // An older broker: the current name is unknown to it.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {
        "Quillane.get_resource_configuration": [{"fault": {"code": -506, "string": "Method not defined"}}],
        "Quillane.connection_configuration": [{"result": {"ERROR": 0, "TYPE": "PCOIP"}}]}})"));
    KSCONNECTIONINFO info;
    ASSERT_TRUE(communicator->GetResourceConfiguration(u"S1", u"R17", &info, nullptr, &code, &text))
        << code << " " << text.ToStdString();
    EXPECT_EQ(info.m_viewerType.m_type, 16);
    // One call by the test makes two requests: the one that got the fault and the retry.
    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.get_resource_configuration");
    EXPECT_EQ(requests[1]["method"].Str(), "Quillane.connection_configuration");
    // The stub reports members in the order they were set. CALL_GUID comes last, after the ids,
    // and there is no DESKTOP_ID in a configuration request.
    EXPECT_EQ(RequestMemberNames(requests[0]), (std::vector<std::string>{"SESSION_ID", "RESOURCE_ID", "CONNECTION_ID", "CALL_GUID"}));
    EXPECT_EQ(RequestMemberNames(requests[1]), RequestMemberNames(requests[0]));
    // Equal ids show that the second attempt reuses the request instead of building a new one.
    EXPECT_EQ(RequestMember(requests[0], "CALL_GUID")["value"].Str(), RequestMember(requests[1], "CALL_GUID")["value"].Str());
    EXPECT_EQ(RequestMember(requests[0], "RESOURCE_ID")["value"].Str(), "R17");
    // "R17" does not start with a digit, so its number is 0, while RESOURCE_ID carries the text
    // unchanged.
    EXPECT_EQ(RequestMember(requests[0], "CONNECTION_ID")["value"].Str(), "0");

    // Another fault is not retried.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_resource_configuration": [
        {"fault": {"code": -501, "string": "bad"}}]}})"));
    EXPECT_FALSE(communicator->GetResourceConfiguration(u"S1", u"R17", &info, nullptr, &code, &text));
    EXPECT_EQ(code, -501);
    // Two requests from the first part and one from this call; a retry would make it four.
    EXPECT_EQ(Stub().Requests().size(), 3u);
}

// Each row gives the members of a reply, the expected result, and the viewer number and error text
// that remain. A rejected RDP reply still shows viewer 1, because the type is stored before the
// file is checked. The row without a type has a file, so it can fail for the type only.
TEST_F(ConnectionCallTest, ConfigurationChecksOfTypeAndFile) {
    const struct {
        const char* what;
        std::string members;
        bool ok;
        std::int32_t viewer;
        std::u16string error;
    } cases[] = {
        {"PCOIP needs no file", R"({"ERROR": 0, "TYPE": "PCOIP"})", true, 16, u""},
        {"RDP needs a file", R"({"ERROR": 0, "TYPE": "RDP"})", false, 1,
         u"Connection Broker did not return a configuration file"},
        {"an empty file is none", R"({"ERROR": 0, "TYPE": "RDP", "CONFIG_FILE": {"$base64": ""}})", false, 1,
         u"Connection Broker did not return a configuration file"},
        {"RDP with a file", R"({"ERROR": 0, "TYPE": "rdp", "CONFIG_FILE": {"$base64_text": "full address:s:h"}})",
         true, 1, u""},
        {"no type", R"({"ERROR": 0, "CONFIG_FILE": {"$base64_text": "x"}})", false, 0,
         u"Connection Broker did not return connection type"},
        {"unknown type", R"({"ERROR": 0, "TYPE": "FOO"})", false, 0,
         u"Connection Broker returned unknown connection type(FOO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configuration(c.members);
        KSCONNECTIONINFO info;
        // 99 is not a number the rows expect, so the check further down proves that the call wrote
        // the field, with 0 in the two cases that lack a known type.
        info.m_viewerType.m_type = 99;
        EXPECT_EQ(GetConfiguration(info), c.ok);
        EXPECT_EQ(info.m_viewerType.m_type, c.viewer);
        // On success the table's error text is not compared; it is empty in those rows.
        if (!c.ok) {
            EXPECT_EQ(code, 111);
            EXPECT_EQ(U(text), c.error);
        }
    }
}

// One reply with nearly all members, to check that replacement, cutting, trimming and defaults
// work together in a single record.
TEST_F(ConnectionCallTest, ConfigurationFillsTheRecordWithPlaceholdersAndVpn) {
    Configuration(R"({"ERROR": 0, "TYPE": "HPRGS",
        "CMD_PARAM": "%SystemRoot%\\x {LOCAL_USER}@{LOCAL_DOMAIN} {STRONG_PASSWORD}",
        "CONFIG_FILE": {"$base64": "e1VTQl9TRVNTSU9OfSB7TE9DQUxfVVNFUn0Ac2tpcHBlZA=="},
        "CERT": "CERTTEXT", "USERNAME": "u1", "PASSWORD": "pw1", "DOMAIN": "D1", "HOST_ADDRESS": "h.example",
        "HOST_IP": "10.0.0.9", "HOST_USB_PORT": 4172,
        "VPN": {"TYPE": "CISCO", "USERNAME": "  vu ", "PASSWORD": "\tvp\n", "PROFILE": " prof "}})");
    KSCONNECTIONINFO info;
    ASSERT_TRUE(GetConfiguration(info)) << code << " " << text.ToStdString();
    EXPECT_EQ(info.m_viewerType.m_type, 10);
    // The marker in the file sets the flag for viewer 10, and the file check below shows that it
    // also stays in the text.
    EXPECT_TRUE(info.m_usbSession);
    // Taken from the communicator, so the expected texts hold for whatever account runs the test.
    const std::u16string user = U(communicator->GetAccountName());
    const std::u16string domain = U(communicator->GetAccountDomain());
    // The file is cut at its first zero byte.
    EXPECT_EQ(U(info.m_configFile), u"{USB_SESSION} " + user);
    const std::u16string params = U(info.m_commandParams);
    // Expects %SystemRoot% to be C:\Windows on the machine that runs this.
    const std::u16string prefix = u"C:\\Windows\\x " + user + u"@" + domain + u" ";
    // The prefix has to match before substr may cut at its length; an ASSERT stops the test
    // otherwise.
    ASSERT_EQ(params.substr(0, prefix.size()), prefix);
    // What follows the prefix is the protected password. It is checked by turning it back into
    // "pw1", not against a fixed text.
    const std::u16string strong = params.substr(prefix.size());
    EXPECT_FALSE(strong.empty());
    EXPECT_EQ(strong.find(u"{STRONG_PASSWORD}"), std::u16string::npos);
    CKSString back;
    EXPECT_TRUE(CKSDataProtector::UnprotectString(CKSString(strong).ToStdString().c_str(), back, 1));
    EXPECT_EQ(U(back), u"pw1");
    EXPECT_EQ(U(info.m_certificate), u"CERTTEXT");
    EXPECT_EQ(U(info.m_userName), u"u1");
    EXPECT_EQ(U(info.m_password), u"pw1");
    EXPECT_EQ(U(info.m_domain), u"D1");
    EXPECT_EQ(U(info.m_hostAddress), u"h.example");
    EXPECT_EQ(U(info.m_hostIp), u"10.0.0.9");
    // The reply has no HOST_AGENT_PORT, so this is the default.
    EXPECT_EQ(info.m_hostAgentPort, 8080);
    EXPECT_EQ(info.m_hostUsbPort, 4172);
    EXPECT_EQ(info.m_vpn.m_type, 1);
    // The three VPN texts arrive with blanks, a tab or a line feed around them and are stored
    // trimmed.
    EXPECT_EQ(U(info.m_vpn.m_userName), u"vu");
    EXPECT_EQ(U(info.m_vpn.m_password), u"vp");
    EXPECT_EQ(U(info.m_vpn.m_profile), u"prof");
}

// Starts from a used record to show which fields a reply without PASSWORD, HOST_USB_PORT and a
// matching VPN type clears and which it keeps.
TEST_F(ConnectionCallTest, WithoutPasswordTheStrongPlaceholderStaysAndVpnNeedsExactType) {
    Configuration(R"({"ERROR": 0, "TYPE": "VNC", "CMD_PARAM": "-p {STRONG_PASSWORD}",
        "CONFIG_FILE": {"$base64_text": "pw={STRONG_PASSWORD}"}, "HOST_AGENT_PORT": 9000,
        "VPN": {"TYPE": "cisco", "USERNAME": "vu", "PASSWORD": "vp"}})");
    KSCONNECTIONINFO info;
    // These values must be gone or kept afterwards as the rules say: both passwords and the VPN
    // user name are cleared, the USB port stays 77.
    info.m_password = u"old";
    info.m_hostUsbPort = 77;
    info.m_vpn.m_type = 1;
    info.m_vpn.m_userName = u"olduser";
    info.m_vpn.m_password = u"oldpw";
    ASSERT_TRUE(GetConfiguration(info)) << code << " " << text.ToStdString();
    // With no password in the reply the placeholder is left in both texts, neither filled nor
    // removed.
    EXPECT_EQ(U(info.m_commandParams), u"-p {STRONG_PASSWORD}");
    EXPECT_EQ(U(info.m_configFile), u"pw={STRONG_PASSWORD}");
    EXPECT_TRUE(info.m_password.IsEmpty());
    // A port in the reply takes the place of the default 8080.
    EXPECT_EQ(info.m_hostAgentPort, 9000);
    EXPECT_EQ(info.m_hostUsbPort, 77);  // unchanged without HOST_USB_PORT
    // "cisco" in lower case is not accepted, so the type is reset to 0 and the user name and
    // password in the reply are not taken over.
    EXPECT_EQ(info.m_vpn.m_type, 0);
    EXPECT_TRUE(info.m_vpn.m_userName.IsEmpty());
    EXPECT_TRUE(info.m_vpn.m_password.IsEmpty());
}

// The parameter text has 20 units, so the first buffer holds 26020. The expansion needs 40005 with
// its terminator, which forces a second round with a larger buffer.
TEST_F(ConnectionCallTest, ExpansionLongerThanTheOldBufferIsNotCut) {
    const std::string value(40000, 'v');
    // The variable has to exist before the call, because the expansion reads the environment of
    // this process.
    kes::test::ScopedEnv env("KES_LONG_VALUE", value.c_str());
    Configuration(R"({"ERROR": 0, "TYPE": "PCOIP", "CMD_PARAM": "a %KES_LONG_VALUE% b"})");
    KSCONNECTIONINFO info;
    ASSERT_TRUE(GetConfiguration(info));
    // Two units before the variable, 40000 for its value and two after it. The last two are
    // checked as well, since a cut would lose them first.
    EXPECT_EQ(info.m_commandParams.GetLength(), 40004);
    EXPECT_EQ(U(info.m_commandParams.Right(2)), u" b");
}

// The null record is turned down before a request is sent, so the stub has seen nothing.
TEST_F(ConnectionCallTest, NullRecordMakesNoCall) {
    EXPECT_FALSE(communicator->GetResourceConfiguration(u"S1", u"R17", nullptr, nullptr, &code, &text));
    EXPECT_TRUE(Stub().Requests().empty());
}

// Six replies to the same method cover the ways STATUS can arrive, plus an error from the broker.
TEST_F(ConnectionCallTest, StartAndRestartReadTheStatus) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.connection_start": [
        {"result": {"ERROR": 0}}, {"result": {"ERROR": 0, "STATUS": "DONE"}},
        {"result": {"ERROR": 0, "STATUS": "PROCESSING"}}, {"result": {"ERROR": 0, "STATUS": "done"}},
        {"result": {"ERROR": 0, "STATUS": 5}}, {"result": {"ERROR": 7, "ERROR_TEXT": "no such desktop"}}]}})"));
    // In reply order: a missing STATUS gives 2 (processing), "DONE" gives 3, "PROCESSING" gives 2,
    // "done" in lower case gives 0 (error), and the number 5 gives 1, as it is not text.
    const std::int32_t expected[] = {2, 3, 2, 0, 1};
    for (std::int32_t want : expected) {
        // -1 is none of the status values, so a call that wrote nothing would be noticed.
        std::int32_t status = -1;
        ASSERT_TRUE(communicator->CallConnectionMethodEx("Quillane.connection_start", u"S1", u"42", true, &status,
                                                         &code, &text))
            << text.ToStdString();
        EXPECT_EQ(status, want);
    }
    std::int32_t status = -1;
    // The sixth reply carries ERROR 7. The call passes false for manage, which the last request
    // check uses.
    EXPECT_FALSE(communicator->CallConnectionMethodEx("Quillane.connection_start", u"S1", u"42", false, &status,
                                                      &code, &text));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(U(text), u"no such desktop");
    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 6u);
    // DESKTOP_ID is part of start requests, and MANAGE is present because the loop passed true.
    EXPECT_EQ(RequestMemberNames(requests[0]), (std::vector<std::string>{"SESSION_ID", "DESKTOP_ID", "RESOURCE_ID",
                                                                   "CONNECTION_ID", "MANAGE", "CALL_GUID"}));
    EXPECT_EQ(RequestMember(requests[0], "CONNECTION_ID")["value"].Str(), "42");
    EXPECT_EQ(RequestMember(requests[0], "DESKTOP_ID")["value"].Str(), "42");
    // With manage false the member is missing altogether, not sent as false.
    EXPECT_EQ(RequestMemberNames(requests[5]),
              (std::vector<std::string>{"SESSION_ID", "DESKTOP_ID", "RESOURCE_ID", "CONNECTION_ID", "CALL_GUID"}));

    // Restart and release: resource ids to numbers, none for an empty id.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.connection_restart": [{"result": {"ERROR": 0, "STATUS": "DONE"}}],
        "Quillane.release": [{"result": {"ERROR": 0}}]}})"));
    // Leading blanks, a sign and trailing letters: the number becomes -12, while RESOURCE_ID keeps
    // the text exactly as given.
    ASSERT_TRUE(communicator->CallConnectionMethod("Quillane.connection_restart", u"S1", u"  -12abc", &status, &code,
                                                   &text));
    EXPECT_EQ(status, 3);
    // An empty resource id leaves out all three resource members, so only the session id and the
    // call's own id remain.
    ASSERT_TRUE(communicator->CallResourceMethod("Quillane.release", u"S1", u"", &code, &text));
    const auto more = Stub().Requests();
    // Six requests from the first part and two from this one; the new ones are therefore at index
    // 6 and 7.
    ASSERT_EQ(more.size(), 8u);
    EXPECT_EQ(RequestMember(more[6], "CONNECTION_ID")["value"].Str(), "-12");
    EXPECT_EQ(RequestMember(more[6], "RESOURCE_ID")["value"].Str(), "  -12abc");
    EXPECT_EQ(more[7]["method"].Str(), "Quillane.release");
    EXPECT_EQ(RequestMemberNames(more[7]), (std::vector<std::string>{"SESSION_ID", "CALL_GUID"}));
}

// Two polls followed by four reports, so that both directions of the status mapping are covered.
TEST_F(ConnectionCallTest, StatusPollingAndTheFailureReport) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.Session.Status": [
        {"result": {"ERROR": 0, "STATUS": "PROCESSING", "STATUS_TEXT": "Starting desktop"}},
        {"result": {"ERROR": 0, "STATUS": "DONE"}}],
        "Quillane.set_connection_status": [{"result": {"ERROR": 0}}]}})"));
    std::int32_t status = -1;
    // A marker that the first poll has to replace and that must not come back with the second.
    CKSString statusText(u"none");
    ASSERT_TRUE(communicator->GetConnectionStatus(u"S1", u"R17", &status, &statusText, &code, &text));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(U(statusText), u"Starting desktop");
    ASSERT_TRUE(communicator->GetConnectionStatus(u"S1", u"R17", &status, &statusText, &code, &text));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(U(statusText), u"Starting desktop");  // kept without STATUS_TEXT

    // Status 1 is reported as DONE like 3. The texts cover a filled one, an empty one and null.
    const struct {
        std::int32_t code;
        const win::WCHAR* text;
        const char* sent;
    } reports[] = {{0, u"viewer failed", "ERROR"}, {1, nullptr, "DONE"}, {2, u"", "PROCESSING"}, {3, nullptr, "DONE"}};
    for (const auto& r : reports)
        EXPECT_TRUE(communicator->SetConnectionStatus(u"S1", u"R17", r.code, r.text, &code, &text));
    const auto requests = Stub().Requests();
    // Two polls and four reports. The reports start at index 2, which is the offset used in the
    // loop below.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.Session.Status");
    EXPECT_EQ(RequestMemberNames(requests[0]), (std::vector<std::string>{"SESSION_ID", "RESOURCE_ID", "CONNECTION_ID", "CALL_GUID"}));
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& r = requests[2 + i];
        EXPECT_EQ(r["method"].Str(), "Quillane.set_connection_status");
        EXPECT_EQ(RequestMember(r, "STATUS")["value"].Str(), reports[i].sent) << i;
        // The test is for null, not for empty: the third report sends STATUS_TEXT although its
        // text is empty.
        if (reports[i].text) {
            EXPECT_EQ(RequestMemberNames(r), (std::vector<std::string>{"SESSION_ID", "RESOURCE_ID", "CONNECTION_ID", "STATUS",
                                                                 "STATUS_TEXT", "CALL_GUID"}));
        } else {
            EXPECT_TRUE(RequestMember(r, "STATUS_TEXT").IsNull()) << i;
        }
    }
    EXPECT_EQ(RequestMember(requests[2], "STATUS_TEXT")["value"].Str(), "viewer failed");
}

// Three replies to one method: with a message, without one, and with an error beside a message.
TEST_F(ConnectionCallTest, WebPageNeedsAMessageInTheReply) {
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.invite_users": [
        {"result": {"ERROR": 0, "MESSAGE_TEXT": "https://broker/invite?id=9"}}, {"result": {"ERROR": 0}},
        {"result": {"ERROR": 4, "ERROR_TEXT": "not allowed", "MESSAGE_TEXT": "x"}}]}})"));
    CKSMessage message;
    ASSERT_TRUE(communicator->GetURL("Quillane.invite_users", u"S1", u"R17", &message, &code, &text));
    EXPECT_EQ(message.m_kind, CKSMessage::KIND_TEXT);
    EXPECT_EQ(U(message.m_text), u"https://broker/invite?id=9");
    // A second record, so that the message filled by the first call plays no part in the two
    // failing ones.
    CKSMessage none;
    EXPECT_FALSE(communicator->GetURL("Quillane.invite_users", u"S1", u"R17", &none, &code, &text));
    EXPECT_EQ(code, 0);  // the broker reported no error
    // The third reply does contain a MESSAGE_TEXT, but its ERROR makes the call fail before the
    // message is read.
    EXPECT_FALSE(communicator->GetURL("Quillane.invite_users", u"S1", u"R17", &none, &code, &text));
    EXPECT_EQ(code, 4);
    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.invite_users");
    EXPECT_EQ(RequestMemberNames(requests[0]),
              (std::vector<std::string>{"SESSION_ID", "RESOURCE_ID", "CONNECTION_ID", "WEB_COMPONENT", "CALL_GUID"}));
    // WEB_COMPONENT has to go out as a number. The value alone would look the same for the text
    // "1", so the type is checked too.
    const Json& web = RequestMember(requests[0], "WEB_COMPONENT");
    EXPECT_EQ(web["value"].Str(), "1");
    EXPECT_NE(web["type"].Str(), "string");
}

// Covers the three ways a fail-over is handled: taken, passed over as unusable, and not looked at.
TEST_F(ConnectionCallTest, FailoverReplyFillsOnlyTheFailoverResource) {
    Configuration(R"({"ERROR": 0, "TYPE": "RDP", "CMD_PARAM": "/v:x", "CONFIG_FILE": {"$base64_text": "cfg"},
        "FAILOVER": {"CONNECTION": {"RESOURCE_ID": "R99", "NAME": "spare"}, "CLIENT_PROMPT": true,
                     "MESSAGE": {"MESSAGE_TEXT": "Moved to a spare desktop"}}})");
    KSCONNECTIONINFO info;
    CKSResourceContext failover;
    // The call returns true although only the fail-over record is filled; the checks on info below
    // show that it kept its initial values.
    ASSERT_TRUE(communicator->GetResourceConfiguration(u"S1", u"R17", &info, &failover, &code, &text));
    EXPECT_EQ(U(failover.m_resourceInfo.m_resourceId), u"R99");
    EXPECT_EQ(U(failover.m_sessionId), u"S1");
    EXPECT_TRUE(failover.m_clientPrompt);
    EXPECT_EQ(U(failover.m_message.m_text), u"Moved to a spare desktop");
    EXPECT_EQ(info.m_viewerType.m_type, 0);  // the rest of the reply is not read
    EXPECT_TRUE(info.m_commandParams.IsEmpty());
    EXPECT_TRUE(info.m_configFile.IsEmpty());

    // A fail-over that names no resource: the normal configuration. Without a fail-over
    // record the fail-over part is not looked at.
    const char* replies[] = {
        R"({"ERROR": 0, "TYPE": "RDP", "CMD_PARAM": "/v:x", "CONFIG_FILE": {"$base64_text": "cfg"},
            "FAILOVER": {"CONNECTION": {"NAME": "spare"}, "CLIENT_PROMPT": "yes"}})",
        R"({"ERROR": 0, "TYPE": "RDP", "CMD_PARAM": "/v:x", "CONFIG_FILE": {"$base64_text": "cfg"},
            "FAILOVER": "R99"})",
    };
    // In the first reply CONNECTION has no RESOURCE_ID; in the second FAILOVER is text instead of
    // a struct. Both have to end in the normal configuration with viewer 1.
    for (const char* reply : replies) {
        Configuration(reply);
        KSCONNECTIONINFO normal;
        CKSResourceContext unused;
        ASSERT_TRUE(communicator->GetResourceConfiguration(u"S1", u"R17", &normal, &unused, &code, &text));
        EXPECT_TRUE(unused.m_resourceInfo.m_resourceId.IsEmpty());
        // The session id is set only for an accepted fail-over, so it stays empty here.
        EXPECT_TRUE(unused.m_sessionId.IsEmpty());
        EXPECT_EQ(normal.m_viewerType.m_type, 1);
        EXPECT_EQ(U(normal.m_commandParams), u"/v:x");
    }
    // This fail-over is complete and would be taken, but with a null fail-over record the call
    // reads the normal configuration.
    Configuration(R"({"ERROR": 0, "TYPE": "PCOIP", "FAILOVER": {"CONNECTION": {"RESOURCE_ID": "R99"}}})");
    KSCONNECTIONINFO plain;
    ASSERT_TRUE(communicator->GetResourceConfiguration(u"S1", u"R17", &plain, nullptr, &code, &text));
    EXPECT_EQ(plain.m_viewerType.m_type, 16);
}

}  // namespace
