// The collaboration and administrative calls against the test broker.
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSResourceContext.h"
#include "platform/file/Path.h"
#include "platform/security/Identity.h"
#include "shared/broker/calls/KSCollaborationReplies.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/devices/KSWmi.h"
#include "shared/logging/Log.h"
#include "support/BrokerStub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kes::test::BrokerStubTest;
using kes::test::Json;
using Lines = std::vector<std::string>;

// Turns the product's string into a std::string so that results can be compared with plain
// literals and printed when a check fails.
std::string Narrow(const CKSString& text) { return text.ToStdString(); }

// "NAME=type:value" per member in wire order; CALL_GUID without its value.
Lines MemberLines(const Json& request) {
    Lines lines;
    for (const auto& m : request["members"].Items()) {
        const std::string name = m["name"].Str();
        // The CALL_GUID value is left out of the comparison, but its line stays, so the expected
        // lists still check that the member is there and that it comes last.
        if (name == "CALL_GUID") {
            lines.push_back(name);
            continue;
        }
        std::string type = m["type"].Str();
        // XML-RPC has two spellings for the same 32-bit integer, i4 and int. Folding them into one
        // lets the expected lists write int whichever spelling was sent.
        if (type == "i4") type = "int";
        lines.push_back(name + "=" + type + ":" + m["value"].Str());
    }
    return lines;
}

// Gives each test a new communicator aimed at the stub broker, plus the two outputs most calls
// fill. A test usually scripts an answer with Reply, makes the call, then reads LastRequest to see
// what went over the wire. GoogleTest builds a new fixture object per test, so code and text begin
// at their marker values each time.
class BrokerAdminCallTest : public BrokerStubTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because AimAtStub below needs the stub it provides.
        BrokerStubTest::SetUp();
        // The second argument, the instance id, is empty here, so the CheckAccess requests of this
        // communicator have no AGENT_INSTANCE_UUID member. The test that needs one builds its own
        // communicator.
        communicator = std::make_unique<CKSBrokerCommunicator>(u"AGENT-1", u"", u"KestrovaAgent", nullptr, false,
                                                               false, nullptr);
        kes::test::AimAtStub(*communicator, Stub());
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the communicator goes before the base class cleans
        // up what it was aimed at.
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    // Scripts the answer for one method. Reply("VM.Add", R) builds {"methods": {"VM.Add": [R]}},
    // pasting both strings in unescaped, so replyJson must be valid JSON by itself. One scripted
    // answer can serve several calls, as the operation reports below rely on. A failed ASSERT_TRUE
    // here leaves only this helper; the test goes on, with the failure recorded.
    void Reply(const std::string& method, const std::string& replyJson) {
        ASSERT_TRUE(Stub().SetScenario(R"({"methods": {")" + method + R"(": [)" + replyJson + "]}}"));
    }
    Json LastRequest() {
        const auto requests = Stub().Requests();
        // With nothing recorded this gives an empty Json, since back() on an empty container is
        // undefined. The checks that follow then fail on their values.
        return requests.empty() ? Json() : requests.back();
    }
    std::unique_ptr<CKSBrokerCommunicator> communicator;
    // Neither marker is a success result: a call that forgets to write its code or text leaves -1
    // or "untouched" behind, which the checks would catch.
    std::int32_t code = -1;
    CKSString text{u"untouched"};
};

// Table test of the request side. Each row holds a method name, a call and the members it must
// send, and the loop at the end runs them one after another against a bare success reply. The
// lambdas capture by reference, so the locals above the table are shared between rows and must
// live until the loop is done.
TEST_F(BrokerAdminCallTest, EachCallSendsItsMembersInOrder) {
    std::vector<CKSString> names, intervalTexts;
    std::vector<std::int32_t> ids, intervals;
    bool allow = false, enrolled = false;
    std::vector<KSINVITATIONINFO> invites;
    CKSList<KSLOCATIONINFO> locations;
    CKSString user;
    CKSResourceContext resource;
    KSUserInfo userInfo;
    CKSList<KSCenterInfo> centers;
    CKSList<CKSResourceContext> resources;
    CKSList<KSUserInfo> users;
    win::BSTR job = nullptr;
    std::int32_t status = 0;
    // Kept in a local because the GetSessionImage row takes c_str() only when its lambda runs; a
    // pointer into a temporary would be dangling by then.
    const std::u16string image = kes::broker::SessionImagePath();
    CKSBrokerCommunicator& c = *communicator;
    struct Case {
        const char* method;
        // Returns true for the outcome the row expects. Rows whose call cannot succeed without a
        // further reply member negate the result, so the loop can use one check for them all.
        std::function<bool()> call;
        // The whole list is compared, so a missing, extra or reordered member fails. Watch how
        // absent values are treated: many null or empty arguments have no member at all, while
        // EXPIRATION_INTERVAL, DOMAIN and the NAME of Center.Find are sent as empty strings.
        Lines members;
    } cases[] = {
        {"Quillane.cancel_invite", [&] { return c.CancelInvite(u"S1", 12, &code, &text); },
         {"SESSION_ID=string:S1", "INVITE_ID=int:12", "CALL_GUID"}},
        {"Quillane.decline_invite", [&] { return c.DeclineInvite(u"S1", -3, &code, &text); },
         {"SESSION_ID=string:S1", "INVITE_ID=int:-3", "CALL_GUID"}},
        {"Quillane.is_hover_menu_allowed", [&] { return c.IsHoverMenuAllowed(u"S1", &code, &text); },
         {"SESSION_ID=string:S1", "CALL_GUID"}},
        {"Quillane.collaboration_request",
         [&] { return c.CollaborationRequest(u"S1", u"R1", u"U9", u"60", u"see you", true, u"Desk", &code, &text); },
         {"SESSION_ID=string:S1", "RESOURCE_ID=string:R1", "INVITE_USER_ID=string:U9", "EXPIRATION_INTERVAL=string:60",
          "INVITE_NOTES=string:see you", "SEND_INVITE_EMAIL=boolean:1", "DISPLAY_NAME=string:Desk", "CALL_GUID"}},
        {"Quillane.collaboration_request",
         [&] { return c.CollaborationRequest(u"S1", u"R1", u"U9", u"", nullptr, false, u"Desk", &code, &text); },
         {"SESSION_ID=string:S1", "RESOURCE_ID=string:R1", "INVITE_USER_ID=string:U9", "EXPIRATION_INTERVAL=string:",
          "SEND_INVITE_EMAIL=boolean:0", "DISPLAY_NAME=string:Desk", "CALL_GUID"}},
        {"Quillane.get_invite_users",
         [&] { return c.GetInviteUserList(u"S1", u"R1", names, ids, intervals, intervalTexts, allow, &code, &text); },
         {"SESSION_ID=string:S1", "RESOURCE_ID=string:R1", "CALL_GUID"}},
        {"Quillane.get_invite_list", [&] { return c.GetInviteList(u"S1", invites, &code, &text); },
         {"SESSION_ID=string:S1", "CALL_GUID"}},
        {"Quillane.location_list", [&] { return !c.GetLocationList(u"S1", locations, &code, &text); },
         {"SESSION_ID=string:S1", "CALL_GUID"}},  // no LOCATION_LIST: false
        {"Quillane.session_image", [&] { return c.GetSessionImage(u"S1", image.c_str(), &code, &text); },
         {"SESSION_ID=string:S1", "CALL_GUID"}},
        {"Quillane.check_enrollment", [&] { return c.CheckEnrollment(u"CARD7", enrolled, user, &code, &text); },
         {"USER_ID=string:CARD7", "CALL_GUID"}},
        {"VM.Add",
         [&] {
             // Assignment kind 2 goes out as POLICY. In the VM.Assign rows below, 1 becomes HARD
             // and 7 gives no ASSIGNMENT_TYPE. VM.Add sends both USER_ID and USERNAME, whereas
             // VM.Assign sends USERNAME only in the row where the id is empty. The OS "unKnown"
             // has no member in this mixed case, nor has the empty display name.
             return c.AddResource(u"S1", u"vm1", u"", u"10.1.1.1", u"unKnown", u"U1", u"bob", 2, u"pol", u"", u"n",
                                  resource, &code, &text);
         },
         {"SESSION_ID=string:S1", "NAME=string:vm1", "ADDRESS=string:10.1.1.1", "USER_ID=string:U1",
          "USERNAME=string:bob", "ASSIGNMENT_TYPE=string:POLICY", "POLICY_NAME=string:pol", "NOTES=string:n",
          "CALL_GUID"}},
        {"User.Add",
         [&] {
             // The user is not local (LOCAL is 0), so the authentication server goes along as
             // AUTH_SERVER. The empty role and the null notes leave no member.
             return c.AddUser(u"S1", u"bob", u"CORP", u"pw", u"Bob", false, u"", u"pol", u"radius1", nullptr,
                              userInfo, &code, &text);
         },
         {"SESSION_ID=string:S1", "USERNAME=string:bob", "DISPLAY_NAME=string:Bob", "LOCAL=boolean:0",
          "DOMAIN=string:CORP", "PASSWORD=string:pw", "POLICY_NAME=string:pol", "AUTH_SERVER=string:radius1",
          "CALL_GUID"}},
        {"User.Add",
         [&] {
             // For a local user the authentication server is dropped: "ignored" appears nowhere in
             // the members. DOMAIN is still sent though empty, and the role and notes, now given,
             // get their members.
             return c.AddUser(u"S1", u"bob", u"", u"pw", u"Bob", true, u"admin", nullptr, u"ignored", u"x", userInfo,
                              &code, &text);
         },
         {"SESSION_ID=string:S1", "USERNAME=string:bob", "DISPLAY_NAME=string:Bob", "LOCAL=boolean:1",
          "DOMAIN=string:", "PASSWORD=string:pw", "ROLE_NAME=string:admin", "NOTES=string:x", "CALL_GUID"}},
        {"VM.Assign",
         [&] { return c.AssignResource(u"S1", u"U1", u"bob", 1, u"Desk", u"", u"pool", u"D9", &code, &text); },
         {"SESSION_ID=string:S1", "USER_ID=string:U1", "ASSIGNMENT_TYPE=string:HARD", "POOL_NAME=string:pool",
          "DESKTOP_ID=string:D9", "DESKTOP_NAME=string:Desk", "CALL_GUID"}},
        {"VM.Assign",
         [&] { return c.AssignResource(u"S1", u"", u"bob", 7, nullptr, nullptr, nullptr, nullptr, &code, &text); },
         {"SESSION_ID=string:S1", "USERNAME=string:bob", "CALL_GUID"}},
        {"Broker.Logout", [&] { return c.BrokerLogout(u"S1", &code, &text); }, {"SESSION_ID=string:S1", "CALL_GUID"}},
        {"Center.Find", [&] { return c.FindCenter(u"S1", nullptr, u"", centers, &code, &text); },
         {"SESSION_ID=string:S1", "NAME=string:", "CALL_GUID"}},
        {"VM.Find", [&] { return c.FindResource(u"S1", u"", u"Desk", nullptr, u"H1", u"", resources, &code, &text); },
         {"SESSION_ID=string:S1", "DISPLAY_NAME=string:Desk", "HOST_UUID=string:H1", "CALL_GUID"}},
        {"User.Find", [&] { return c.FindUser(u"S1", u"bob", nullptr, u"", nullptr, users, &code, &text); },
         {"SESSION_ID=string:S1", "USERNAME=string:bob", "CALL_GUID"}},
        {"Center.Refresh.Start", [&] { return !c.RefreshCenter(u"S1", u"C1", 2, &job, &code, &text); },
         {"SESSION_ID=string:S1", "CENTER_ID=string:C1", "TYPE=string:POWER", "CALL_GUID"}},  // no JOB_ID: false
        {"Center.Refresh.Status", [&] { return !c.CenterStatus(u"S1", u"J1", &status, &code, &text); },
         {"SESSION_ID=string:S1", "JOB_ID=string:J1", "CALL_GUID"}},  // no STATUS: false
    };
    for (auto& t : cases) {
        // The barest success reply: ERROR 0 and nothing else. It shows which calls can do without
        // their result member. The Find calls succeed with no list in the reply, while
        // GetLocationList, RefreshCenter and CenterStatus fail.
        Reply(t.method, R"({"result": {"ERROR": 0}})");
        EXPECT_TRUE(t.call()) << t.method;
        // Read after the call, so it is this row's request; the method name check would expose a
        // row that sent nothing.
        const Json request = LastRequest();
        EXPECT_EQ(request["method"].Str(), t.method);
        EXPECT_EQ(MemberLines(request), t.members) << t.method;
    }
}

// A call can fail in two ways on the broker's side: a normal reply whose ERROR is not 0, or an
// XML-RPC fault. Both must come back as false with the broker's own number and text in the same
// two outputs.
TEST_F(BrokerAdminCallTest, ErrorRepliesAndFaultsFailWithTheirCodeAndText) {
    Reply("Quillane.is_hover_menu_allowed", R"({"result": {"ERROR": 1, "ERROR_TEXT": "Not allowed"}})");
    EXPECT_FALSE(communicator->IsHoverMenuAllowed(u"S1", &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Narrow(text), "Not allowed");

    Reply("VM.Assign", R"({"fault": {"code": -501, "string": "broken"}})");
    EXPECT_FALSE(communicator->AssignResource(u"S1", u"U", nullptr, 0, nullptr, nullptr, nullptr, nullptr, &code, &text));
    EXPECT_EQ(code, -501);
    EXPECT_EQ(Narrow(text), "broken");

    // A fault or an error reply leaves the location list as it was.
    CKSList<KSLOCATIONINFO> locations;
    // A marker entry: if the failing call cleared or refilled the list, the count or the entry
    // would be lost.
    locations.AddTail(KSLOCATIONINFO{u"keep", u"keep", u"keep", false});
    Reply("Quillane.location_list", R"({"result": {"ERROR": 4, "ERROR_TEXT": "no"}})");
    // Null is passed for both outputs, so the failure path must cope with a caller that wants
    // neither code nor text.
    EXPECT_FALSE(communicator->GetLocationList(u"S1", locations, nullptr, nullptr));
    EXPECT_EQ(locations.GetCount(), 1);
}

// These calls are decided from their arguments alone. No reply is scripted, and the single check
// at the end covers every call above it: one request from any of them would make it fail.
TEST_F(BrokerAdminCallTest, ChecksBeforeSendingSendNothing) {
    bool enrolled = true;
    CKSString user;
    // The refusal is reported like a broker error, with code 1 and a text naming the missing
    // member. A null id is refused as well, and then without outputs to write to.
    EXPECT_FALSE(communicator->CheckEnrollment(u"", enrolled, user, &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Narrow(text), "Missing required parameter(USER_ID)");
    EXPECT_FALSE(communicator->CheckEnrollment(nullptr, enrolled, user, nullptr, nullptr));

    KSUserInfo info;
    // The sixth argument makes this a user that is not local, and the authentication server is
    // empty. That combination is refused before the request is built up and sent.
    EXPECT_FALSE(communicator->AddUser(u"S1", u"bob", u"D", u"pw", u"Bob", false, nullptr, nullptr, u"", nullptr, info,
                                       &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Narrow(text), "Authentication server must be specified for local user");

    // Operation id -1 means there is nothing to report on: the call sends nothing and still counts
    // as success, here and in StartFinished. With a real id such as 5, a null operation name is a
    // failure instead.
    EXPECT_TRUE(communicator->OperationStatus(-1, u"op", true, 0, nullptr, 0, nullptr, false));
    EXPECT_FALSE(communicator->OperationStatus(5, nullptr, true, 0, nullptr, 0, nullptr, false));
    EXPECT_TRUE(communicator->StartFinished(-1, u"vmi", nullptr, 0));
    EXPECT_TRUE(Stub().Requests().empty());
}

TEST_F(BrokerAdminCallTest, ListRepliesThroughTheBroker) {
    // DESKTOP_LIST is present but is text, not an array. The call fails and the list is emptied,
    // yet code and text keep the success of the reply check, so a caller has to go by the return
    // value.
    Reply("VM.Find", R"({"result": {"ERROR": 0, "DESKTOP_LIST": "oops"}})");
    CKSList<CKSResourceContext> resources;
    // An old entry, there to show that the list is cleared even when the call fails.
    resources.AddTail(CKSResourceContext());
    EXPECT_FALSE(communicator->FindResource(u"S1", u"n", nullptr, u"C1", nullptr, u"a", resources, &code, &text));
    EXPECT_EQ(code, 0);  // the reply check's success, no fault of the list's own
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(resources.GetCount(), 0);

    Reply("VM.Find", R"({"result": {"ERROR": 0, "DESKTOP_LIST": [{"DESKTOP_ID": "D1", "NAME": "vm1"}, 5,
                                                                {"DISPLAY_NAME": "Other", "ADDRESS": "10.0.0.9"}]}})");
    ASSERT_TRUE(communicator->FindResource(u"S1", u"n", u"Searched", u"C1", nullptr, u"10.0.0.1", resources, &code, &text));
    ASSERT_EQ(resources.GetCount(), 2);
    // GetNext returns the entry at pos and moves pos on, so the second call below gives the second
    // resource. The references hold as long as the list is not changed.
    POSITION pos = resources.GetHeadPosition();
    const CKSResourceContext& first = resources.GetNext(pos);
    EXPECT_EQ(Narrow(first.m_resourceInfo.m_resourceId), "D1");
    EXPECT_EQ(Narrow(first.m_resourceInfo.m_name), "vm1");
    EXPECT_EQ(Narrow(first.m_displayName), "Searched");
    EXPECT_EQ(Narrow(first.m_address), "10.0.0.1");
    // The session and center ids are not in the reply at all; they come from the call's arguments.
    EXPECT_EQ(Narrow(first.m_sessionId), "S1");
    EXPECT_EQ(Narrow(first.m_resourceInfo.m_centerId), "C1");
    const CKSResourceContext& second = resources.GetNext(pos);
    EXPECT_EQ(Narrow(second.m_displayName), "Other");
    EXPECT_EQ(Narrow(second.m_address), "10.0.0.9");

    // The same filling-in for users: the reply has only USER_ID, so name and domain are those
    // searched for.
    Reply("User.Find", R"({"result": {"ERROR": 0, "USER_LIST": [{"USER_ID": "7"}]}})");
    CKSList<KSUserInfo> users;
    ASSERT_TRUE(communicator->FindUser(u"S1", u"bob", u"CORP", nullptr, nullptr, users, &code, &text));
    ASSERT_EQ(users.GetCount(), 1);
    EXPECT_EQ(Narrow(users.GetHead().strUserName), "bob");
    EXPECT_EQ(Narrow(users.GetHead().strDomain), "CORP");

    // A list member of the wrong type, in a reply that reports success, empties the list before
    // the call fails. This differs from an error reply or a fault, which leaves the old entries in
    // place.
    Reply("Quillane.location_list", R"({"result": {"ERROR": 0, "LOCATION_LIST": "L1"}})");
    CKSList<KSLOCATIONINFO> locations;
    locations.AddTail(KSLOCATIONINFO{u"old", u"old", u"old", false});
    EXPECT_FALSE(communicator->GetLocationList(u"S1", locations, &code, &text));
    EXPECT_EQ(locations.GetCount(), 0);
}

// The reply's DESKTOP_ID decides whether the resource is filled. With "D5" the id and the call's
// arguments are stored; without it the call still returns true but the resource stays empty. A
// caller that needs the resource must therefore check its id as well as the result.
TEST_F(BrokerAdminCallTest, AddResourceStoresTheArgumentsOnlyWithADesktopId) {
    CKSResourceContext resource;
    Reply("VM.Add", R"({"result": {"ERROR": 0, "DESKTOP_ID": "D5"}})");
    ASSERT_TRUE(communicator->AddResource(u"S1", u"vm", u"Vm", u"1.2.3.4", u"unknown", u"U", nullptr, 1, nullptr,
                                          nullptr, u"note", resource, &code, &text));
    EXPECT_EQ(Narrow(resource.m_resourceInfo.m_resourceId), "D5");
    EXPECT_EQ(Narrow(resource.m_resourceInfo.m_os), "unknown");  // stored though not sent
    EXPECT_EQ(Narrow(resource.m_description), "note");
    // The kind is stored as the number passed in, not as the word used on the wire.
    EXPECT_EQ(resource.m_resourceInfo.m_assignmentKind, 1);
    CKSResourceContext untouched;
    Reply("VM.Add", R"({"result": {"ERROR": 0}})");
    ASSERT_TRUE(communicator->AddResource(u"S1", u"vm", u"Vm", u"1.2.3.4", u"WIN10", u"U", nullptr, 1, nullptr, nullptr,
                                          u"note", untouched, &code, &text));
    EXPECT_TRUE(untouched.m_resourceInfo.m_resourceId.IsEmpty());
    EXPECT_TRUE(untouched.m_resourceInfo.m_name.IsEmpty());
}

// Covers replies that report success but lack the one value the call is for. The communicator then
// supplies its own code 1 and text, so ERROR 0 from the broker is not enough for these calls to
// succeed.
TEST_F(BrokerAdminCallTest, CenterJobReplies) {
    win::BSTR job = nullptr;
    Reply("Center.Refresh.Start", R"({"result": {"ERROR": 0}})");
    EXPECT_FALSE(communicator->RefreshCenter(u"S1", u"C1", 1, &job, &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Narrow(text), "Job ID unspecified");
    Reply("Center.Refresh.Start", R"({"result": {"ERROR": 0, "JOB_ID": "J9"}})");
    ASSERT_TRUE(communicator->RefreshCenter(u"S1", u"C1", 1, &job, &code, &text));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(std::u16string(job), u"J9");
    // The job id comes back as a BSTR that the caller owns and has to free with SysFreeString.
    win::SysFreeString(job);

    // Starts at a value that neither result below uses, so the checks show that the call wrote it.
    std::int32_t status = 9;
    // The broker's status word is turned into a number: "done" becomes 1. The failing call after
    // it brings the 1 back to 0, so an earlier result cannot be taken for a new one.
    Reply("Center.Refresh.Status", R"({"result": {"ERROR": 0, "STATUS": "done"}})");
    ASSERT_TRUE(communicator->CenterStatus(u"S1", u"J9", &status, &code, &text));
    EXPECT_EQ(status, 1);
    Reply("Center.Refresh.Status", R"({"result": {"ERROR": 3, "ERROR_TEXT": "gone"}})");
    EXPECT_FALSE(communicator->CenterStatus(u"S1", u"J9", &status, &code, &text));
    EXPECT_EQ(status, 0);  // set once the send is over
    Reply("Center.Refresh.Status", R"({"result": {"ERROR": 0}})");
    EXPECT_FALSE(communicator->CenterStatus(u"S1", u"J9", &status, &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Narrow(text), "No job status provided");
}

// The image in the reply is decoded and written to the path the caller names. The file is read
// back through ToLinuxPath, which maps the Windows path to its place on the host, and must hold
// exactly the bytes of the reply.
TEST_F(BrokerAdminCallTest, SessionImageThroughTheBroker) {
    const std::u16string path = kes::broker::SessionImagePath();
    Reply("Quillane.session_image", R"({"result": {"ERROR": 0, "SESSION_IMAGE": {"$base64_text": "IMG-BYTES"}}})");
    ASSERT_TRUE(communicator->GetSessionImage(u"S1", path.c_str(), &code, &text));
    std::ifstream in(win::ToLinuxPath(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "IMG-BYTES");
    // The target cannot be created, so the call fails and its text names the path as the caller
    // gave it.
    EXPECT_FALSE(communicator->GetSessionImage(u"S1", u"C:\\Missing\\x.png", &code, &text));
    EXPECT_EQ(Narrow(text), "Unable to create file C:\\Missing\\x.png");
}

// Operation reports go out under the agent's own id, AGENT_UUID, instead of a session id, and have
// no CALL_GUID line. ERROR 5 in the reply does not make them fail; a fault, scripted at the end,
// does.
TEST_F(BrokerAdminCallTest, OperationReportsCarryNoCallGuid) {
    Reply("Server.OperationStatus", R"({"result": {"ERROR": 5}})");  // not read
    // A finished copy: the operation name VM.Copy is supplied by the call itself, OP_DONE is 1 and
    // no OP_PERCENT is sent. The warning number 7 gets a member, the empty text after it does not.
    EXPECT_TRUE(communicator->CopyFinished(u"VMW", 3, u"vmi", u"/p", u"win", u"Desk", u"OK", 7, u"", true));
    EXPECT_EQ(MemberLines(LastRequest()),
              (Lines{"AGENT_UUID=string:AGENT-1", "VMI=string:vmi", "VM_PATH=string:/p", "GUEST_OS=string:win",
                     "DISPLAY_NAME=string:Desk", "STATUS=string:OK", "VM_TYPE=string:VMW", "OP_ID=int:3",
                     "OP_DONE=boolean:1", "OP_NAME=string:VM.Copy", "WARNING=int:7"}));
    // A report on work still under way has OP_DONE 0 with OP_PERCENT 30. The warning number 0 is
    // treated as no warning and has no member.
    EXPECT_TRUE(communicator->OperationStatus(4, u"VM.Power", false, 30, nullptr, 0, nullptr, false));
    EXPECT_EQ(MemberLines(LastRequest()), (Lines{"AGENT_UUID=string:AGENT-1", "OP_ID=int:4", "OP_DONE=boolean:0",
                                                 "OP_PERCENT=int:30", "OP_NAME=string:VM.Power"}));
    Reply("Server.OperationStatus", R"({"fault": {"code": -501, "string": "down"}})");
    EXPECT_FALSE(communicator->StartFinished(4, u"vmi", nullptr, 0));
}

// The proxy passes a method and its arguments through and leaves the judging of the reply to the
// caller. ERROR 12 therefore still returns true, with the number and text to be read from reply,
// whereas a fault returns false with the fault's code.
TEST_F(BrokerAdminCallTest, ProxyRequestHandsOverAReplyThatOutlivesTheCall) {
    Reply("Custom.Method", R"({"result": {"ERROR": 12, "ERROR_TEXT": "denied", "X": 1}})");
    CKSRpcArgs reply;
    {
        // Lives only in this inner block, so the reads below happen after the request is destroyed
        // and show that the reply does not depend on it.
        CKSRpcArgs request;
        request.SetString(u"A", u"1");
        ASSERT_TRUE(communicator->ProxyXMLRequest(u"Custom.Method", &request, reply, &code, &text));
        EXPECT_EQ(MemberLines(LastRequest()), (Lines{"A=string:1", "CALL_GUID"}));
    }
    // The caller picks the broker's verdict out of the reply by itself, with the same member
    // readers used elsewhere for replies.
    std::int32_t error = 0;
    ASSERT_TRUE(kes::broker::ReadInt(reply, u"ERROR", error));
    EXPECT_EQ(error, 12);
    CKSString errorText;
    ASSERT_TRUE(kes::broker::ReadText(reply, u"ERROR_TEXT", errorText));
    EXPECT_EQ(Narrow(errorText), "denied");

    // Without a request the call has no parameter at all.
    ASSERT_TRUE(communicator->ProxyXMLRequest(u"Custom.Method", nullptr, reply, &code, &text));
    EXPECT_EQ(LastRequest()["params"].Items().size(), 0u);

    Reply("Custom.Method", R"({"fault": {"code": -504, "string": "nope"}})");
    EXPECT_FALSE(communicator->ProxyXMLRequest(u"Custom.Method", nullptr, reply, &code, &text));
    EXPECT_EQ(code, -504);
}

// Runs AddUser with logging switched on, then searches the log file for the password. The password
// must still reach the broker and the returned user info in full; only the dump hides it.
TEST_F(BrokerAdminCallTest, AddUserPasswordIsStarredInTheRequestDump) {
    auto log = kes::Log::Instance();
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
    log->SetFileName(u"C:\\logs\\admin.log");
    log->levelMask = 0x7e;
    log->enabled = true;
    Reply("User.Add", R"({"result": {"ERROR": 0, "USER_ID": "U5"}})");
    KSUserInfo info;
    // The result is kept and asserted after the log settings are put back. An ASSERT leaves the
    // test at once, and the shared log would otherwise stay on for the tests that follow.
    const bool ok = communicator->AddUser(u"S1", u"bob", u"CORP", u"Pa55-w0rd-XYZ", u"Bob", true, nullptr, nullptr,
                                          nullptr, nullptr, info, &code, &text);
    log->enabled = false;
    log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
    log->SetFileName(u"");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Narrow(info.strUserId), "U5");
    EXPECT_EQ(Narrow(info.strPassword), "Pa55-w0rd-XYZ");
    std::ifstream in(win::ToLinuxPath(u"C:\\logs\\admin.log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string logText = s.str();
    // Shows that the request dump was really written. Without it, an empty log would pass the two
    // searches below.
    EXPECT_NE(logText.find("XML-RPC request data"), std::string::npos);
    // The dump is hex; look for the text both as it stands and as the dump's character column shows it.
    EXPECT_EQ(logText.find("Pa55"), std::string::npos);
    // The two halves are searched for separately, because a row break between them would hide the
    // full password from a single search.
    EXPECT_EQ(logText.find("w0rd"), std::string::npos);
    // The broker received it.
    EXPECT_EQ(kes::test::RequestMember(LastRequest(), "PASSWORD")["value"].Str(), "Pa55-w0rd-XYZ");
}

TEST_F(BrokerAdminCallTest, DeploymentCallsNameTheMachineByItsWmiMacAddress) {
    auto adapters = [&](const std::string& text) {
        kes::test::ResetWmiCaches();
        std::filesystem::create_directories(RootPath() + "/wmi");
        std::ofstream(RootPath() + "/wmi/Win32_NetworkAdapter.txt") << text;
    };
    adapters("Index=1\nMACAddress=52:54:00:00:00:01\nNetConnectionStatus=2\nAdapterTypeID=0\n");
    Reply("DS.get_unattend_script", R"({"result": {"ERROR": 0, "UNATTEND_SCRIPT": {"$base64_text": "<unattend/>"},
                                                   "USERNAME": "setup", "PASSWORD": "pw"}})");
    std::string script;
    // The reply below has no DOMAIN, so "kept" must survive: a missing member leaves its output as
    // it was.
    CKSString user, domain(u"kept"), password, instance;
    ASSERT_TRUE(communicator->GetWindowsSetupScript(script, user, domain, password, instance, &code, &text))
        << Narrow(text);
    EXPECT_EQ(MemberLines(LastRequest()),
              (Lines{"MAC_ADDRESS=string:52:54:00:00:00:01", "PROCESSOR_ARCHITECTURE=string:AMD64", "CALL_GUID"}));
    EXPECT_EQ(script, "<unattend/>");
    EXPECT_EQ(Narrow(user), "setup");
    EXPECT_EQ(Narrow(domain), "kept");
    EXPECT_EQ(Narrow(password), "pw");

    // Here the script is an ordinary string member, not a base64 one. The call fails with a code
    // of its own, although the reply says ERROR 0.
    Reply("DS.get_unattend_script", R"({"result": {"ERROR": 0, "UNATTEND_SCRIPT": "not base64"}})");
    EXPECT_FALSE(communicator->GetWindowsSetupScript(script, user, domain, password, instance, &code, &text));
    EXPECT_NE(code, 0);

    Reply("DS.deployment_notification", R"({"result": {"ERROR": 0}})");
    ASSERT_TRUE(communicator->SendDeploymentStatus(&code, &text));
    EXPECT_EQ(MemberLines(LastRequest()), (Lines{"MAC_ADDRESS=string:52:54:00:00:00:01", "CALL_GUID"}));

    // No MAC address through WMI: nothing is sent, the WMI result and text are given.
    const std::size_t sent = Stub().Requests().size();
    adapters("!ExecQuery=0x80041001\n");
    // Cleared so that the code and text checked below can only come from this call.
    code = 0;
    text.Empty();
    EXPECT_FALSE(communicator->SendDeploymentStatus(&code, &text));
    // The WMI result has its top bit set and is negative as a signed number, so it is compared as
    // unsigned.
    EXPECT_EQ(static_cast<std::uint32_t>(code), 0x80041001u);
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_EQ(Stub().Requests().size(), sent);
    // Drops the failing adapter state, so a later test does not pick it up from the caches.
    kes::test::ResetWmiCaches();
}

}  // namespace

namespace {

// The domain decides what is sent. With one, the broker gets DOMAIN and no LOCAL_ADMIN, even for
// an administrator. With an empty or null domain the user counts as local and LOCAL_ADMIN says
// whether that user is an administrator. The last row runs under an administrator identity but
// asks about an unknown name, and must send 0: the flag belongs to the user asked about.
TEST_F(BrokerAdminCallTest, CheckAccessTellsTheBrokerWhetherALocalUserIsAnAdministrator) {
    CKSBrokerCommunicator& c = *communicator;
    bool allowed = false;
    struct Case {
        const char16_t* user;
        const char16_t* domain;
        bool administrator;  // of the test identity "judy.test"
        Lines members;
    } cases[] = {
        {u"judy.test", u"CORP", true, {"USERNAME=string:judy.test", "DOMAIN=string:CORP", "CALL_GUID"}},
        {u"judy.test", u"", true, {"USERNAME=string:judy.test", "LOCAL_ADMIN=boolean:1", "CALL_GUID"}},
        {u"judy.test", nullptr, false, {"USERNAME=string:judy.test", "LOCAL_ADMIN=boolean:0", "CALL_GUID"}},
        {u"no-such-user-here", nullptr, true, {"USERNAME=string:no-such-user-here", "LOCAL_ADMIN=boolean:0", "CALL_GUID"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(Narrow(CKSString(k.user)));
        // Rebuilt on each pass with the row's administrator flag and undone at the end of the
        // pass, so the rows do not affect each other.
        win::test::ScopedIdentity as(win::test::MakeIdentity(u"judy.test", 4321, k.administrator));
        Reply("Broker.CheckAccess", R"({"result": {"ERROR": 0, "ALLOW": true}})");
        // Set to the opposite of the expected answer before each call here and below, so a call
        // that does not write it is noticed.
        allowed = false;
        ASSERT_TRUE(c.CheckAccess(k.user, k.domain, allowed, &code, &text));
        EXPECT_TRUE(allowed);
        const Json request = LastRequest();
        EXPECT_EQ(request["method"].Str(), "Broker.CheckAccess");
        EXPECT_EQ(MemberLines(request), k.members);
    }

    // ALLOW missing or of another type reads as refused; an error reply fails with its text.
    for (const char* reply : {R"({"result": {"ERROR": 0}})", R"({"result": {"ERROR": 0, "ALLOW": "yes"}})"}) {
        Reply("Broker.CheckAccess", reply);
        allowed = true;
        ASSERT_TRUE(c.CheckAccess(u"bob", u"CORP", allowed, &code, &text));
        EXPECT_FALSE(allowed);
    }
    // On an error reply allowed keeps the caller's value, here true. The output means something
    // only when CheckAccess returned true.
    Reply("Broker.CheckAccess", R"({"result": {"ERROR": 9, "ERROR_TEXT": "no such user"}})");
    allowed = true;
    EXPECT_FALSE(c.CheckAccess(u"bob", u"CORP", allowed, &code, &text));
    EXPECT_EQ(code, 9);
    EXPECT_EQ(Narrow(text), "no such user");
    EXPECT_TRUE(allowed);
}

TEST_F(BrokerAdminCallTest, CheckAccessSendsTheInstanceIdWhenItHasOne) {
    // Its own communicator with the second argument filled in. The id then goes out as
    // AGENT_INSTANCE_UUID, after the user members and before CALL_GUID.
    CKSBrokerCommunicator withInstance(u"AGENT-1", u"INST-5", u"KestrovaAgent", nullptr, false, false, nullptr);
    kes::test::AimAtStub(withInstance, Stub());
    Reply("Broker.CheckAccess", R"({"result": {"ERROR": 0, "ALLOW": false}})");
    bool allowed = true;
    ASSERT_TRUE(withInstance.CheckAccess(u"bob", u"CORP", allowed, &code, &text));
    EXPECT_FALSE(allowed);
    EXPECT_EQ(MemberLines(LastRequest()),
              (Lines{"USERNAME=string:bob", "DOMAIN=string:CORP", "AGENT_INSTANCE_UUID=string:INST-5", "CALL_GUID"}));
}

}  // namespace

namespace {

// Logs CheckAccess and then BrokerLogout into one file. The logout is the control: its enter line
// proves that tracing was on, so the missing one for CheckAccess has a meaning.
TEST_F(BrokerAdminCallTest, CheckAccessRunsUntracedAndLogsAnUnknownLocalUser) {
    auto log = kes::Log::Instance();
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
    log->SetFileName(u"C:\\logs\\access.log");
    log->levelMask = 0x7e;
    log->enabled = true;
    Reply("Broker.CheckAccess", R"({"result": {"ERROR": 0, "ALLOW": true}})");
    bool allowed = false;
    // A null domain makes this a local user, which is what leads to the group lookup and its log
    // message. Both results are held until logging is off again, as an ASSERT in between would
    // leave it on.
    const bool checked = communicator->CheckAccess(u"no-such-user-here", nullptr, allowed, &code, &text);
    Reply("Broker.Logout", R"({"result": {"ERROR": 0}})");
    const bool loggedOut = communicator->BrokerLogout(u"S1", &code, &text);
    log->enabled = false;
    log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
    log->SetFileName(u"");
    ASSERT_TRUE(checked);
    ASSERT_TRUE(loggedOut);
    std::ifstream in(win::ToLinuxPath(u"C:\\logs\\access.log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string logText = s.str();
    // Obfuscation is off here, so the alias is the name itself.
    EXPECT_NE(logText.find("Unable to check user(no-such-user-here)'s group membership, not a local user"),
              std::string::npos);
    // The logout beside it shows what a traced call writes.
    EXPECT_NE(logText.find(" Broker.Logout: enter"), std::string::npos);
    EXPECT_EQ(logText.find("CheckAccess: enter"), std::string::npos);
    // Counts the enter lines whatever their name. Exactly one, the logout's, means that
    // CheckAccess wrote none under another name either.
    std::size_t enters = 0;
    for (std::size_t at = logText.find(": enter"); at != std::string::npos; at = logText.find(": enter", at + 1))
        ++enters;
    EXPECT_EQ(enters, 1u);
}

}  // namespace
