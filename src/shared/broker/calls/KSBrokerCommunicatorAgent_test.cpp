/*
 * Drives the communicator's registration, unregistration, session and event calls against a stub
 * broker and compares what arrives there with expected member lists and values. A test scripts the
 * stub's replies where it needs them, makes the call, then reads the recorded requests back
 * through Names for the order and Render for the values. Registration data, the key store, the
 * network adapters and the log live outside the communicator, so the fixture resets them around
 * each test; a leftover identity or key would change the next result. The last test needs no
 * broker and checks the table of event names.
 */
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSInstalledSenders.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/calls/KSRegistrationData.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/logging/Log.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using kes::test::BrokerStubTest;
using kes::test::Json;
using kes::test::RequestMember;

// A received value as compact text: strings quoted, numbers bare, {A=..,B=..}, [..].
std::string Render(const Json& typed) {
    // Works recursively on the stub's typed form, where a struct member's name sits in the same
    // object as its type and value. That is why a member can be passed straight back in. A struct
    // with the number 5 and a string comes out as {SESSION_ID=5,EVENT_TYPE="SC_REMOVED"}.
    const std::string type = typed["type"].Str();
    if (type == "struct") {
        std::string out = "{";
        bool first = true;
        for (const Json& m : typed["members"].Items()) {
            if (!first) out += ",";
            first = false;
            out += m["name"].Str() + "=" + Render(m);
        }
        return out + "}";
    }
    if (type == "array") {
        std::string out = "[";
        bool first = true;
        for (const Json& item : typed["items"].Items()) {
            if (!first) out += ",";
            first = false;
            out += Render(item);
        }
        return out + "]";
    }
    if (type == "string") return "\"" + typed["value"].Str() + "\"";
    // Everything that is not a struct, array or string ends here and is printed bare, so the
    // number 1 and the string "1" render differently and a wrong wire type fails the comparison.
    return typed["value"].Str();
}

// The member names of a request in wire order, the message token left out.
std::vector<std::string> Names(const Json& request) {
    // Leaving out the token keeps the expected lists the same whether or not a request carries
    // one. A test that cares about the token has to look for it separately.
    std::vector<std::string> names;
    for (const Json& m : request["members"].Items())
        if (m["name"].Str() != KS_SECURITY_TOKEN_MEMBER) names.push_back(m["name"].Str());
    return names;
}

std::string Text(const CKSString& s) { return s.ToStdString(); }

// Gives each test an agent with a fixed identity and enclosure, aimed at the stub, and a readable
// log file. The process-wide stores are emptied both before and after, so the tests do not depend
// on the order they run in.
class AgentCallTest : public BrokerStubTest {
protected:
    void SetUp() override {
        BrokerStubTest::SetUp();
        // The identity of a first registration is remembered and sent again by later ones. Without
        // this reset, values from a previous test would turn up in the requests of the next.
        kes::test::ResetRegistrationData();
        kes::test::ResetPublicKeyStore();
        // Starts with no adapters, and the call with true below follows the change so that the
        // address list reflects it. A test that wants addresses sets adapters and makes that call
        // again.
        win::test::SetAdapters({});
        KSGetNetworkAddresses(true);
        // The directory has to exist before the log is given a file in it.
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        log = kes::Log::Instance();
        log->SetFileName(u"C:\\logs\\agent.log");
        log->obfuscation = false;
        log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
        log->enabled = true;
        // These values come back in the SMBIOS member as the TYPE204 struct, for example bays 16
        // and baysFilled 9 as ENCLOSURE_BAYS=16 and BAYS_FILLED=9.
        enclosure.valid = true;
        enclosure.bays = 16;
        enclosure.baysFilled = 9;
        enclosure.rackName = u"R1";
        enclosure.enclosureName = u"E1";
        enclosure.enclosureModel = u"C7000";
        enclosure.serverBay = u"4";
        enclosure.enclosureSerial = u"SN9";
        // Created last, once the stub is up and the enclosure is filled in, because the agent is
        // given the enclosure's address.
        communicator = Agent(Stub().Address());
    }
    void TearDown() override {
        // The communicator goes first, while the log, the stores and the stub it may use still
        // exist.
        communicator.reset();
        log->enabled = false;
        log->SetFileName(u"");
        win::test::ClearAdapters();
        kes::test::ResetPublicKeyStore();
        kes::test::ResetRegistrationData();
        ::unsetenv("KESTROVA_TIME_SCALE");
        BrokerStubTest::TearDown();
    }
    // Every agent made here has the same identity. The address is a parameter so that a test can
    // aim an agent at an empty or unresolvable host and still count requests at the one stub.
    std::unique_ptr<CKSBrokerCommunicator> Agent(const std::string& address) {
        auto agent = std::make_unique<CKSBrokerCommunicator>(u"agent-1", u"inst-1", u"KestrovaAgent", u"", false,
                                                             false, &enclosure);
        kes::test::AimAtStub(*agent, Stub(), address);
        return agent;
    }
    std::string LogText() const {
        // The whole file is read anew on each call, so a test sees what was logged up to that
        // moment. A file that cannot be opened reads as empty text.
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\agent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The full set of registration arguments. Port 0 and the null cloud id should be left out of
    // the request, while the empty setup state should be sent. The sender with protocol
    // SENDER_HPRGS appears on the wire as TYPE "BOOST".
    bool RegisterAtStart(CKSString* publicAddress, std::int32_t* code, CKSString* text) {
        CKSInstalledSenders senders;
        KSSENDERINFO rgs;
        rgs.protocol = SENDER_HPRGS;
        rgs.version = CKSVersion(u"8.0.0.0");
        senders.push_back(rgs);
        const CKSVersion usb(u"2.7.3.0");
        return communicator->Register(1, u"HOST-UUID", "9.2.0.5", 0x06, 0, nullptr, u"", &usb, &senders,
                                      AgentEventAgentStart, publicAddress, code, text);
    }

    std::shared_ptr<kes::Log> log;
    KSENCLOSUREINFO enclosure;
    // Declared after the enclosure whose address it was given, so it is destroyed before it.
    std::unique_ptr<CKSBrokerCommunicator> communicator;
};

TEST_F(AgentCallTest, RegistrationSendsItsMembersInOrderAndKeepsWhatTheBrokerAnswers) {
    win::test::NetAdapter a, b;
    a.name = "eth0";
    a.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    a.addresses = {"10.0.0.5"};
    b.name = "eth1";
    b.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    b.addresses = {"10.0.1.5"};
    win::test::SetAdapters({a, b});
    KSGetNetworkAddresses(true);
    // The PCoIP device is found by the name of its registry key. VEN_6549 becomes VENDOR_ID 6549,
    // DEV_1100 MODEL_NUMBER 1100, SUBSYS_AB DEVICE_ID AB and REV_02 REVISION 02, as checked
    // further down.
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE,
                                   u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_6549&DEV_1100&SUBSYS_AB&REV_02", 0,
                                   nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    win::RegCloseKey(key);
    communicator->GetMetadata()[u"instance-id"] = u"i-42";
    // Gives the key store its directory before the registration, so that the key taken from the
    // reply is written to a file there.
    ASSERT_TRUE(KSPublicKeyStore::Instance().Initialize(u"C:\\Keys"));
    // The two replies serve the two registrations in turn. The first has blanks around the version
    // to exercise the trimming, and its $public_key entry makes the stub send its own key. The
    // second leaves out the cluster id, key and trusted brokers, to show that the first values
    // survive.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Server.Register": [
        {"result": {"ERROR": 0, "VERSION": "  9.1.0.12 ", "CLUSTER_UUID": "cl-7", "PUBLIC_ADDRESS": "203.0.113.9",
                    "TOKEN6_PUBLIC_KEY": {"$public_key": null}, "TRUSTED_BROKERS": "b1,b2"}},
        {"result": {"ERROR": 0, "VERSION": "10.2", "PUBLIC_ADDRESS": "198.51.100.1"}}]}})"));

    CKSString publicAddress;
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(RegisterAtStart(&publicAddress, &code, &text)) << code << " " << Text(text);
    EXPECT_EQ(Text(publicAddress), "203.0.113.9");
    EXPECT_EQ(Text(communicator->GetClusterId()), "cl-7");
    EXPECT_EQ(Text(communicator->GetTrustedBrokers()), "b1,b2");
    // Held by reference, so the same variable shows the changed version after the second
    // registration.
    const CKSVersion& v = communicator->GetBrokerVersion();
    EXPECT_EQ((std::vector<int>{v.m_major, v.m_minor, v.m_build, v.m_revision}), (std::vector<int>{9, 1, 0, 12}));
    // The broker's key is stored as its key file under its address.
    std::ifstream pemFile(Stub().PublicKeyFile(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(pemFile)), std::istreambuf_iterator<char>());
    // An empty file would make the two comparisons with the key meaningless, so the test stops
    // here instead.
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(Text(communicator->GetBrokerPublicKey()), pem);
    std::ifstream stored(win::ToLinuxPath(u"C:\\Keys\\" + win::Utf8ToUtf16(Stub().Address()) + u".pem"),
                         std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>()), pem);

    // The reason for a changed address carries no identity of its own: the first one's is sent again.
    ASSERT_TRUE(communicator->Register(0, nullptr, nullptr, 0, 0, nullptr, u"", nullptr, nullptr,
                                       AgentEventAddressChange, nullptr, &code, &text));
    // The second call passed null for the public address, so the variable still holds the first
    // answer although the second reply carries 198.51.100.1.
    EXPECT_EQ(Text(publicAddress), "203.0.113.9");
    // "10.2" has two parts, so major and minor change while build 0 and revision 12 stay from
    // 9.1.0.12.
    EXPECT_EQ((std::vector<int>{v.m_major, v.m_minor, v.m_build, v.m_revision}), (std::vector<int>{10, 2, 0, 12}));
    EXPECT_EQ(Text(communicator->GetClusterId()), "cl-7");  // not in the reply: kept
    EXPECT_EQ(LogText().find("There is no public key"), std::string::npos);  // the first one's is still held

    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> identity = {"AGENT_UUID",  "AGENT_INSTANCE_UUID", "PRODUCT_ID", "AGENT_VERSION",
                                               "CAPABILITIES", "HOST_UUID",          "USB_VERSION", "SMBIOS",
                                               "PROTOCOLS",   "IP_LIST",             "MAC_LIST",   "REASON"};
    // Both requests are held to the same identity values, although the second call passed 0 and
    // null for them. That is the proof that the first registration's values were kept and sent
    // again.
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& r = requests[i];
        EXPECT_EQ(r["method"].Str(), "Server.Register");
        const std::vector<std::string> names = Names(r);
        // Guards the iterator arithmetic on the next line, which would run past the end of a
        // shorter list.
        ASSERT_GE(names.size(), identity.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + identity.size()), identity);
        // host facts between the reason's followers and the end; SETUP_STATE sent empty, CALL_GUID last
        EXPECT_EQ(names[names.size() - 2], "SETUP_STATE");
        EXPECT_EQ(names.back(), "CALL_GUID");
        EXPECT_EQ(Render(RequestMember(r, "SETUP_STATE")), "\"\"");
        EXPECT_EQ(Render(RequestMember(r, "AGENT_UUID")), "\"agent-1\"");
        EXPECT_EQ(Render(RequestMember(r, "AGENT_INSTANCE_UUID")), "\"inst-1\"");
        EXPECT_EQ(Render(RequestMember(r, "PRODUCT_ID")), "1");
        EXPECT_EQ(Render(RequestMember(r, "AGENT_VERSION")), "\"9.2.0.5\"");
        EXPECT_EQ(Render(RequestMember(r, "CAPABILITIES")), "6");
        EXPECT_EQ(Render(RequestMember(r, "HOST_UUID")), "\"HOST-UUID\"");
        EXPECT_TRUE(RequestMember(r, "RPC_PORT").IsNull());  // port 0 is never sent
        EXPECT_TRUE(RequestMember(r, "CLOUD_ID").IsNull());
        EXPECT_EQ(Render(RequestMember(r, "USB_VERSION")), "\"2.7.3.0\"");
        EXPECT_EQ(Render(RequestMember(r, "SMBIOS")),
                  "{TYPE204={RACK_NAME=\"R1\",ENCLOSURE_NAME=\"E1\",ENCLOSURE_MODEL=\"C7000\",ENCLOSURE_SERIAL=\"SN9\","
                  "ENCLOSURE_BAYS=16,SERVER_BAY=\"4\",BAYS_FILLED=9}}");
        EXPECT_EQ(Render(RequestMember(r, "PROTOCOLS")), "[{TYPE=\"BOOST\",VERSION=\"8.0.0.0\"}]");
        EXPECT_EQ(Render(RequestMember(r, "IP_LIST")), "\"10.0.0.5,10.0.1.5\"");
        EXPECT_EQ(Render(RequestMember(r, "MAC_LIST")), "\"00:11:22:33:44:55,00:11:22:33:44:66\"");
        EXPECT_EQ(Render(RequestMember(r, "METADATA")), "{instance-id=\"i-42\"}");
        // These facts depend on the machine running the test, so their presence is checked and not
        // their value.
        EXPECT_FALSE(RequestMember(r, "NUMBER_PROCESSORS").IsNull());
        EXPECT_FALSE(RequestMember(r, "HOST_NAME").IsNull());
        EXPECT_FALSE(RequestMember(r, "UPTIME").IsNull());
        EXPECT_EQ(Render(RequestMember(r, "JOIN_TYPE")), "\"Workgroup\"");
        EXPECT_EQ(Render(RequestMember(r, "NEW_DN")), "\"\"");
    }
    EXPECT_EQ(Render(RequestMember(requests[0], "REASON")), "\"AGENT_START\"");
    EXPECT_EQ(Render(RequestMember(requests[1], "REASON")), "\"ADDRESS_CHANGE\"");
    // The device list goes out with the agent start alone. The second request has reason
    // ADDRESS_CHANGE and must not carry it.
    EXPECT_EQ(Render(RequestMember(requests[0], "PCOIP_DEVICE_ID_LIST")),
              "[{VENDOR_ID=\"6549\",MODEL_NUMBER=\"1100\",DEVICE_ID=\"AB\",REVISION=\"02\"}]");
    EXPECT_TRUE(RequestMember(requests[1], "PCOIP_DEVICE_ID_LIST").IsNull());
    const std::vector<std::string> first = Names(requests[0]);
    // The identity list has 12 entries ending in REASON, so index 12 is the device list, 13 the
    // metadata and 14 the first host fact.
    EXPECT_EQ(first[identity.size()], "PCOIP_DEVICE_ID_LIST");
    EXPECT_EQ(first[identity.size() + 1], "METADATA");
    EXPECT_EQ(first[identity.size() + 2], "HOST_NAME");
}

TEST_F(AgentCallTest, RegistrationWithoutABrokerKeySucceedsWithAWarning) {
    // The reply gives VERSION as a number and has no key at all, yet its ERROR of 0 makes the
    // registration succeed.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": 7}}]}})"));
    std::int32_t code = -1;
    CKSString text;
    // The counterpart of RegisterAtStart: here port, cloud id and setup state have values and have
    // to appear, while senders and USB version are null.
    ASSERT_TRUE(communicator->Register(1, nullptr, nullptr, 0, 8080, u"cloud-9", u"IMAGE_STATE_COMPLETE", nullptr,
                                       nullptr, AgentEventHeartbeatSkipped, nullptr, &code, &text));
    const CKSVersion& v = communicator->GetBrokerVersion();
    EXPECT_EQ(v.m_major, 0);  // a number where text is expected is not read
    // The store was reset and this agent has not registered before, so no earlier key can stand in
    // and the warning has to be logged.
    EXPECT_TRUE(communicator->GetBrokerPublicKey().IsEmpty());
    EXPECT_NE(LogText().find("There is no public key for broker '" + Stub().Address() + "' in 'TOKEN6_PUBLIC_KEY'"),
              std::string::npos)
        << LogText();
    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Render(RequestMember(requests[0], "RPC_PORT")), "8080");
    EXPECT_EQ(Render(RequestMember(requests[0], "CLOUD_ID")), "\"cloud-9\"");
    EXPECT_EQ(Render(RequestMember(requests[0], "SETUP_STATE")), "\"IMAGE_STATE_COMPLETE\"");
    EXPECT_TRUE(RequestMember(requests[0], "IP_LIST").IsNull());  // no adapter
    EXPECT_FALSE(RequestMember(requests[0], "SMBIOS").IsNull());
}

// With tokens on and no readable secrets, no registration goes out without its token: the
// caller gets error 1000 and the setting's name, and tries again later.
TEST_F(AgentCallTest, NoRegistrationGoesOutWithoutItsToken) {
    // The secrets file is removed and the platform layer told of the change before tokens are
    // switched on, so that building the token fails for lack of secrets.
    std::filesystem::remove(KSGetMessageSecretsPath());
    win::test::RootChanged();
    KSSetSecurityTokenSwitch(true);
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(RegisterAtStart(nullptr, &code, &text));
    // The token switch is not part of the communicator, so it is reset right after the one call
    // that needs it and before the checks.
    kes::test::ResetSecurityTokens();
    EXPECT_EQ(code, KS_TOKEN_ERROR_CRYPTO);
    EXPECT_NE(Text(text).find("the setting 'message-secrets'"), std::string::npos) << Text(text);
    // Register returns before Invoke when the token is lacking, so the stub must not have seen
    // anything.
    EXPECT_TRUE(Stub().Requests().empty());
}

TEST_F(AgentCallTest, AnErrorReplyReachesTheCallerAndNoAddressSendsNothing) {
    ASSERT_TRUE(Stub().SetScenario(
        R"({"methods": {"Server.Register": [{"result": {"ERROR": 17, "ERROR_TEXT": "not allowed"}}]}})"));
    std::int32_t code = -1;
    CKSString text;
    EXPECT_FALSE(communicator->Register(1, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                        AgentEventAgentStart, nullptr, &code, &text));
    EXPECT_EQ(code, 17);
    EXPECT_EQ(Text(text), "not allowed");
    // Sets the baseline: the refused registration did reach the stub. The count must still be 1 at
    // the end, after the calls that have no usable address.
    ASSERT_EQ(Stub().Requests().size(), 1u);

    // The empty text stops at the IsEmpty test and the second name at the resolver. Names ending
    // in .invalid are reserved and do not resolve in public DNS.
    for (const char* address : {"", "no-such-host.invalid"}) {
        auto lost = Agent(address);
        text = u"untouched";
        EXPECT_FALSE(lost->Register(1, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                    AgentEventAgentStart, nullptr, &code, &text))
            << address;
        EXPECT_EQ(Text(text), "untouched");
        // Register may have overwritten the code with a socket error, so it is set to a known
        // value before checking that Unregister leaves it alone.
        code = -7;
        EXPECT_FALSE(lost->Unregister(AgentEventAgentStop, &code, &text)) << address;
        EXPECT_EQ(code, -7);
        EXPECT_EQ(Text(text), "untouched");
    }
    EXPECT_EQ(Stub().Requests().size(), 1u);
}

TEST_F(AgentCallTest, UnregisterSendsIdentityAndReasonWithoutAToken) {
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(communicator->Unregister(AgentEventSystemShutdown, &code, &text)) << Text(text);
    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].Str(), "Server.Unregister");
    EXPECT_EQ(Names(requests[0]), (std::vector<std::string>{"AGENT_UUID", "AGENT_INSTANCE_UUID", "REASON", "CALL_GUID"}));
    // Names drops the token from its list, so the comparison above could not notice one and its
    // absence is checked here.
    EXPECT_TRUE(RequestMember(requests[0], KS_SECURITY_TOKEN_MEMBER).IsNull());
    EXPECT_EQ(Render(RequestMember(requests[0], "REASON")), "\"SYSTEM_SHUTDOWN\"");
    EXPECT_NE(LogText().find("Unregistered Agent from Connection Broker"), std::string::npos) << LogText();
}

TEST_F(AgentCallTest, UnregisterGivesUpOnABrokerThatNeverAnswers) {
    // Platform time runs 50 times faster, so the five-second limit passes in a tenth of a second.
    ::setenv("KESTROVA_TIME_SCALE", "50", 1);
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Server.Unregister": [{"stall": true}]}})"));
    // Starts at 0 so that the nonzero check below proves the timeout itself set a code.
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(communicator->Unregister(AgentEventAgentStop, &code, &text));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(text.IsEmpty());
    // At least one request has to arrive; the exact number is left open.
    EXPECT_GE(Stub().Requests().size(), 1u);
    EXPECT_EQ(LogText().find("Unregistered Agent"), std::string::npos);
}

TEST_F(AgentCallTest, SessionNotificationsSendOnlyTheMembersThatApply) {
    // Each row holds the arguments and the member names they should produce. Row two shows that
    // session -1 and an empty domain are left out while an empty user name is sent. Row three
    // shows session 0 being sent and a null user name left out.
    struct Case {
        std::int32_t session;
        AgentEventType event;
        const char16_t* user;
        const char16_t* domain;
        const char16_t* type;
        const char16_t* dcv;
        std::vector<std::string> names;
    } cases[] = {
        {3, AgentEventSessionLogon, u"anna", u"CORP", u"console", u"dcv-1",
         {"SESSION_ID", "SESSION_USERNAME", "SESSION_DOMAIN", "SESSION_TYPE", "DCV_SESSION_ID", "NOTIFICATION_EVENT",
          "AGENT_UUID", "AGENT_INSTANCE_UUID", "CALL_GUID"}},
        {-1, AgentEventIdleTime, u"", u"", u"", u"",
         {"SESSION_USERNAME", "NOTIFICATION_EVENT", "AGENT_UUID", "AGENT_INSTANCE_UUID", "CALL_GUID"}},
        {0, AgentEventCpuHigh, nullptr, nullptr, u"", u"",
         {"SESSION_ID", "NOTIFICATION_EVENT", "AGENT_UUID", "AGENT_INSTANCE_UUID", "CALL_GUID"}},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        std::int32_t code = -1;
        CKSString text;
        ASSERT_TRUE(communicator->SessionNotification(c.session, c.event, c.user, c.domain, c.type, c.dcv, &code,
                                                      &text));
        const auto requests = Stub().Requests();
        // The stub keeps all requests since the test began, so the expected total grows by one per
        // case and the newest request is the last one.
        ASSERT_EQ(requests.size(), ++sent);
        EXPECT_EQ(requests.back()["method"].Str(), "Server.SessionNotification");
        EXPECT_EQ(Names(requests.back()), c.names) << CKSString(KSEventTypeName(c.event)).ToStdString();
        EXPECT_EQ(Render(RequestMember(requests.back(), "NOTIFICATION_EVENT")),
                  "\"" + CKSString(KSEventTypeName(c.event)).ToStdString() + "\"");
    }
    EXPECT_EQ(Render(RequestMember(Stub().Requests()[0], "SESSION_DOMAIN")), "\"CORP\"");

    std::int32_t code = -1;
    CKSString text;
    // Session and user are valid here, so the unknown event is the reason for the refusal.
    EXPECT_FALSE(communicator->SessionNotification(1, AgentEventUnknown, u"anna", nullptr, u"", u"", &code, &text));
    EXPECT_EQ(code, 111);
    EXPECT_EQ(Text(text), "Unknown notification event, ignoring");
    // The total is the same as after the table, so the refused event was not sent.
    EXPECT_EQ(Stub().Requests().size(), sent);
}

TEST_F(AgentCallTest, ClientEventsGoToTheirOwnMethods) {
    // SESSION_ID is set first and EVENT_TYPE is added by the call, which gives the order expected
    // in the rendered list below.
    CKSRpcArgs removed;
    removed.SetInt(u"SESSION_ID", 5);
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(communicator->EventNotification(KSBrokerEvent{AgentEventSmartCardRemoved, &removed}, &code, &text));
    CKSRpcArgs closed;
    closed.SetString(u"SESSION_ID", u"s-1");
    closed.SetString(u"RESOURCE_ID", u"r-2");
    closed.SetString(u"CONNECTION_ID", u"c-3");
    ASSERT_TRUE(communicator->EventNotification(KSBrokerEvent{AgentEventConnectionClosed, &closed}, &code, &text));

    // Known values show that an unsupported event type leaves both outputs untouched. The event
    // carries a real struct, so its type is what gets it refused.
    code = -5;
    text = u"untouched";
    CKSRpcArgs idle;
    EXPECT_FALSE(communicator->EventNotification(KSBrokerEvent{AgentEventIdleTime, &idle}, &code, &text));
    EXPECT_EQ(code, -5);
    EXPECT_EQ(Text(text), "untouched");

    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].Str(), "Server.EventNotification");
    EXPECT_EQ(Names(requests[0]),
              (std::vector<std::string>{"AGENT_UUID", "AGENT_INSTANCE_UUID", "NOTIFICATION_EVENT_LIST", "CALL_GUID"}));
    EXPECT_EQ(Render(RequestMember(requests[0], "NOTIFICATION_EVENT_LIST")), "[{SESSION_ID=5,EVENT_TYPE=\"SC_REMOVED\"}]");
    EXPECT_EQ(requests[1]["method"].Str(), "Quillane.logout");
    // The caller's members form the request itself: there is no agent identity and no list around
    // them, and CALL_GUID comes after them.
    EXPECT_EQ(Names(requests[1]),
              (std::vector<std::string>{"SESSION_ID", "RESOURCE_ID", "CONNECTION_ID", "CALL_GUID"}));
}

// The names cover codes 1 to 9 and 109 to 120. The UNKNOWN rows sit just outside those ranges at
// 0, 10, 108 and 121, with -1 as a negative code, so a shifted table or a wrong bound shows up.
TEST(EventTypeNameTest, EveryCodeHasItsWireName) {
    const std::pair<int, const char*> names[] = {
        {1, "CONSOLE_CONNECT"},  {2, "CONSOLE_DISCONNECT"}, {3, "REMOTE_CONNECT"},   {4, "REMOTE_DISCONNECT"},
        {5, "SESSION_LOGON"},    {6, "SESSION_LOGOFF"},     {7, "SESSION_LOCK"},     {8, "SESSION_UNLOCK"},
        {9, "SESSION_REMOTE_CONTROL"}, {109, "AGENT_START"}, {110, "AGENT_STOP"},    {111, "SYSTEM_SHUTDOWN"},
        {112, "ADDRESS_CHANGE"}, {113, "HEARTBEAT_SKIPPED"}, {114, "SC_REMOVED"},    {115, "IDLE_TIME"},
        {116, "IDLE_TIME_CANCEL"}, {117, "CONNECTION_CLOSED"}, {118, "CPU_LOW"},     {119, "CPU_HIGH"},
        {120, "AGENT_REGISTER"}, {0, "UNKNOWN"},            {10, "UNKNOWN"},         {108, "UNKNOWN"},
        {121, "UNKNOWN"},        {-1, "UNKNOWN"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(CKSString(KSEventTypeName(code)).ToStdString(), name) << code;
}

}  // namespace
