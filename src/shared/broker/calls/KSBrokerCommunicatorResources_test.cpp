// The resource list against the test broker, and the reading of single resource records.
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSResourceContext.h"
#include "platform/file/Path.h"
#include "shared/broker/calls/BrokerReplyTest.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kes::test::Json;
using kes::test::Member;
using kes::test::RequestMember;
using kes::test::Str;
using kes::test::Struct;

// Turns the string into a type that compares by content; two plain character pointers would be
// compared by address.
std::u16string U(const CKSString& s) { return static_cast<const win::WCHAR*>(s); }

using kes::test::RequestMemberNames;

// The local USB redirector version is read from the installation; tests choose it.
class Communicator : public CKSBrokerCommunicator {
public:
    Communicator() : CKSBrokerCommunicator(nullptr, false, false) {}
    // Replaces the version that ParseResource passes to the USB version check, so one communicator
    // can be used with several local versions in turn.
    void SetUsbRedirectorVersion(const char16_t* text) { m_usbRedirectorVersion = CKSVersion(text); }
};

// Copies the entries into a vector so that tests can check the size and index them. GetNext
// returns the current entry and moves the position on, and the loop ends when the position becomes
// null.
std::vector<CKSResourceContext> Items(const CKSList<CKSResourceContext>& list) {
    std::vector<CKSResourceContext> out;
    for (POSITION p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p));
    return out;
}

// Records read straight from a struct, without a broker.
class ParseResourceTest : public kes::test::LoggedTest {
protected:
    // Wraps the given members in a struct and parses it into a new record, so nothing carries over
    // between calls. The local redirector version is set before the parse because the USB check
    // reads it then; tests that don't care about USB get 6.2.0.
    CKSResourceContext Parse(const std::string& members, const char16_t* local = u"6.2.0") {
        communicator.SetUsbRedirectorVersion(local);
        kes::test::ParsedReply reply(Struct(members));
        CKSRpcArgs args(reply.value);
        CKSResourceContext resource;
        EXPECT_TRUE(communicator.ParseResource(args, &resource));
        return resource;
    }
    Communicator communicator;
};

// A default-constructed argument set has no members at all, yet parsing succeeds, which shows that
// no member is required.
TEST_F(ParseResourceTest, NullRecordIsTheOnlyFailure) {
    CKSRpcArgs args;
    EXPECT_FALSE(communicator.ParseResource(args, nullptr));
    CKSResourceContext resource;
    EXPECT_TRUE(communicator.ParseResource(args, &resource));
    EXPECT_EQ(resource.m_type, CKSResourceContext::TYPE_DESKTOP);
}

// The first record has only the numeric id, which must come back as the text "42". The second has
// both ids, and RESOURCE_ID must win.
TEST_F(ParseResourceTest, IdsNamesAndDescription) {
    CKSResourceContext a = Parse(Member("CONNECTION_ID", "<int>42</int>") + Member("DISPLAY_NAME", Str("Lab PC")));
    EXPECT_EQ(U(a.m_resourceInfo.m_resourceId), u"42");
    EXPECT_EQ(U(a.m_description), u"Lab PC");  // no DESCRIPTION: a copy of the display name

    // DESCRIPTION is deliberately an integer here. Since the member is present, the display name
    // "Nine" must not be copied in its place.
    CKSResourceContext b = Parse(Member("RESOURCE_ID", Str("R-9")) + Member("CONNECTION_ID", "<int>42</int>") +
                                 Member("NAME", Str("vm9")) + Member("ADDRESS", Str("10.1.2.3")) +
                                 Member("DISPLAY_NAME", Str("Nine")) + Member("DESCRIPTION", "<int>5</int>") +
                                 Member("OS", Str("WIN11")));
    EXPECT_EQ(U(b.m_resourceInfo.m_resourceId), u"R-9");
    EXPECT_EQ(U(b.m_resourceInfo.m_name), u"vm9");
    EXPECT_EQ(U(b.m_address), u"10.1.2.3");
    EXPECT_TRUE(b.m_description.IsEmpty());  // present but not text
    EXPECT_EQ(U(b.m_resourceInfo.m_os), u"WIN11");
}

// A record that leaves out the optional members is read without a fault being made for any of
// them: the record's error stays as the reply left it, and what was given is read.
TEST_F(ParseResourceTest, AbsentMembersLeaveNoFault) {
    // The steps of Parse are written out here because the test needs the argument set itself after
    // the parse, to look at its error state.
    communicator.SetUsbRedirectorVersion(u"6.2.0");
    kes::test::ParsedReply reply(Struct(Member("RESOURCE_ID", Str("R-1")) + Member("ALLOW_INVITE", "<boolean>1</boolean>")));
    CKSRpcArgs args(reply.value);
    CKSResourceContext resource;
    ASSERT_TRUE(communicator.ParseResource(args, &resource));
    // ParseResource probes for many members that this record lacks, and none of those probes may
    // leave an error behind.
    EXPECT_EQ(args.GetErrorCode(), 0);
    EXPECT_TRUE(args.GetErrorText().IsEmpty());
    EXPECT_EQ(U(resource.m_resourceInfo.m_resourceId), u"R-1");
    EXPECT_TRUE(resource.m_allowInvite);
    EXPECT_FALSE(resource.m_assigned);
    EXPECT_EQ(resource.m_type, CKSResourceContext::TYPE_DESKTOP);
}

// Each row gives the members sent and the assigned flag, release flag, type and lease expected
// from them. Types are 0 for a desktop and 1 for an application, and leases are in milliseconds.
// The first three rows fix the precedence: RELEASABLE sets both flags, and a newer member then
// changes only its own.
TEST_F(ParseResourceTest, FlagsTypeAndLease) {
    struct Case {
        const char* what;
        std::string members;
        bool assigned, allowRelease;
        std::int32_t type;
        std::uint64_t lease;
    } cases[] = {
        {"releasable then allow_release", Member("RELEASABLE", "<boolean>1</boolean>") +
                                              Member("ALLOW_RELEASE", "<boolean>0</boolean>"),
         true, false, 0, 0},
        {"releasable alone", Member("RELEASABLE", "<boolean>1</boolean>"), true, true, 0, 0},
        {"newer members win", Member("RELEASABLE", "<boolean>1</boolean>") + Member("ASSIGNED", "<boolean>0</boolean>"),
         false, true, 0, 0},
        {"boolean sent as int", Member("ASSIGNED", "<int>1</int>"), false, false, 0, 0},
        {"application", Member("TYPE", Str("APPLICATION")), false, false, 1, 0},
        {"lower case type", Member("TYPE", Str("application")), false, false, 0, 0},
        {"lease", Member("LEASE", "<int>3600</int>"), false, false, 0, 3600000u},
        {"no limit", Member("LEASE", "<int>-1</int>"), false, false, 0, 4294967295u},
        {"negative", Member("LEASE", "<int>-5</int>"), false, false, 0, 0},
        {"long lease", Member("LEASE", "<int>5000000</int>"), false, false, 0, 5000000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets its own record, so a flag set by one row cannot hide a missing read in
        // the next.
        CKSResourceContext r = Parse(c.members);
        EXPECT_EQ(r.m_assigned, c.assigned);
        EXPECT_EQ(r.m_allowRelease, c.allowRelease);
        EXPECT_EQ(r.m_type, c.type);
        EXPECT_EQ(r.m_lease, c.lease);
    }
    // These four flags don't affect one another, so a single record can cover them all.
    CKSResourceContext flags = Parse(Member("ALLOW_INVITE", "<boolean>1</boolean>") +
                                     Member("CONFIGURABLE", "<boolean>1</boolean>") +
                                     Member("POWER_CONTROL_ENABLED", "<boolean>1</boolean>") +
                                     Member("USB_ALLOW_ALL", "<boolean>1</boolean>"));
    EXPECT_TRUE(flags.m_allowInvite);
    EXPECT_TRUE(flags.m_configurable);
    EXPECT_TRUE(flags.m_usbPolicy.m_powerControlEnabled);
    EXPECT_TRUE(flags.m_usbPolicy.m_allowAll);
}

TEST_F(ParseResourceTest, UsbVersionAgainstTheLocalRedirector) {
    // The local version is the default 6.2.0, and the reply's 4.1 is not supported against it. The
    // enabled flag must therefore end up false although the reply sent it as true. The version
    // itself is still stored, hence the check of its minor number.
    CKSResourceContext old = Parse(Member("RESOURCE_ID", Str("R1")) + Member("USB_ENABLED", "<boolean>1</boolean>") +
                                   Member("USB_VERSION", Str("4.1")));
    EXPECT_FALSE(old.m_usbPolicy.m_usbEnabled);
    EXPECT_FALSE(old.m_usbPolicy.m_usbVersionSupported);
    EXPECT_EQ(old.m_usbPolicy.m_usbVersion.m_minor, 1);

    // With a local version of 0.0.0 the same 4.1 is accepted, so the refusal above comes from the
    // comparison and not from the reply alone.
    CKSResourceContext none = Parse(Member("USB_VERSION", Str("4.1")), u"0.0.0");
    EXPECT_TRUE(none.m_usbPolicy.m_usbVersionSupported);

    // A record without USB_VERSION counts as supported, but leaves a log line. The line names the
    // resource, which works only because ParseResource reads the id before the USB members.
    CKSResourceContext missing = Parse(Member("RESOURCE_ID", Str("R2")), u"5.3.0");
    EXPECT_TRUE(missing.m_usbPolicy.m_usbVersionSupported);
    EXPECT_TRUE(Logged("USB version unspecified for resource(R2)"));

    // A device class given without a subclass must still get an entry, with an empty list under
    // key 8. The result of Lookup is what tells this from a class that was not listed.
    CKSResourceContext devices = Parse(Member("USB_AUTHORIZED_TYPES",
                                              "<array><data><value><struct>" + Member("USB_CLASS", "<int>8</int>") +
                                                  "</struct></value></data></array>"));
    CKSList<std::int32_t> subclasses;
    EXPECT_TRUE(devices.m_usbPolicy.m_classSubclasses.Lookup(8, subclasses));
    EXPECT_TRUE(subclasses.IsEmpty());
}

class ResourceCallTest : public kes::test::BrokerStubTest {
protected:
    // The base class goes first because the communicator is pointed at the stub, which has to be
    // there by then.
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<Communicator>();
        kes::test::AimAtStub(*communicator, Stub());
    }
    // Reverse order of SetUp: the communicator is released before the base class tears down its
    // part.
    void TearDown() override {
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    // Builds a scenario in which one method has one reply, given as JSON text. A failed assertion
    // here returns from this helper only; the calling test goes on, with the failure recorded.
    void Reply(const char* method, const std::string& reply) {
        ASSERT_TRUE(Stub().SetScenario(std::string(R"({"methods": {")") + method + R"(": [)" + reply + "]}}"));
    }
    // Gives the outputs values that a successful call would not leave, so that a test can tell an
    // output that was written from one that was not. The list is deliberately not cleared: tests
    // add an entry beforehand to see that GetResourceList removes it.
    bool List(const win::WCHAR* user = nullptr, const win::WCHAR* domain = nullptr,
              const win::WCHAR* location = nullptr) {
        code = -1;
        text = u"stale";
        invitations = -1;
        return communicator->GetResourceList(u"S1", user, domain, location, list, &invitations, &code, &text);
    }
    std::unique_ptr<Communicator> communicator;
    CKSList<CKSResourceContext> list;
    std::int32_t invitations = -1;
    std::int32_t code = -1;
    CKSString text;
};

// The array holds three elements, but the middle one is a string, so two records are expected. The
// second shows the conversions at work: CONNECTION_ID 42 becomes the text "42" and a lease of 60
// becomes 60000. The session id in both comes from the call, as the reply has none.
TEST_F(ResourceCallTest, ListSendsItsMembersAndCopiesEachStruct) {
    Reply("Quillane.connection_list", R"({"result": {"ERROR": 0, "INVITATION_COUNT": 3, "CONNECTION_LIST": [
        {"RESOURCE_ID": "R1", "DISPLAY_NAME": "One", "TYPE": "DESKTOP"},
        "not a struct",
        {"CONNECTION_ID": 42, "DISPLAY_NAME": "Two", "TYPE": "APPLICATION", "LEASE": 60}]}})");
    ASSERT_TRUE(List(u"anna", u"", nullptr)) << code << " " << text.ToStdString();
    EXPECT_EQ(invitations, 3);
    const auto items = Items(list);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(U(items[0].m_resourceInfo.m_resourceId), u"R1");
    EXPECT_EQ(U(items[0].m_sessionId), u"S1");
    EXPECT_EQ(U(items[1].m_resourceInfo.m_resourceId), u"42");
    EXPECT_EQ(items[1].m_type, 1);
    EXPECT_EQ(items[1].m_lease, 60000u);
    EXPECT_EQ(U(items[1].m_sessionId), u"S1");

    // The names are compared in order as well as by content. CALL_GUID comes last and is not set
    // by GetResourceList, so it is added in the common call path. LOCATION_ID is missing because
    // List passed null for it.
    const auto requests = Stub().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.connection_list");
    // A null argument leaves its member out; an empty one is still sent.
    EXPECT_EQ(RequestMemberNames(requests[0]), (std::vector<std::string>{"SESSION_ID", "USERNAME", "DOMAIN", "CALL_GUID"}));
    EXPECT_EQ(RequestMember(requests[0], "SESSION_ID")["value"].Str(), "S1");
    EXPECT_EQ(RequestMember(requests[0], "DOMAIN")["value"].Str(), "");
}

// Sends one form of reply after another through the same fixture, so each step also shows that
// nothing remains from the step before.
TEST_F(ResourceCallTest, ListReplyForms) {
    // No CONNECTION_LIST: the built-in default connection.
    Reply("Quillane.connection_list", R"({"result": {"ERROR": 0}})");
    ASSERT_TRUE(List(u"u", u"d", u"L"));
    auto items = Items(list);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(U(items[0].m_displayName), u"Default Connection");
    EXPECT_EQ(U(items[0].m_description), u"The default connection assigned for current username/passoword");
    // The built-in entry goes through neither ParseResource nor the step that sets the session id,
    // so both ids stay empty.
    EXPECT_TRUE(items[0].m_resourceInfo.m_resourceId.IsEmpty());
    EXPECT_TRUE(items[0].m_sessionId.IsEmpty());
    EXPECT_EQ(items[0].m_type, 0);
    // The missing INVITATION_COUNT is reported as 0, replacing the -1 that List put there.
    EXPECT_EQ(invitations, 0);
    // With all three optional arguments given, LOCATION_ID appears between DOMAIN and CALL_GUID.
    EXPECT_EQ(RequestMemberNames(Stub().Requests()[0]),
              (std::vector<std::string>{"SESSION_ID", "USERNAME", "DOMAIN", "LOCATION_ID", "CALL_GUID"}));

    // An empty array.
    Reply("Quillane.connection_list", R"({"result": {"ERROR": 0, "CONNECTION_LIST": []}})");
    // A list that is present but empty must not bring in the default connection; only an absent
    // member does that.
    EXPECT_TRUE(List());
    EXPECT_TRUE(list.IsEmpty());

    // Not an array: false, the error outputs untouched, an empty list.
    list.AddTail(CKSResourceContext());
    Reply("Quillane.connection_list", R"({"result": {"ERROR": 0, "CONNECTION_LIST": "x"}})");
    EXPECT_FALSE(List());
    EXPECT_TRUE(list.IsEmpty());
    // Still the starting value, because the call returns before it gets to the invitation count.
    EXPECT_EQ(invitations, -1);

    // An error reply empties the list too.
    list.AddTail(CKSResourceContext());
    Reply("Quillane.connection_list", R"({"result": {"ERROR": 21, "ERROR_TEXT": "expired"}})");
    EXPECT_FALSE(List());
    // The broker's own code and text are passed on to the caller as they were sent.
    EXPECT_EQ(code, 21);
    EXPECT_EQ(U(text), u"expired");
    EXPECT_TRUE(list.IsEmpty());

    // A transport failure.
    list.AddTail(CKSResourceContext());
    Reply("Quillane.connection_list", R"({"close": true})");
    EXPECT_FALSE(List());
    // Only a non-zero code is required, since the exact value depends on how the transport reports
    // the closed connection.
    EXPECT_NE(code, 0);
    EXPECT_TRUE(list.IsEmpty());
}

TEST_F(ResourceCallTest, ResourceAndStatusOfTheDesktopInterface) {
    // NOTES is a number here and must be read as empty text without failing the call. "POLICY"
    // must map to assignment kind 2.
    Reply("VM.Get", R"({"result": {"ERROR": 0, "NAME": "vm", "ADDRESS": "h1", "CENTER_ID": "C", "STATUS_CODE": 4,
        "ASSIGNMENT_TYPE": "POLICY", "NOTES": 7}})");
    CKSResourceContext resource;
    ASSERT_TRUE(communicator->GetResource(u"S1", u"D5", resource, &code, &text));
    // The reply carries no id, so "D5" can only come from the argument.
    EXPECT_EQ(U(resource.m_resourceInfo.m_resourceId), u"D5");
    EXPECT_EQ(U(resource.m_resourceInfo.m_name), u"vm");
    EXPECT_EQ(U(resource.m_address), u"h1");
    EXPECT_EQ(U(resource.m_resourceInfo.m_centerId), u"C");
    EXPECT_EQ(resource.m_resourceInfo.m_statusCode, 4);
    EXPECT_EQ(resource.m_resourceInfo.m_assignmentKind, 2);
    EXPECT_TRUE(resource.m_resourceInfo.m_notes.IsEmpty());
    EXPECT_EQ(RequestMemberNames(Stub().Requests()[0]), (std::vector<std::string>{"SESSION_ID", "DESKTOP_ID", "CALL_GUID"}));

    std::int32_t status = -1;
    bool hda = false;
    // The reply has no STATUS_CODE, so the result is false although the broker reported no error.
    // The other flag must be delivered all the same.
    Reply("VM.Status", R"({"result": {"ERROR": 0, "HDA_ENABLED": true}})");
    EXPECT_FALSE(communicator->GetResourceStatus(u"S1", u"D5", status, hda, &code, &text));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(hda);

    // hda is still true from the previous step and this reply does not mention it, so false here
    // shows that the output is reset on each call.
    Reply("VM.Status", R"({"result": {"ERROR": 0, "STATUS_CODE": 9}})");
    EXPECT_TRUE(communicator->GetResourceStatus(u"S1", u"D5", status, hda, &code, &text));
    EXPECT_EQ(status, 9);
    EXPECT_FALSE(hda);

    // Both outputs start with values other than their defaults, so the checks below prove that a
    // failed call resets them instead of leaving them alone.
    status = 5;
    hda = true;
    Reply("VM.Status", R"({"result": {"ERROR": 3}})");
    EXPECT_FALSE(communicator->GetResourceStatus(u"S1", u"D5", status, hda, &code, &text));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(hda);
}

}  // namespace
