/*
 * Exercises the COM firewall interfaces together with the stored model behind them. Most tests
 * create objects through CoCreateInstance, change profiles, ports, applications or rules through
 * them, and then reload the model under the temporary root to see what was really kept. The text
 * format and the nftables command generator are called directly with hand-built models instead.
 * COM has to be initialised on a thread before it makes any object, which the fixture does for the
 * test thread and the threaded test does for its own workers.
 */
#include "platform/firewall/NetFw.h"

#include "platform/eventlog/EventLog.h"
#include "platform/firewall/FirewallModel.h"
#include "platform/firewall/Nftables.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace win;

// Owns one COM reference and gives it back on destruction. It must not be copied: the implicit
// copy would share the pointer, and both destructors would release the same reference.
template <typename T>
class Ref {
public:
    ~Ref() {
        if (p) p->Release();
    }
    // Hands the raw slot to calls that return an interface through an out parameter. Nothing
    // already held is released first, so pass a Ref that is still empty or the earlier reference
    // is lost.
    T** operator&() { return &p; }
    T* operator->() const { return p; }
    T* p = nullptr;
};

// Converts to BSTR implicitly, so a temporary can be written straight into a call's argument list.
// The temporary lives until the end of the full expression, which keeps the string valid for the
// whole call. Copying one would free the string twice.
class Bstr {
public:
    explicit Bstr(const char16_t* text) : b(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// Takes ownership of a BSTR that a getter returned: the text is copied and the BSTR freed, so the
// caller must not touch it afterwards. The length comes from SysStringLen rather than a
// terminator, and null yields an empty string.
std::u16string Take(BSTR text) {
    std::u16string s = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
    SysFreeString(text);
    return s;
}

class NetFwTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // SUCCEEDED rather than a comparison with S_OK, because CoInitializeEx answers S_FALSE on
        // a thread that is already initialised, and that call also needs its matching
        // CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp, so COM is closed while the root still
        // exists.
        CoUninitialize();
        TempRoot::TearDown();
    }
    template <typename T>
    static HRESULT Create(REFCLSID clsid, REFIID iid, T** out) {
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(out));
    }
    // Walks from manager to policy to profile, taking each step only if the one before succeeded,
    // so the result is the first failure. The manager and policy references are dropped on return,
    // which means the profile handed out has to work without them.
    static HRESULT CurrentProfile(INetFwProfile** profile) {
        Ref<INetFwMgr> manager;
        Ref<INetFwPolicy> policy;
        HRESULT hr = Create(CLSID_NetFwMgr, IID_INetFwMgr, &manager);
        if (SUCCEEDED(hr)) hr = manager->get_LocalPolicy(&policy);
        if (SUCCEEDED(hr)) hr = policy->get_CurrentProfile(profile);
        return hr;
    }
    // The profile is released on return here too, so the tests use the collection after its parent
    // reference is gone.
    static HRESULT OpenPorts(INetFwOpenPorts** ports) {
        Ref<INetFwProfile> profile;
        HRESULT hr = CurrentProfile(&profile);
        if (SUCCEEDED(hr)) hr = profile->get_GloballyOpenPorts(ports);
        return hr;
    }
    // Fills a detached entry and then adds it to the current profile's ports. The first failing
    // step decides the result, so a bad value may be refused by a setter or by Add and the caller
    // sees no difference. A null name skips put_Name, which leaves the entry unnamed.
    static HRESULT AddPort(LONG port, NET_FW_IP_PROTOCOL protocol, const char16_t* name, bool enabled = true) {
        Ref<INetFwOpenPort> entry;
        Ref<INetFwOpenPorts> ports;
        HRESULT hr = Create(CLSID_NetFwOpenPort, IID_INetFwOpenPort, &entry);
        if (SUCCEEDED(hr)) hr = entry->put_Port(port);
        if (SUCCEEDED(hr)) hr = entry->put_Protocol(protocol);
        if (SUCCEEDED(hr) && name) hr = entry->put_Name(Bstr(name));
        if (SUCCEEDED(hr)) hr = entry->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
        if (SUCCEEDED(hr)) hr = OpenPorts(&ports);
        if (SUCCEEDED(hr)) hr = ports->Add(entry.p);
        return hr;
    }
    // Loads a fresh snapshot on each call; a model fetched earlier does not follow later changes.
    // EXPECT is used because the ASSERT macros can't be used in a function that returns a value.
    static detail::FirewallModel Model() {
        detail::FirewallModel model;
        EXPECT_EQ(detail::LoadFirewallModel(model), S_OK);
        return model;
    }
    // Reads the stored bytes without newline translation, for exact comparison. A file that can't
    // be opened gives an empty string.
    std::string ModelText() const {
        std::ifstream in(RootPath() + "/firewall/rules", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(NetFwTest, ANewRootHasTheFirewallOnForEveryProfileAndNoExceptions) {
    Ref<INetFwProfile> profile;
    ASSERT_EQ(CurrentProfile(&profile), S_OK);
    VARIANT_BOOL on = VARIANT_FALSE;
    ASSERT_EQ(profile->get_FirewallEnabled(&on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    // The three getters share one signature, so they fit in one list of member pointers. The flag
    // starts as the opposite of the expected answer, so a getter that returns S_OK without writing
    // its result fails the test.
    for (auto get : {&INetFwProfile::get_ExceptionsNotAllowed, &INetFwProfile::get_NotificationsDisabled,
                     &INetFwProfile::get_UnicastResponsesToMulticastBroadcastDisabled}) {
        VARIANT_BOOL flag = VARIANT_TRUE;
        ASSERT_EQ((profile.p->*get)(&flag), S_OK);
        EXPECT_EQ(flag, VARIANT_FALSE);
    }
    Ref<INetFwPolicy2> policy2;
    ASSERT_EQ(Create(CLSID_NetFwPolicy2, IID_INetFwPolicy2, &policy2), S_OK);
    for (auto type : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
        // Reset on each pass, otherwise the previous profile's answer could hide a getter that
        // writes nothing.
        on = VARIANT_FALSE;
        ASSERT_EQ(policy2->get_FirewallEnabled(type, &on), S_OK);
        EXPECT_EQ(on, VARIANT_TRUE) << type;
    }
    // A read must name a single profile, since a combined mask has no single answer. Writes do
    // accept the combined mask, as the next test shows.
    EXPECT_EQ(policy2->get_FirewallEnabled(NET_FW_PROFILE2_ALL, &on), E_INVALIDARG);

    Ref<INetFwOpenPorts> ports;
    ASSERT_EQ(OpenPorts(&ports), S_OK);
    Ref<INetFwOpenPort> port;
    EXPECT_EQ(ports->Item(20020, NET_FW_IP_PROTOCOL_TCP, &port), FW_E_NOT_FOUND);
    EXPECT_EQ(port.p, nullptr);
    Ref<INetFwAuthorizedApplications> apps;
    ASSERT_EQ(profile->get_AuthorizedApplications(&apps), S_OK);
    Ref<INetFwAuthorizedApplication> app;
    EXPECT_EQ(apps->Item(Bstr(u"C:\\a.exe"), &app), FW_E_NOT_FOUND);
    Ref<INetFwRules> rules;
    ASSERT_EQ(policy2->get_Rules(&rules), S_OK);
    Ref<INetFwRule> rule;
    EXPECT_EQ(rules->Item(Bstr(u"Kestrova Agent"), &rule), FW_E_NOT_FOUND);
    EXPECT_EQ(rules->Remove(Bstr(u"Kestrova Agent")), FW_E_NOT_FOUND);
    EXPECT_EQ(ports->Remove(20020, NET_FW_IP_PROTOCOL_TCP), FW_E_NOT_FOUND);

    // Only the interfaces of each class are answered, only in-process.
    void* other = nullptr;
    EXPECT_EQ(profile->QueryInterface(IID_INetFwPolicy2, &other), E_NOINTERFACE);
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_INetFwMgr, &other),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &other), E_NOINTERFACE);
}

TEST_F(NetFwTest, ProfileSettingsAndPolicy2ProfilesAreSharedState) {
    Ref<INetFwPolicy2> policy2;
    ASSERT_EQ(Create(CLSID_NetFwPolicy2, IID_INetFwPolicy2, &policy2), S_OK);
    // Everything is switched off, then domain (1) and public (4) are switched on with the mask 5,
    // so private (2) must be the one left off. This shows that a mask changes just the profiles it
    // names.
    ASSERT_EQ(policy2->put_FirewallEnabled(NET_FW_PROFILE2_ALL, VARIANT_FALSE), S_OK);
    ASSERT_EQ(policy2->put_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PUBLIC),
                                           VARIANT_TRUE),
              S_OK);
    // 8 lies outside the three profile bits and 0 selects no profile; both are refused rather than
    // ignored.
    EXPECT_EQ(policy2->put_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(8), VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(policy2->put_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(0), VARIANT_TRUE), E_INVALIDARG);
    auto model = Model();
    EXPECT_TRUE(model.profiles[detail::kFwDomain].firewallEnabled);
    EXPECT_FALSE(model.profiles[detail::kFwPrivate].firewallEnabled);
    EXPECT_TRUE(model.profiles[detail::kFwPublic].firewallEnabled);

    // The old interface works on the current profile (private in a new root).
    Ref<INetFwProfile> profile;
    ASSERT_EQ(CurrentProfile(&profile), S_OK);
    VARIANT_BOOL on = VARIANT_TRUE;
    ASSERT_EQ(profile->get_FirewallEnabled(&on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE);
    ASSERT_EQ(profile->put_FirewallEnabled(VARIANT_TRUE), S_OK);
    ASSERT_EQ(profile->put_ExceptionsNotAllowed(VARIANT_TRUE), S_OK);
    ASSERT_EQ(profile->put_NotificationsDisabled(VARIANT_TRUE), S_OK);
    ASSERT_EQ(profile->put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_TRUE), S_OK);
    // This object was made before the writes through the old interface, so seeing them here shows
    // that it does not answer from a copy taken at creation.
    ASSERT_EQ(policy2->get_FirewallEnabled(NET_FW_PROFILE2_PRIVATE, &on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    model = Model();
    EXPECT_TRUE(model.profiles[detail::kFwPrivate].exceptionsNotAllowed);
    EXPECT_TRUE(model.profiles[detail::kFwPrivate].notificationsDisabled);
    EXPECT_TRUE(model.profiles[detail::kFwPrivate].unicastResponsesDisabled);
    // The old interface wrote to the private profile alone; public keeps its default.
    EXPECT_FALSE(model.profiles[detail::kFwPublic].exceptionsNotAllowed);
}

TEST_F(NetFwTest, OpenPortsAreKeyedByPortAndProtocolAndHandedOutLive) {
    ASSERT_EQ(AddPort(20020, NET_FW_IP_PROTOCOL_TCP, u"Kestrova USB Port"), S_OK);
    // The same number under another protocol is a separate entry, not a replacement.
    ASSERT_EQ(AddPort(20020, NET_FW_IP_PROTOCOL_UDP, u"Datagrams", false), S_OK);
    Ref<INetFwOpenPorts> ports;
    ASSERT_EQ(OpenPorts(&ports), S_OK);
    Ref<INetFwOpenPort> tcp;
    ASSERT_EQ(ports->Item(20020, NET_FW_IP_PROTOCOL_TCP, &tcp), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(tcp->get_Name(&name), S_OK);
    EXPECT_EQ(Take(name), u"Kestrova USB Port");
    VARIANT_BOOL on = VARIANT_FALSE;
    ASSERT_EQ(tcp->get_Enabled(&on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);

    // A write through the handed-out object is stored; another lookup sees it.
    ASSERT_EQ(tcp->put_Enabled(VARIANT_FALSE), S_OK);
    Ref<INetFwOpenPort> again;
    ASSERT_EQ(ports->Item(20020, NET_FW_IP_PROTOCOL_TCP, &again), S_OK);
    ASSERT_EQ(again->get_Enabled(&on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE);
    // Moving an entry onto another one's key is refused.
    EXPECT_EQ(tcp->put_Protocol(NET_FW_IP_PROTOCOL_UDP), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));

    // Adding the same port and protocol replaces the entry.
    ASSERT_EQ(AddPort(20020, NET_FW_IP_PROTOCOL_TCP, u"Renamed"), S_OK);
    // The replacement keeps its place at index 0 instead of moving to the end, and it is enabled
    // again because AddPort enables by default. Index 1 is the untouched UDP entry, protocol
    // number 17.
    auto model = Model();
    ASSERT_EQ(model.ports.size(), 2u);
    EXPECT_EQ(model.ports[0].name, u"Renamed");
    EXPECT_TRUE(model.ports[0].enabled);
    EXPECT_EQ(model.ports[1].protocol, 17);
    EXPECT_FALSE(model.ports[1].enabled);

    ASSERT_EQ(ports->Remove(20020, NET_FW_IP_PROTOCOL_TCP), S_OK);
    EXPECT_EQ(tcp->get_Enabled(&on), FW_E_NOT_FOUND);  // the entry is gone
    EXPECT_EQ(tcp->put_Enabled(VARIANT_TRUE), FW_E_NOT_FOUND);
    EXPECT_EQ(ports->Remove(20020, NET_FW_IP_PROTOCOL_TCP), FW_E_NOT_FOUND);
    EXPECT_EQ(Model().ports.size(), 1u);
}

TEST_F(NetFwTest, EntriesWithoutTheirKeyOrWithBadValuesAreRefused) {
    // Taken before the first refused call and compared at the end, so a refusal that still wrote
    // the model would be noticed even if the stored content came out the same.
    const unsigned long writes = test::FirewallModelWrites();
    // The port cases sit just outside the valid range of 1 to 65535. A port entry also needs one
    // definite protocol and a name, so "any" and a null name are refused even with the valid port
    // 80.
    struct Case {
        LONG port;
        NET_FW_IP_PROTOCOL protocol;
        const char16_t* name;
        HRESULT result;
    } cases[] = {
        {0, NET_FW_IP_PROTOCOL_TCP, u"No port", E_INVALIDARG},
        {65536, NET_FW_IP_PROTOCOL_TCP, u"Too high", E_INVALIDARG},
        {80, NET_FW_IP_PROTOCOL_ANY, u"Any protocol", E_INVALIDARG},
        {80, NET_FW_IP_PROTOCOL_TCP, nullptr, E_INVALIDARG},
    };
    for (const Case& c : cases) EXPECT_EQ(AddPort(c.port, c.protocol, c.name), c.result) << c.port;

    Ref<INetFwProfile> profile;
    ASSERT_EQ(CurrentProfile(&profile), S_OK);
    Ref<INetFwAuthorizedApplications> apps;
    ASSERT_EQ(profile->get_AuthorizedApplications(&apps), S_OK);
    Ref<INetFwAuthorizedApplication> app;
    ASSERT_EQ(Create(CLSID_NetFwAuthorizedApplication, IID_INetFwAuthorizedApplication, &app), S_OK);
    // The image path is an application's key, so a name alone is not enough to add it.
    ASSERT_EQ(app->put_Name(Bstr(u"No path")), S_OK);
    EXPECT_EQ(apps->Add(app.p), E_INVALIDARG);

    Ref<INetFwRule> rule;
    ASSERT_EQ(Create(CLSID_NetFwRule, IID_INetFwRule, &rule), S_OK);
    // These setters check their values at once, before the rule belongs to any collection. 257 is
    // one above the value for any protocol (256), 8 is no profile bit, and 2 follows block (0) and
    // allow (1). The refused empty name leaves the rule unnamed for the Add below.
    EXPECT_EQ(rule->put_Name(Bstr(u"")), E_INVALIDARG);
    EXPECT_EQ(rule->put_Protocol(257), E_INVALIDARG);
    EXPECT_EQ(rule->put_Profiles(8), E_INVALIDARG);
    EXPECT_EQ(rule->put_Action(static_cast<NET_FW_ACTION>(2)), E_INVALIDARG);
    Ref<INetFwPolicy2> policy2;
    ASSERT_EQ(Create(CLSID_NetFwPolicy2, IID_INetFwPolicy2, &policy2), S_OK);
    Ref<INetFwRules> rules;
    ASSERT_EQ(policy2->get_Rules(&rules), S_OK);
    EXPECT_EQ(rules->Add(rule.p), E_INVALIDARG);  // no name
    EXPECT_EQ(rules->Add(nullptr), E_POINTER);
    EXPECT_EQ(test::FirewallModelWrites(), writes);
}

TEST_F(NetFwTest, ApplicationsAreKeyedByTheirPathWithoutRegardToCase) {
    Ref<INetFwProfile> profile;
    ASSERT_EQ(CurrentProfile(&profile), S_OK);
    Ref<INetFwAuthorizedApplications> apps;
    ASSERT_EQ(profile->get_AuthorizedApplications(&apps), S_OK);
    // Both passes register the same path in different case; the first letter of the name picks the
    // spelling.
    for (const char16_t* name : {u"First", u"Second"}) {
        Ref<INetFwAuthorizedApplication> app;
        ASSERT_EQ(Create(CLSID_NetFwAuthorizedApplication, IID_INetFwAuthorizedApplication, &app), S_OK);
        ASSERT_EQ(app->put_ProcessImageFileName(Bstr(name[0] == u'F' ? u"C:\\Program Files\\Kestrova\\Agent.exe"
                                                                      : u"c:\\program files\\kestrova\\AGENT.EXE")),
                  S_OK);
        ASSERT_EQ(app->put_Name(Bstr(name)), S_OK);
        ASSERT_EQ(apps->Add(app.p), S_OK);
    }
    auto model = Model();
    ASSERT_EQ(model.applications.size(), 1u);  // the second replaced the first
    EXPECT_EQ(model.applications[0].name, u"Second");
    // put_Enabled was never called, so a new application entry starts enabled, unlike a new rule,
    // which starts disabled.
    EXPECT_TRUE(model.applications[0].enabled);

    Ref<INetFwAuthorizedApplication> found;
    ASSERT_EQ(apps->Item(Bstr(u"C:\\PROGRAM FILES\\KESTROVA\\agent.exe"), &found), S_OK);
    ASSERT_EQ(found->put_Enabled(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(Model().applications[0].enabled);
    ASSERT_EQ(apps->Remove(Bstr(u"C:\\Program Files\\Kestrova\\Agent.exe")), S_OK);
    VARIANT_BOOL on = VARIANT_FALSE;
    EXPECT_EQ(found->get_Enabled(&on), FW_E_NOT_FOUND);
    EXPECT_EQ(apps->Remove(Bstr(u"C:\\Program Files\\Kestrova\\Agent.exe")), FW_E_NOT_FOUND);
}

// Unlike ports and applications, rules have no key that makes Add replace an earlier one. Names
// may repeat, and an id tells the stored rules apart.
TEST_F(NetFwTest, RulesOfOneNameCoexistAndAreRemovedTogether) {
    Ref<INetFwPolicy2> policy2;
    ASSERT_EQ(Create(CLSID_NetFwPolicy2, IID_INetFwPolicy2, &policy2), S_OK);
    Ref<INetFwRules> rules;
    ASSERT_EQ(policy2->get_Rules(&rules), S_OK);
    for (const char16_t* app : {u"C:\\one.exe", u"C:\\two.exe"}) {
        Ref<INetFwRule> rule;
        ASSERT_EQ(Create(CLSID_NetFwRule, IID_INetFwRule, &rule), S_OK);
        // A new rule's defaults, as on Windows.
        VARIANT_BOOL on = VARIANT_TRUE;
        // The starting values for enabled, protocol, profiles and action all differ from the
        // expected defaults, so a getter that leaves its output untouched is caught.
        LONG protocol = 0, profiles = 0;
        NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
        ASSERT_EQ(rule->get_Enabled(&on), S_OK);
        ASSERT_EQ(rule->get_Protocol(&protocol), S_OK);
        ASSERT_EQ(rule->get_Profiles(&profiles), S_OK);
        ASSERT_EQ(rule->get_Action(&action), S_OK);
        EXPECT_EQ(on, VARIANT_FALSE);
        EXPECT_EQ(protocol, NET_FW_IP_PROTOCOL_ANY);
        EXPECT_EQ(profiles, NET_FW_PROFILE2_ALL);
        EXPECT_EQ(action, NET_FW_ACTION_ALLOW);
        ASSERT_EQ(rule->put_Name(Bstr(u"Kestrova Agent")), S_OK);
        ASSERT_EQ(rule->put_ApplicationName(Bstr(app)), S_OK);
        ASSERT_EQ(rules->Add(rule.p), S_OK);
    }
    auto model = Model();
    ASSERT_EQ(model.rules.size(), 2u);
    EXPECT_NE(model.rules[0].id, model.rules[1].id);

    Ref<INetFwRule> first;
    // Lookup by name ignores case, and with two matches it returns the one added first.
    ASSERT_EQ(rules->Item(Bstr(u"KESTROVA AGENT"), &first), S_OK);
    BSTR app = nullptr;
    ASSERT_EQ(first->get_ApplicationName(&app), S_OK);
    EXPECT_EQ(Take(app), u"C:\\one.exe");
    // A renamed rule is still the same rule to the object that holds it.
    ASSERT_EQ(first->put_Name(Bstr(u"Renamed")), S_OK);
    ASSERT_EQ(first->put_Enabled(VARIANT_TRUE), S_OK);
    model = Model();
    EXPECT_EQ(model.rules[0].name, u"Renamed");
    EXPECT_TRUE(model.rules[0].enabled);
    EXPECT_FALSE(model.rules[1].enabled);

    // The old name is restored so that both rules match again; Remove by name then has to take
    // both, not just the first match.
    ASSERT_EQ(first->put_Name(Bstr(u"Kestrova Agent")), S_OK);
    ASSERT_EQ(rules->Remove(Bstr(u"kestrova agent")), S_OK);
    EXPECT_TRUE(Model().rules.empty());
    VARIANT_BOOL on = VARIANT_FALSE;
    EXPECT_EQ(first->get_Enabled(&on), FW_E_NOT_FOUND);
}

TEST_F(NetFwTest, TheModelTextRoundTripsAndRefusesWhatIsNoModel) {
    detail::FirewallModel model;
    model.currentProfile = detail::kFwPublic;
    model.profiles[detail::kFwDomain].firewallEnabled = false;
    model.profiles[detail::kFwPublic].notificationsDisabled = true;
    // The name holds characters that matter to a line-based key=value text: an equals sign, a
    // backslash, a tab and a line break. Unless they are escaped, the value would be cut short or
    // split into extra lines.
    model.ports.push_back({443, 17, u"A=B \\ tab\there\r\nnext", false});
    model.applications.push_back({u"C:\\Pr\u00f6gram\\\u4e2d.exe", u"", true});
    detail::FwRule rule;
    rule.id = 4;
    // The semicolon and brackets look like a comment and a section header, but inside a value they
    // must stay plain text.
    rule.name = u"Rule; [not a section]";
    rule.description = u"line1\nline2";
    rule.action = 0;
    rule.enabled = true;
    rule.protocol = 17;
    // 5 combines domain (1) and public (4), so a partial mask has to survive the round trip as
    // well.
    rule.profiles = 5;
    model.rules.push_back(rule);
    // Must stay above each rule id in use (4 here), or the parser refuses the text.
    model.nextRuleId = 9;

    detail::FirewallModel back;
    ASSERT_TRUE(detail::ParseFirewallModel(detail::FormatFirewallModel(model), back));
    // Comparing the formatted texts covers the written fields that have no check of their own
    // below.
    EXPECT_EQ(detail::FormatFirewallModel(back), detail::FormatFirewallModel(model));
    EXPECT_EQ(back.currentProfile, detail::kFwPublic);
    EXPECT_FALSE(back.profiles[detail::kFwDomain].firewallEnabled);
    ASSERT_EQ(back.ports.size(), 1u);
    EXPECT_EQ(back.ports[0].name, model.ports[0].name);
    EXPECT_EQ(back.applications[0].imageFileName, model.applications[0].imageFileName);
    EXPECT_EQ(back.rules[0].description, u"line1\nline2");
    EXPECT_EQ(back.rules[0].profiles, 5);

    // Each text breaks one rule: unknown profile or section, port or protocol out of range, an
    // entry without its key, a rule id that clashes, a malformed flag or escape, or a line without
    // an equals sign.
    const char* bad[] = {
        "CurrentProfile=work\n",
        "[Profile home]\n",
        "[Port]\nPort=0\n",
        "[Port]\nPort=80\nProtocol=256\n",
        "[Port]\nName=no port\n",
        "[Application]\nName=no path\n",
        "NextRuleId=2\n[Rule]\nId=2\n",                     // an id at or above the next one
        "NextRuleId=5\n[Rule]\nId=1\n[Rule]\nId=1\n",       // twice the same id
        "[Port]\nPort=80\nEnabled=yes\n",
        "[Port]\nPort=80\nName=bad \\q escape\n",
        "[Other]\n",
        "no equals sign\n",
    };
    for (const char* text : bad) EXPECT_FALSE(detail::ParseFirewallModel(text, back)) << text;
    // Comments, blank lines, CRLF line ends and an unknown key are tolerated, although an unknown
    // section is refused above.
    EXPECT_TRUE(detail::ParseFirewallModel("; a comment\r\n\r\nUnknownKey=1\r\n", back));
}

TEST_F(NetFwTest, AModelThatCannotBeReadFailsEveryCallAndIsLeftAlone) {
    std::filesystem::create_directories(RootPath() + "/firewall");
    { std::ofstream(RootPath() + "/firewall/rules") << "[Port]\nPort=eighty\n"; }
    const std::string before = ModelText();
    Ref<INetFwMgr> manager;
    Ref<INetFwPolicy> policy;
    Ref<INetFwProfile> profile;
    // Making the manager and fetching the policy still succeed with a broken model; the error
    // first appears when the current profile is asked for.
    ASSERT_EQ(Create(CLSID_NetFwMgr, IID_INetFwMgr, &manager), S_OK);
    ASSERT_EQ(manager->get_LocalPolicy(&policy), S_OK);
    EXPECT_EQ(policy->get_CurrentProfile(&profile), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(profile.p, nullptr);
    Ref<INetFwPolicy2> policy2;
    ASSERT_EQ(Create(CLSID_NetFwPolicy2, IID_INetFwPolicy2, &policy2), S_OK);
    // A write has to fail as well, instead of starting from defaults and saving them over the text
    // that could not be parsed.
    EXPECT_EQ(policy2->put_FirewallEnabled(NET_FW_PROFILE2_ALL, VARIANT_TRUE), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(ModelText(), before);
}

// Every add changes one shared model, so two unsynchronised load-and-save sequences would drop an
// entry. The final count and lookups would reveal that even if each call had reported S_OK.
TEST_F(NetFwTest, ChangesFromManyThreadsAtOnceAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kPorts = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            // COM is initialised per thread, so the fixture's call is not relied on here. A failed
            // call must not be paired with CoUninitialize, hence the early return.
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
                ++failures;
                return;
            }
            // Each thread has its own block of 100 numbers, for example thread 3 with i = 4 adds
            // 10304. As kPorts is below 100 the blocks never overlap, so all 80 adds create new
            // entries and none replaces another.
            for (int i = 0; i < kPorts; ++i)
                if (AddPort(10000 + t * 100 + i, NET_FW_IP_PROTOCOL_TCP, u"Port") != S_OK) ++failures;
            CoUninitialize();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto model = Model();
    EXPECT_EQ(model.ports.size(), static_cast<std::size_t>(kThreads * kPorts));
    // The right count alone could hide a wrong port, so each expected key is looked up too; 6 is
    // the protocol number of TCP.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPorts; ++i) EXPECT_NE(model.FindPort(10000 + t * 100 + i, 6), nullptr);
}

TEST_F(NetFwTest, TheTableAcceptsEnabledPortsAndDropsDisabledOnesWhileTheProfileIsOn) {
    detail::FirewallModel model;
    model.ports.push_back({20020, 6, u"Enabled", true});
    // The quote and semicolons would end one command and begin another if the name were written
    // into the output.
    model.ports.push_back({20021, 6, u"Disabled\" ; flush ruleset ; \"", false});
    model.ports.push_back({5353, 17, u"Datagrams", false});
    const std::string on = detail::NftablesCommands(model);
    // Deleting a table that does not exist is an error in nft, so it is added first, then deleted
    // with its old rules, then added empty. The chain's policy accepts by default, which is why a
    // disabled port needs a drop rule of its own.
    EXPECT_EQ(on,
              "add table inet kestrova\n"
              "delete table inet kestrova\n"
              "add table inet kestrova\n"
              "add chain inet kestrova input { type filter hook input priority 0 ; policy accept ; }\n"
              "add rule inet kestrova input tcp dport 20020 accept\n"
              "add rule inet kestrova input tcp dport 20021 drop\n"
              "add rule inet kestrova input udp dport 5353 drop\n");
    EXPECT_EQ(on.find("flush"), std::string::npos);  // names never reach the commands

    model.profiles[detail::kFwPrivate].firewallEnabled = false;  // the current profile
    // With the current profile off no port rule is written at all, so the disabled ports are not
    // dropped either.
    EXPECT_EQ(detail::NftablesCommands(model).find("add rule"), std::string::npos);
    model.profiles[detail::kFwPrivate].firewallEnabled = true;
    // The commands follow the current profile alone, so switching public off must leave the drop
    // rules in place.
    model.profiles[detail::kFwPublic].firewallEnabled = false;  // another one
    EXPECT_NE(detail::NftablesCommands(model).find("dport 20021 drop"), std::string::npos);
}

TEST_F(NetFwTest, WithoutTheSettingTheModelStaysUnderTheRootAndTheFirstChangeSaysSo) {
    ASSERT_EQ(AddPort(20020, NET_FW_IP_PROTOCOL_TCP, u"One"), S_OK);
    ASSERT_EQ(AddPort(20021, NET_FW_IP_PROTOCOL_TCP, u"Two"), S_OK);
    const auto entries = test::ReadEventLog();
    // Two ports were added but one entry is expected: the warning comes with the first change and
    // is not repeated.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, u"Firewall");
    EXPECT_EQ(entries[0].type, EVENTLOG_WARNING_TYPE);
    ASSERT_EQ(entries[0].strings.size(), 1u);
    const std::string text = Utf16ToUtf8(entries[0].strings[0]);
    EXPECT_NE(text.find(RootPath() + "/firewall/rules only"), std::string::npos) << text;
    EXPECT_NE(text.find("do not ask for nftables"), std::string::npos) << text;
    EXPECT_EQ(Model().ports.size(), 2u);
}

TEST_F(NetFwTest, AStoppedFirewallServiceMakesNoManagerOrPolicy) {
    {
        std::filesystem::create_directories(RootPath() + "/firewall");
        // The enclosing block closes the stream, so the setting is on disk before the service
        // state changes.
        std::ofstream(RootPath() + "/firewall/settings") << "nftables=0\n";
    }
    test::SetFirewallServiceStopped(true);
    Ref<INetFwProfile> profile;
    // 1062 is the Win32 error ERROR_SERVICE_NOT_ACTIVE. The failure already occurs when the
    // manager is created, and CurrentProfile passes it on.
    EXPECT_EQ(CurrentProfile(&profile), HRESULT_FROM_WIN32(1062));
    Ref<INetFwPolicy2> policy2;
    EXPECT_EQ(Create(CLSID_NetFwPolicy2, IID_INetFwPolicy2, &policy2), HRESULT_FROM_WIN32(1062));
    EXPECT_EQ(policy2.p, nullptr);
    // The entries themselves can still be made; other settings stay.
    Ref<INetFwOpenPort> entry;
    EXPECT_EQ(Create(CLSID_NetFwOpenPort, IID_INetFwOpenPort, &entry), S_OK);
    test::SetFirewallServiceStopped(false);
    // The same Ref can be used again because the failed call above stored nothing in it.
    EXPECT_EQ(CurrentProfile(&profile), S_OK);
    std::ifstream in(RootPath() + "/firewall/settings");
    std::stringstream text;
    text << in.rdbuf();
    // An exact comparison: stopping and starting the service must neither drop the existing
    // setting nor leave a line of its own behind.
    EXPECT_EQ(text.str(), "nftables=0\n");
}

}  // namespace
