// The client's policy and session calls against the test broker, and the policy and message
// readers on replies made here.
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/broker/records/KSMessage.h"

#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using win::Utf16ToUtf8;

namespace {

using kes::test::BrokerStubTest;

// The checks compare UTF-8 strings, which the test output can print as they are.
std::string U8(const CKSString& text) { return Utf16ToUtf8(std::u16string(text)); }

// GetNext returns the item at the position and moves the position on, to null after the last,
// which ends the loop. An empty list starts at null and gives an empty vector.
std::vector<std::uint32_t> Items(const CKSList<std::uint32_t>& list) {
    std::vector<std::uint32_t> out;
    for (POSITION p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p));
    return out;
}
std::vector<std::string> Items(const CKSList<CKSString>& list) {
    std::vector<std::string> out;
    for (POSITION p = list.GetHeadPosition(); p;) out.push_back(U8(list.GetNext(p)));
    return out;
}
// Puts the four numbers in reading order so that one comparison covers them all. The version's own
// text field is left out and checked separately.
std::vector<int> Numbers(const CKSVersion& v) { return {v.m_major, v.m_minor, v.m_build, v.m_revision}; }

// A reply struct parsed from XML text, as the broker would send it.
struct Reply {
    // Stays null if parsing fails; otherwise this struct holds the result until its destructor
    // releases it.
    xmlrpc_value* value = nullptr;
    explicit Reply(const std::string& members) {
        // The members are pasted in as raw XML without escaping, so each caller must pass
        // well-formed fragments. Markup inside a message therefore travels as base64.
        const std::string xml = "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>" + members +
                                "</struct></value></param></params></methodResponse>";
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        int faultCode = 0;
        const char* faultString = nullptr;
        xmlrpc_parse_response2(&env, xml.data(), xml.size(), &value, &faultCode, &faultString);
        // An EXPECT is used because the ASSERT macros return from the function, which a
        // constructor doesn't allow. The fault text is read before the environment that owns it is
        // cleaned.
        EXPECT_FALSE(env.fault_occurred) << env.fault_string;
        xmlrpc_env_clean(&env);
    }
    // The tests declare the Reply before the CKSRpcArgs made from it. Locals are destroyed in
    // reverse, so the value is released last.
    ~Reply() { KSReleaseRpcResult(value); }
};
// The value is a typed fragment such as "<i4>640</i4>", which lets a case send a member with the
// wrong type on purpose.
std::string M(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}
// Three bytes make 24 bits, cut into four digits of 6 bits each. For "Hi" the bits are 0x486900,
// the digits 18, 6 and 36 give "SGk", and the missing third byte becomes "=". The bytes are cast
// to unsigned so that values from 0x80 up don't spread their sign over the other bits.
std::string B64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return "<base64>" + out + "</base64>";
}

// A client-form communicator on the fixture's stub, with the program log in a file of the root.
class PolicyCallTest : public BrokerStubTest {
protected:
    void SetUp() override {
        // The base fixture goes first because the communicator is pointed at its stub two lines
        // down. The log folder is then made before the log is given a file in it.
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*communicator, Stub());
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        // The log is a shared object, so what is set here would carry over into later tests if
        // TearDown didn't put it back.
        log = kes::Log::Instance();
        log->SetFileName(u"C:\\logs\\policy.log");
        // Sets bits 1 to 6, which include the three bits of the 14 that TearDown restores. The
        // tests look for error, information and summary lines, so those levels have to be on.
        log->levelMask = 0x7E;
        // Names must reach the file unmasked, since the domain test searches for the rejected
        // "lab" in plain text.
        log->obfuscation = false;
        log->enabled = true;
    }
    void TearDown() override {
        log->enabled = false;
        log->levelMask = 14;
        log->SetFileName(u"");
        // Taken down in the reverse order of SetUp: the communicator goes before the base fixture
        // cleans up.
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    std::string LogText() const {
        // The file is read afresh at each call, so a check sees the lines written up to that
        // moment. If the file can't be opened the result is an empty string.
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\policy.log"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The broker answers get_policy with these replies, in order.
    void Answer(const std::string& method, const std::vector<std::string>& results) {
        // Each result is raw JSON and becomes one entry of the list. Two results a and b for
        // method X give {"methods": {"X": [{"result": a},{"result": b}]}}. The replies are used up
        // call by call, so a test must make its calls in the order of its list.
        std::string list;
        for (const auto& r : results) list += (list.empty() ? "" : ",") + std::string("{\"result\": ") + r + "}";
        ASSERT_TRUE(Stub().SetScenario("{\"methods\": {\"" + method + "\": [" + list + "]}}"));
    }
    bool GetPolicy(CKSGeneralPolicy& policy) {
        // Starts at -1, so a code the call did not write can't pass for the broker's 0. On failure
        // the code and text are printed here, and the returned value lets the test stop with its
        // own ASSERT.
        std::int32_t code = -1;
        CKSString text;
        const bool ok = communicator->GetPolicy("KSC", "2024.1.3.0", policy, &code, &text);
        EXPECT_TRUE(ok) << code << " " << U8(text);
        return ok;
    }

    std::unique_ptr<CKSBrokerCommunicator> communicator;
    std::shared_ptr<kes::Log> log;
};

TEST_F(PolicyCallTest, GetPolicySendsItsMembersInOrder) {
    // The device members of the request come from these registry values: SystemFamily is expected
    // as DEVICE and BIOSVersion as DEVICE_VERSION. Writing them first makes the request
    // predictable.
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\BIOS", 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    // The size is given in bytes and includes the closing zero, so "Latitude" with its 8
    // characters takes (8 + 1) * 2 = 18.
    for (auto [name, text] : {std::pair{u"SystemFamily", std::u16string(u"Latitude")},
                              std::pair{u"BIOSVersion", std::u16string(u"1.22.0")}})
        win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                            static_cast<win::DWORD>((text.size() + 1) * 2));
    win::RegCloseKey(key);
    communicator->SetOwnId(u"C1D2-client");
    // A bare success is enough here, as only the request is examined.
    Answer("Quillane.get_policy", {R"({"ERROR": 0})"});
    CKSGeneralPolicy policy;
    ASSERT_TRUE(GetPolicy(policy));

    auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.get_policy");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"CLIENT", "KSC"},         {"CLIENT_VERSION", "2024.1.3.0"}, {"MANUFACTURER", "Kestrova"},
        {"CLIENT_UUID", "C1D2-client"}, {"DEVICE", "Latitude"},       {"DEVICE_VERSION", "1.22.0"}};
    // The computer's id depends on the machine the test runs on. The member is expected only when
    // there is an id to send.
    if (!communicator->GetComputerId().IsEmpty()) expected.push_back({"DEVICE_UUID", U8(communicator->GetComputerId())});
    const auto& members = requests[0]["members"].Items();
    // One more than the expected list, for the CALL_GUID that is checked at the end. Its value
    // differs by call, so only its name and place are tested.
    ASSERT_EQ(members.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(members[i]["name"].Str(), expected[i].first) << i;
        EXPECT_EQ(members[i]["type"].Str(), "string") << expected[i].first;
        EXPECT_EQ(members[i]["value"].Str(), expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(members.back()["name"].Str(), "CALL_GUID");
}

TEST_F(PolicyCallTest, EveryFlagFromItsBooleanMemberOnly) {
    // The bits are written as numbers, not through the policy's constants, so a changed constant
    // makes the test fail. The idle action bits 0x4000 and 0x8000 are missing because no boolean
    // member sets them.
    const std::vector<std::pair<const char*, std::uint32_t>> flags = {
        {"FORCE_UPDATE", 0x1},          {"ALLOW_SC_LOGIN", 0x2},        {"REQUIRE_SC_LOGIN", 0x4},
        {"ALLOW_PROMPT_LOGIN", 0x8},    {"REQUIRE_PROMPT_LOGIN", 0x10}, {"HIDE_PASSWORD_FIELD", 0x20},
        {"ALLOW_USERID_LOGIN", 0x40},   {"ALLOW_LOCK_WORKSTATION", 0x80}, {"ALLOW_IDLE_TIMEOUT", 0x100},
        {"USERID_ENROLLMENT_REQUIRED", 0x200}, {"USERID_PIN_REQUIRED", 0x400}, {"HIDE_DOMAIN_FIELD", 0x800},
        {"ALLOW_USERID_OVERRIDE", 0x1000}, {"ALLOW_TOKEN_LOGIN", 0x2000}, {"MULTI_USER_ENABLED", 0x10000},
        {"AUTO_REFRESH", 0x20000}};
    // Each alone as true, then each as the int 1 and the string "true", which are not booleans.
    std::vector<std::string> replies;
    for (const auto& [name, bit] : flags) replies.push_back(std::string("{\"") + name + "\": true}");
    std::string notBooleans = "{";
    // The text starts as a single "{", so a size above 1 means that a member is already there and
    // a comma is needed.
    for (const auto& [name, bit] : flags)
        notBooleans += std::string(notBooleans.size() > 1 ? ", " : "") + "\"" + name + "\": 1";
    notBooleans += "}";
    replies.push_back(notBooleans);
    replies.push_back(R"({"HIDE_PASSWORD_FIELD": "true", "FORCE_UPDATE": false})");
    Answer("Quillane.get_policy", replies);

    // One policy serves all 18 replies. Comparing the whole flag word with a single bit therefore
    // also proves that the bit of the previous reply was cleared.
    CKSGeneralPolicy policy;
    for (const auto& [name, bit] : flags) {
        ASSERT_TRUE(GetPolicy(policy));
        EXPECT_EQ(policy.m_flags, bit) << name;
    }
    // The reply of ints comes next, straight after the 16 single flags. The calls must follow the
    // order in which the replies were added.
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_EQ(policy.m_flags, 0u) << "ints are not booleans";
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_EQ(policy.m_flags, 0u) << "a string is not a boolean";
    EXPECT_TRUE(policy.m_valid);
}

TEST_F(PolicyCallTest, FullPolicyThenAnEmptyReplyClearsOnlyTheFlags) {
    Answer("Quillane.get_policy",
           {R"({"ERROR": 0, "FORCE_UPDATE": true, "UPDATE_VERSION": "2025.2.1.7",
                "CLIENT_URL": "https://cb/KestrovaConnect.msi", "DOMAIN_NAMES": ["CORP", "LAB"],
                "DOMAIN_DEFAULT": "LAB", "VERSION": "9.1.0.12", "ALLOW_IDLE_TIMEOUT": true,
                "IDLE_TIMEOUT_ACTIONS": " LOCK , CLOSE_ALL ", "IDLE_TIMEOUT_DEFAULT": 600,
                "IDLE_TIMEOUTS": "300,600", "MESSAGE_TEXT": "Welcome", "MESSAGE_CAPTION": "Notice"})",
            R"({"ERROR": 0})"});
    CKSGeneralPolicy policy;
    // A default that a new policy carries before any reply; the reader doesn't set it.
    EXPECT_EQ(policy.m_usbPort, 20020);
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_TRUE(policy.m_valid);
    // The two action bits come from the words in IDLE_TIMEOUT_ACTIONS, the other two from
    // booleans.
    EXPECT_EQ(policy.m_flags, CKSGeneralPolicy::FORCE_UPDATE | CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT |
                                  CKSGeneralPolicy::IDLE_ACTION_CLOSE_ALL | CKSGeneralPolicy::IDLE_ACTION_LOCK);
    EXPECT_EQ(Numbers(policy.m_updateVersion), (std::vector<int>{2025, 2, 1, 7}));
    // Reading a version fills only the four numbers, so the text field next to them stays empty.
    EXPECT_EQ(policy.m_updateVersion.m_text[0], '\0');
    EXPECT_EQ(Numbers(policy.m_brokerVersion), (std::vector<int>{9, 1, 0, 12}));
    EXPECT_EQ(U8(policy.m_clientUrl), "https://cb/KestrovaConnect.msi");
    EXPECT_EQ(Items(policy.m_domainNames), (std::vector<std::string>{"CORP", "LAB"}));
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");
    EXPECT_EQ(policy.m_defaultIdleTimeout, 600);
    EXPECT_EQ(Items(policy.m_idleTimeouts), (std::vector<std::uint32_t>{300, 600}));
    EXPECT_EQ(policy.m_message.m_kind, CKSMessage::KIND_TEXT);
    EXPECT_EQ(U8(policy.m_message.m_text), "Welcome");
    EXPECT_EQ(U8(policy.m_message.m_caption), "Notice");
    EXPECT_NE(LogText().find("Connection Broker version 9.1.0.12"), std::string::npos) << LogText();

    // The second reply holds nothing but success. Missing booleans clear their flags, while the
    // other values stay because their members are absent.
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_EQ(policy.m_flags, 0u);
    EXPECT_TRUE(policy.m_valid);
    EXPECT_EQ(Numbers(policy.m_updateVersion), (std::vector<int>{2025, 2, 1, 7}));
    EXPECT_EQ(Numbers(policy.m_brokerVersion), (std::vector<int>{9, 1, 0, 12}));
    EXPECT_EQ(U8(policy.m_clientUrl), "https://cb/KestrovaConnect.msi");
    EXPECT_EQ(Items(policy.m_domainNames), (std::vector<std::string>{"CORP", "LAB"}));
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");
    // With ALLOW_IDLE_TIMEOUT missing the idle rules are not read at all, so the list isn't
    // replaced by the built-in choices.
    EXPECT_EQ(Items(policy.m_idleTimeouts), (std::vector<std::uint32_t>{300, 600}));
    EXPECT_EQ(policy.m_defaultIdleTimeout, 600);
    EXPECT_EQ(U8(policy.m_message.m_text), "Welcome");
}

TEST_F(PolicyCallTest, IdleTimeoutsAndActions) {
    // Each case gives the list, the default and the action bits left after its reply. The number
    // 300 in place of text gives an empty list, not the built-in one, and the string "60" gives a
    // default of 0. Leading blanks and trailing letters don't stop a number, so " 45x" counts as
    // 45.
    const struct {
        const char* reply;
        std::vector<std::uint32_t> timeouts;
        std::int32_t defaultTimeout;
        std::uint32_t actionBits;
    } cases[] = {
        {R"({"ALLOW_IDLE_TIMEOUT": true})", {0, 300, 600, 900}, 0, 0},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUTS": "120,,600", "IDLE_TIMEOUT_DEFAULT": 120})", {120, 600}, 120, 0},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUTS": "abc"})", {0}, 0, 0},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUTS": ", 45x,-5,"})", {45, static_cast<std::uint32_t>(-5)}, 0, 0},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUTS": 300, "IDLE_TIMEOUT_DEFAULT": "60"})", {}, 0, 0},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUT_ACTIONS": " LOCK , CLOSE_ALL "})", {0, 300, 600, 900}, 0,
         0xC000},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUT_ACTIONS": "CLOSE_ALL,REBOOT"})", {0, 300, 600, 900}, 0, 0x4000},
        {R"({"ALLOW_IDLE_TIMEOUT": true, "IDLE_TIMEOUT_ACTIONS": "lock"})", {0, 300, 600, 900}, 0, 0},
    };
    std::vector<std::string> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    // Idle time-outs off: the actions are cleared, the list and default stay.
    replies.push_back(R"({"ALLOW_IDLE_TIMEOUT": false, "IDLE_TIMEOUT_ACTIONS": "LOCK,CLOSE_ALL",
                          "IDLE_TIMEOUTS": "5", "IDLE_TIMEOUT_DEFAULT": 5})");
    Answer("Quillane.get_policy", replies);

    // The policy is reused across the cases, so each must overwrite what the last one left. The
    // case with "CLOSE_ALL,REBOOT" follows one that set both actions and shows that the LOCK bit
    // is cleared.
    CKSGeneralPolicy policy;
    for (const auto& c : cases) {
        ASSERT_TRUE(GetPolicy(policy));
        EXPECT_EQ(Items(policy.m_idleTimeouts), c.timeouts) << c.reply;
        EXPECT_EQ(policy.m_defaultIdleTimeout, c.defaultTimeout) << c.reply;
        // The mask keeps only the two action bits, 0x4000 for CLOSE_ALL and 0x8000 for LOCK.
        // ALLOW_IDLE_TIMEOUT is on in each case and would otherwise disturb the comparison.
        EXPECT_EQ(policy.m_flags & 0xC000u, c.actionBits) << c.reply;
    }
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_EQ(policy.m_flags, 0u);
    // These are the values of the last case in the table. The "5" sent together with a false
    // ALLOW_IDLE_TIMEOUT has not been read.
    EXPECT_EQ(Items(policy.m_idleTimeouts), (std::vector<std::uint32_t>{0, 300, 600, 900}));
}

TEST_F(PolicyCallTest, DomainsAndTheDefaultDomain) {
    // The five replies build on one another: a good list, a default in the wrong case, a string
    // instead of an array, no list, and an empty list. The default stays "LAB" from the first to
    // the last.
    Answer("Quillane.get_policy",
           {R"({"DOMAIN_NAMES": ["CORP", "LAB"], "DOMAIN_DEFAULT": "LAB"})",
            R"({"DOMAIN_NAMES": ["CORP", "LAB", 7], "DOMAIN_DEFAULT": "lab"})",
            R"({"DOMAIN_NAMES": "CORP,LAB", "DOMAIN_DEFAULT": "CORP"})",
            R"({"DOMAIN_DEFAULT": "CORP"})",
            R"({"DOMAIN_NAMES": [], "DOMAIN_DEFAULT": ""})"});
    CKSGeneralPolicy policy;
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_EQ(Items(policy.m_domainNames), (std::vector<std::string>{"CORP", "LAB"}));
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");

    ASSERT_TRUE(GetPolicy(policy));  // case matters: the old default stays
    // The number 7 is not text and is kept as an empty name, so the list still has one entry for
    // each item sent.
    EXPECT_EQ(Items(policy.m_domainNames), (std::vector<std::string>{"CORP", "LAB", ""}));
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");
    EXPECT_NE(LogText().find("Invalid default domain(lab) specified"), std::string::npos) << LogText();

    ASSERT_TRUE(GetPolicy(policy));  // not an array: nothing changes
    EXPECT_EQ(Items(policy.m_domainNames), (std::vector<std::string>{"CORP", "LAB", ""}));
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");
    EXPECT_NE(LogText().find("Unable to parse domain name list, error "), std::string::npos) << LogText();

    ASSERT_TRUE(GetPolicy(policy));  // no list: the default is not read
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");

    ASSERT_TRUE(GetPolicy(policy));  // an empty list empties the names, not the default
    // An empty array is still a valid list, so it replaces the names, unlike the string two
    // replies earlier.
    EXPECT_TRUE(policy.m_domainNames.IsEmpty());
    EXPECT_EQ(U8(policy.m_defaultDomain), "LAB");
}

TEST_F(PolicyCallTest, VersionsKeepTheNumbersTheTextDoesNotReach) {
    Answer("Quillane.get_policy", {R"({"UPDATE_VERSION": "1.2.3.4", "VERSION": "8.0.1.2"})",
                                   R"({"UPDATE_VERSION": "7.2", "VERSION": "9"})", R"({"UPDATE_VERSION": ""})"});
    CKSGeneralPolicy policy;
    ASSERT_TRUE(GetPolicy(policy));
    ASSERT_TRUE(GetPolicy(policy));
    EXPECT_EQ(Numbers(policy.m_updateVersion), (std::vector<int>{7, 2, 3, 4}));
    EXPECT_EQ(Numbers(policy.m_brokerVersion), (std::vector<int>{9, 0, 1, 2}));
    ASSERT_TRUE(GetPolicy(policy));
    // An empty version text is skipped, so the numbers are the same as after the second reply.
    EXPECT_EQ(Numbers(policy.m_updateVersion), (std::vector<int>{7, 2, 3, 4}));
}

TEST_F(PolicyCallTest, AFailedPolicyCallLeavesThePolicyAlone) {
    // The failing reply also carries a flag. FORCE_UPDATE is bit 0x1 and the policy is preset to
    // 0x20, so the check would notice both a lost old value and one taken from the failed reply.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_policy": [
        {"result": {"ERROR": 17, "ERROR_TEXT": "No policy", "FORCE_UPDATE": true}}]}})"));
    CKSGeneralPolicy policy;
    policy.m_flags = 0x20;
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(communicator->GetPolicy("KSC", "2024.1.3.0", policy, &code, &text));
    EXPECT_EQ(code, 17);
    EXPECT_EQ(U8(text), "No policy");
    EXPECT_EQ(policy.m_flags, 0x20u);
    EXPECT_FALSE(policy.m_valid);
}

TEST_F(PolicyCallTest, MessagesOfEachKind) {
    // Taken from the communicator because the address of the stub is part of the link expected for
    // MESSAGE_PATH.
    const std::string address = U8(communicator->GetAddress());
    // Kinds are 0 for none, 1 for text, 2 for HTML and 3 for a link; a width or height of -1 means
    // that it was not touched. The 13 given to the string constructor keeps the zero byte and the
    // "tail" after it, which the reader has to cut off. An empty text or undecodable HTML sets the
    // kind but gives false.
    const struct {
        std::string members;
        std::int32_t kind;
        std::string text;
        std::int32_t width, height;
        std::string caption;
        bool result;
    } cases[] = {
        {"", 0, "", -1, -1, "", false},
        {M("MESSAGE_TEXT", "<string>Plain</string>"), 1, "Plain", -1, -1, "", true},
        {M("MESSAGE_TEXT", "<string></string>"), 1, "", -1, -1, "", false},
        {M("MESSAGE_TEXT", "<string>Plain</string>") + M("MESSAGE_HTML", B64("<p>Hi</p>")), 2, "<p>Hi</p>", -1, -1,
         "", true},
        {M("MESSAGE_HTML", B64(std::string("<b>x</b>\0tail", 13))), 2, "<b>x</b>", -1, -1, "", true},
        {M("MESSAGE_HTML", "<string>not base64</string>"), 2, "", -1, -1, "", false},
        {M("MESSAGE_URL", B64("https://news/today")), 3, "https://news/today", -1, -1, "", true},
        {M("MESSAGE_PATH", B64("motd/index.html")), 3, "https://" + address + "/motd/index.html", -1, -1, "", true},
        {M("MESSAGE_PATH", "<i4>1</i4>"), 3, "https://" + address + "/", -1, -1, "", true},
        {M("MESSAGE_TEXT", "<string>Sized</string>") + M("MESSAGE_WIDTH", "<i4>640</i4>") +
             M("MESSAGE_HEIGHT", "<i4>480</i4>") + M("MESSAGE_CAPTION", "<string>Caption \xC3\xA9</string>"),
         1, "Sized", 640, 480, "Caption \xC3\xA9", true},
        {M("MESSAGE_TEXT", "<string>W</string>") + M("MESSAGE_WIDTH", "<i4>640</i4>"), 1, "W", -1, -1, "", true},
        {M("MESSAGE_TEXT", "<string>W</string>") + M("MESSAGE_WIDTH", "<string>640</string>") +
             M("MESSAGE_HEIGHT", "<i4>480</i4>") + M("MESSAGE_CAPTION", "<i4>3</i4>"),
         1, "W", 0, 480, "", true},
    };
    for (const auto& c : cases) {
        Reply reply(c.members);
        CKSRpcArgs args(reply.value);
        // A new message for each case, so nothing is carried over and the defaults can be checked.
        CKSMessage message;
        EXPECT_EQ(communicator->ParseMessage(args, message), c.result) << c.members;
        EXPECT_EQ(message.m_kind, c.kind) << c.members;
        EXPECT_EQ(U8(message.m_text), c.text) << c.members;
        EXPECT_EQ(message.m_width, c.width) << c.members;
        EXPECT_EQ(message.m_height, c.height) << c.members;
        EXPECT_EQ(U8(message.m_caption), c.caption) << c.members;
    }
    // No content member: an earlier message stays.
    Reply reply(M("MESSAGE_CAPTION", "<string>New</string>"));
    CKSRpcArgs args(reply.value);
    CKSMessage message;
    message.m_kind = CKSMessage::KIND_URL;
    message.m_text = u"https://old";
    // True although the reply had no content, because the result is judged on the kind and text
    // already stored.
    EXPECT_TRUE(communicator->ParseMessage(args, message));
    EXPECT_EQ(U8(message.m_text), "https://old");
    EXPECT_EQ(U8(message.m_caption), "New");
}

TEST_F(PolicyCallTest, UserPolicyBitsAndSummary) {
    const std::vector<std::pair<const char*, std::uint32_t>> bits = {
        {"SC_REMOVE_CLOSE_ALL", 0x2},  {"SC_REMOVE_TERM_SESSION", 0x4}, {"SC_REMOVE_NOTIFY_CB", 0x8},
        {"ON_EXIT_CLOSE_ALL", 0x10},   {"USB_ENABLED", 0x1},            {"ALLOW_MANAGE_RESOURCES", 0x20},
        {"ALLOW_INVITATIONS", 0x40},   {"ON_CONNECT_EXIT", 0x80},       {"ON_DISCONNECT_LOGOUT", 0x100},
        {"REQUIRE_HOVER_MENU_CHECK", 0x200}, {"SINGLE_SELECTION", 0x400}};
    for (const auto& [name, bit] : bits) {
        // The unknown member OTHER is sent along to show that it sets no bit.
        Reply reply(M(name, "<boolean>1</boolean>") + M("OTHER", "<boolean>1</boolean>"));
        CKSRpcArgs args(reply.value);
        CKSUserPolicy policy;
        // 0x7FF is the sum of the 11 bits in the table. Only one member is true, so the other ten
        // have to be cleared for the comparison to hold.
        policy.m_flags = 0x7FFu;  // every bit of the table is rewritten
        CKSBrokerCommunicator::ParseUserPolicy(args, policy);
        EXPECT_EQ(policy.m_flags, bit) << name;
        EXPECT_TRUE(policy.m_valid);
    }
    // USB_ENABLED comes as an int and must stay off, in the flags as well as in the log line.
    Reply reply(M("USB_ENABLED", "<i4>1</i4>") + M("SC_REMOVE_TERM_SESSION", "<boolean>1</boolean>") +
                M("ALLOW_INVITATIONS", "<boolean>1</boolean>") + M("REQUIRE_HOVER_MENU_CHECK", "<boolean>1</boolean>"));
    CKSRpcArgs args(reply.value);
    CKSUserPolicy policy;
    CKSBrokerCommunicator::ParseUserPolicy(args, policy);
    // 0x4 for SC_REMOVE_TERM_SESSION, 0x40 for ALLOW_INVITATIONS and 0x200 for
    // REQUIRE_HOVER_MENU_CHECK. The middle one doesn't show up in the summary text checked next.
    EXPECT_EQ(policy.m_flags, 0x244u);
    EXPECT_NE(LogText().find("CloseConnections(false), TerminateSession(true), and NotifyCB(false) on SC removal, "
                             "CloseConnectionsOnExit(false), USB(false), ManagementAllowed(false), "
                             "ExitOnConnect(false), HoverCheck(true)"),
              std::string::npos)
        << LogText();
}

TEST_F(PolicyCallTest, GetUserPolicyOnSuccessAndOnTransportFailure) {
    // The first call gets a good reply and the second has its connection closed, so it fails
    // without any answer from the broker. ON_CONNECT_EXIT is an int and must not set its bit.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.get_user_policy": [
        {"result": {"ERROR": 0, "USB_ENABLED": true, "ALLOW_INVITATIONS": true, "ON_CONNECT_EXIT": 1}},
        {"close": true}]}})"));
    CKSUserPolicy policy;
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(communicator->GetUserPolicy(u"S-42", policy, &code, &text)) << code << " " << U8(text);
    EXPECT_TRUE(policy.m_valid);
    EXPECT_EQ(policy.m_flags, CKSUserPolicy::USB_ENABLED | CKSUserPolicy::ALLOW_INVITATIONS);

    // Passes the policy that the first call filled. The checks below show that its flags are gone
    // after the failure, because the reset comes before the call.
    EXPECT_FALSE(communicator->GetUserPolicy(u"S-42", policy, &code, &text));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_EQ(policy.m_flags, 0u);
    EXPECT_FALSE(policy.m_valid);

    auto requests = Stub().Requests();
    // A lower bound is enough, since only the first request is looked at.
    ASSERT_GE(requests.size(), 2u);
    const auto& members = requests[0]["members"].Items();
    // The session id and the CALL_GUID; no client or device members are sent with this call,
    // unlike get_policy.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["name"].Str(), "SESSION_ID");
    EXPECT_EQ(members[0]["value"].Str(), "S-42");
    EXPECT_EQ(members[1]["name"].Str(), "CALL_GUID");
}

TEST_F(PolicyCallTest, ValidateSessionAnswersWithTheBrokersCode) {
    // The broker refuses the second session with an error code of its own. That is an answered
    // call, yet it must come back as false with the broker's code and text.
    ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.validate_session": [
        {"result": {"ERROR": 0}},
        {"result": {"ERROR": 1, "ERROR_TEXT": "Session expired"}}]}})"));
    std::int32_t code = -1;
    CKSString text;
    EXPECT_TRUE(communicator->ValidateSession(u"S-1", &code, &text));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(communicator->ValidateSession(u"S-1", &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(U8(text), "Session expired");
    // Callers that only want yes or no may pass null for both outputs, and the refusal must still
    // come back as false.
    EXPECT_FALSE(communicator->ValidateSession(u"S-1", nullptr, nullptr));

    auto requests = Stub().Requests();
    // All three calls reached the broker, so the one with null outputs was sent like the others.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.validate_session");
    const auto& members = requests[0]["members"].Items();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["name"].Str(), "SESSION_ID");
    EXPECT_EQ(members[0]["value"].Str(), "S-1");
}

}  // namespace
