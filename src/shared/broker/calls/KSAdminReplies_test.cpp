/*
 * Exercises the request builders and reply readers of the administrative broker calls with no
 * connection behind them. Readers get a reply built from XML-RPC values; the tests then look at
 * the result, the outs and the fields that must stay as they were. Builders fill a fresh request,
 * whose members are compared as one ordered list of NAME=type:value texts. An extra, missing or
 * moved member therefore fails a case, and a builder that changes its member order needs its
 * expected lists changed too.
 */
#include "shared/broker/calls/KSAdminReplies.h"

#include "support/RpcValues.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kes::test::rpc;
using namespace kes::broker;

namespace {

using Lines = std::vector<std::string>;
// Lets expected values be plain narrow literals in the checks below.
std::string Narrow(const CKSString& text) { return text.ToStdString(); }

class AdminRepliesTest : public kes::test::TempRoot {};

// The codes just outside each table (0 and 3 for assignments, -1 and 4 for refreshes) must add no
// member at all, not an empty or default one.
TEST_F(AdminRepliesTest, CodeTables) {
    struct Case {
        // Both functions share this signature, so one loop can run both tables.
        void (*add)(CKSRpcArgs&, std::int32_t);
        std::int32_t code;
        Lines members;
    } cases[] = {
        {AddAssignmentType, 1, {"ASSIGNMENT_TYPE=s:HARD"}},
        {AddAssignmentType, 2, {"ASSIGNMENT_TYPE=s:POLICY"}},
        {AddAssignmentType, 0, {}},
        {AddAssignmentType, 3, {}},
        {AddRefreshType, 1, {"TYPE=s:INVENTORY"}},
        {AddRefreshType, 2, {"TYPE=s:POWER"}},
        {AddRefreshType, 3, {"TYPE=s:AGENT"}},
        {AddRefreshType, 4, {}},
        {AddRefreshType, -1, {}},
    };
    for (auto& c : cases) {
        // Made anew for each case, because members left from the case before would show up in the
        // comparison.
        CKSRpcArgs request;
        c.add(request, c.code);
        EXPECT_EQ(Members(request.GetStruct()), c.members) << c.code;
    }
}

// Three array items give two users: the integer between the structs is skipped and does not fail
// the read.
TEST_F(AdminRepliesTest, UserListTakesSearchedNamesForMissingMembers) {
    auto reply = Reply(Struct({{"USER_LIST", Array({Struct({{"USER_ID", Str("u1")},
                                                           {"AD_DN", Str("CN=Ann")},
                                                           {"USERNAME", Str("ann")},
                                                           {"DISPLAY_NAME", Str("Ann A")}}),
                                                   Int(3),
                                                   Struct({{"USER_ID", Str("u2")}})})}}));
    CKSList<KSUserInfo> users;
    ASSERT_TRUE(ReadUserList(*reply, users, u"searched", u"CORP", u"Searched Name"));
    ASSERT_EQ(users.GetCount(), 2);
    POSITION pos = users.GetHeadPosition();
    // GetNext returns the item at pos and moves pos on, so the items have to be checked in list
    // order.
    const KSUserInfo& ann = users.GetNext(pos);
    EXPECT_EQ(Narrow(ann.strUserId), "u1");
    EXPECT_EQ(Narrow(ann.strDistinguishedName), "CN=Ann");
    EXPECT_EQ(Narrow(ann.strUserName), "ann");
    // Her struct has no domain, so only this field falls back to the searched value; the names it
    // does carry win over "searched" and "Searched Name".
    EXPECT_EQ(Narrow(ann.strDomain), "CORP");
    // The password is neither among the reply's members nor among the searched values, so it stays
    // empty.
    EXPECT_TRUE(ann.strPassword.IsEmpty());
    EXPECT_EQ(Narrow(ann.strDisplayName), "Ann A");
    const KSUserInfo& bare = users.GetNext(pos);
    EXPECT_EQ(Narrow(bare.strUserName), "searched");
    EXPECT_EQ(Narrow(bare.strDomain), "CORP");
    EXPECT_EQ(Narrow(bare.strDisplayName), "Searched Name");
    // AD_DN has no searched counterpart to fall back on, so a missing one leaves the field empty.
    EXPECT_TRUE(bare.strDistinguishedName.IsEmpty());
}

// The second struct has no CENTER_ID and is still listed: an item needs to be a struct, not to be
// complete.
TEST_F(AdminRepliesTest, CenterListDefaultsAndMalformedLists) {
    auto reply = Reply(Struct({{"CENTER_LIST", Array({Struct({{"CENTER_ID", Str("c1")}}),
                                                     Struct({{"NAME", Str("East")}, {"ADDRESS", Str("10.0.0.1")}})})}}));
    CKSList<KSCenterInfo> centers;
    // The null searched name is a legal fallback: the first center, which has no NAME, ends up
    // with an empty name, while its missing address becomes "addr".
    ASSERT_TRUE(ReadCenterList(*reply, centers, u"addr", nullptr));
    ASSERT_EQ(centers.GetCount(), 2);
    POSITION pos = centers.GetHeadPosition();
    const KSCenterInfo& first = centers.GetNext(pos);
    EXPECT_EQ(Narrow(first.strCenterId), "c1");
    EXPECT_TRUE(first.strName.IsEmpty());
    EXPECT_EQ(Narrow(first.strAddress), "addr");
    const KSCenterInfo& second = centers.GetNext(pos);
    EXPECT_EQ(Narrow(second.strName), "East");
    EXPECT_EQ(Narrow(second.strAddress), "10.0.0.1");

    // Missing lists succeed empty; a list of another type fails.
    struct Case {
        xmlrpc_value* reply;
        // A struct is refused just like a text, since CENTER_LIST has to be an array.
        bool result;
    } cases[] = {{Struct({}), true}, {Struct({{"CENTER_LIST", Str("x")}}), false},
                 {Struct({{"CENTER_LIST", Struct({})}}), false}};
    for (auto& c : cases) {
        auto args = Reply(c.reply);
        CKSList<KSCenterInfo> list;
        EXPECT_EQ(ReadCenterList(*args, list, nullptr, nullptr), c.result);
        EXPECT_EQ(list.GetCount(), 0);
    }
    auto users = Reply(Struct({{"USER_LIST", Str("x")}}));
    CKSList<KSUserInfo> userList;
    EXPECT_FALSE(ReadUserList(*users, userList, u"a", u"b", u"c"));
}

// USER_ID decides whether the record is touched. The first reply has AD_DN alone, and even that
// must not reach the record.
TEST_F(AdminRepliesTest, AddedUserOnlyWithUserId) {
    KSUserInfo user;
    // A value to lose: if the reader wrote the given facts without a USER_ID, "bob" would replace
    // it.
    user.strUserName = u"before";
    auto without = Reply(Struct({{"AD_DN", Str("CN=x")}}));
    ReadAddedUser(*without, user, u"bob", u"CORP", u"pw", u"Bob");
    EXPECT_EQ(Narrow(user.strUserName), "before");
    EXPECT_TRUE(user.strDistinguishedName.IsEmpty());

    // The same record is used again, so this part also shows that existing values are overwritten
    // once USER_ID is there.
    auto with = Reply(Struct({{"USER_ID", Str("42")}, {"AD_DN", Str("CN=Bob")}}));
    ReadAddedUser(*with, user, u"bob", u"CORP", u"pw", u"Bob");
    EXPECT_EQ(Narrow(user.strUserId), "42");
    EXPECT_EQ(Narrow(user.strDistinguishedName), "CN=Bob");
    EXPECT_EQ(Narrow(user.strUserName), "bob");
    EXPECT_EQ(Narrow(user.strDomain), "CORP");
    EXPECT_EQ(Narrow(user.strPassword), "pw");
    EXPECT_EQ(Narrow(user.strDisplayName), "Bob");
}

// Any text counts as a status, and the match is case-sensitive: "done" gives 1, not 3. A STATUS
// that is not text is treated like a missing one.
TEST_F(AdminRepliesTest, JobIdAndStatus) {
    struct Case {
        const char* what;
        xmlrpc_value* reply;
        bool result;
        std::int32_t status, code;
        const char* text;
    } statuses[] = {
        {"processing", Struct({{"STATUS", Str("PROCESSING")}}), true, 2, -1, ""},
        {"done", Struct({{"STATUS", Str("DONE")}}), true, 3, -1, ""},
        {"done in lower case", Struct({{"STATUS", Str("done")}}), true, 1, -1, ""},
        {"other", Struct({{"STATUS", Str("FAILED")}}), true, 1, -1, ""},
        {"missing", Struct({}), false, 0, 1, "No job status provided"},
        {"not a text", Struct({{"STATUS", Int(3)}}), false, 0, 1, "No job status provided"},
    };
    for (auto& c : statuses) {
        auto reply = Reply(c.reply);
        // The code starts at -1, a value the expected failures do not use, so a -1 afterwards
        // shows that a successful read left the outs alone. After a failure the status must still
        // be 0.
        std::int32_t status = 0, code = -1;
        CKSString text;
        EXPECT_EQ(ReadCenterStatus(*reply, status, &code, &text), c.result) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(Narrow(text), c.text) << c.what;
    }
    auto job = Reply(Struct({{"JOB_ID", Str("J-7")}}));
    CKSString jobId;
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(ReadJobId(*job, jobId, &code, &text));
    EXPECT_EQ(Narrow(jobId), "J-7");
    auto noJob = Reply(Struct({}));
    // The code still holds -1 from the successful read above, so the 1 checked next comes from
    // this call.
    EXPECT_FALSE(ReadJobId(*noJob, jobId, &code, &text));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Narrow(text), "Job ID unspecified");
    EXPECT_FALSE(ReadJobId(*noJob, jobId, nullptr, nullptr));  // null outs are allowed
}

TEST_F(AdminRepliesTest, SetupScript) {
    // The length 9 is spelled out because the text holds a zero byte; built from the literal
    // alone, the string would end after "<xml a", 6 characters.
    auto reply = Reply(Struct({{"UNATTEND_SCRIPT", Bytes(std::string("<xml a\0b>", 9))},
                               {"USERNAME", Str("admin")},
                               {"PASSWORD", Str("s3cret")},
                               {"AGENT_INSTANCE_UUID", Str("inst")}}));
    KSSetupScript out;
    // The reply carries no domain, so this value has to survive the read.
    out.domain = u"kept";
    ASSERT_TRUE(ReadSetupScript(*reply, out, nullptr, nullptr));
    EXPECT_EQ(out.script, std::string("<xml a\0b>", 9));  // exactly the decoded bytes
    EXPECT_EQ(Narrow(out.userName), "admin");
    EXPECT_EQ(Narrow(out.domain), "kept");
    EXPECT_EQ(Narrow(out.password), "s3cret");
    EXPECT_EQ(Narrow(out.instanceId), "inst");

    // The member is an XML-RPC string here, not a base64 value, so the read fails. Only a nonzero
    // code and some text are required, not a particular fault.
    auto wrong = Reply(Struct({{"UNATTEND_SCRIPT", Str("PHhtbD4=")}}));
    std::int32_t code = 0;
    CKSString text;
    KSSetupScript none;
    EXPECT_FALSE(ReadSetupScript(*wrong, none, &code, &text));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(text.IsEmpty());

    auto empty = Reply(Struct({{"UNATTEND_SCRIPT", Bytes("")}}));
    KSSetupScript kept;
    kept.script = "old";
    EXPECT_TRUE(ReadSetupScript(*empty, kept, nullptr, nullptr));
    EXPECT_EQ(kept.script, "old");  // no bytes leave the script alone
}

// An operation without a name returns false after the first three members were already written, so
// a caller must go by the result and not by whether the request is empty.
TEST_F(AdminRepliesTest, OperationStatusMembers) {
    struct Case {
        const char* what;
        const char16_t *instance, *name, *status, *errorText;
        bool done;
        std::int32_t percent, error;
        bool warning, result;
        // The last case shows which empty values are dropped: the empty instance id, percent 0 and
        // the empty error text vanish, while the empty status text is still sent as
        // "OP_STATUS=s:". Its warning flag turns ERROR=i:7 into WARNING=i:7.
        Lines members;
    } cases[] = {
        {"no name sends nothing", nullptr, nullptr, nullptr, nullptr, false, 0, 0, false, false,
         {"AGENT_UUID=s:own", "OP_ID=i:9", "OP_DONE=b:0"}},
        {"full", u"inst", u"VM.Copy", u"copying", u"disk full", true, 50, 7, false, true,
         {"AGENT_UUID=s:own", "OP_ID=i:9", "OP_DONE=b:1", "AGENT_INSTANCE_UUID=s:inst", "OP_STATUS=s:copying",
          "OP_PERCENT=i:50", "OP_NAME=s:VM.Copy", "ERROR=i:7", "ERROR_TEXT=s:disk full"}},
        {"warning, empty texts", u"", u"op", u"", u"", false, 0, 7, true, true,
         {"AGENT_UUID=s:own", "OP_ID=i:9", "OP_DONE=b:0", "OP_STATUS=s:", "OP_NAME=s:op", "WARNING=i:7"}},
    };
    for (auto& c : cases) {
        CKSRpcArgs request;
        EXPECT_EQ(BuildOperationStatus(request, u"own", c.instance, 9, c.name, c.done, c.percent, c.status, c.error,
                                       c.errorText, c.warning),
                  c.result)
            << c.what;
        EXPECT_EQ(Members(request.GetStruct()), c.members) << c.what;
    }
}

// OP_DONE and OP_NAME come from the builder, since the caller passes neither. The empty instance
// id is left out, and code 7 appears once, as WARNING, with no ERROR beside it.
TEST_F(AdminRepliesTest, CopyFinishedWarningReplacesError) {
    CKSRpcArgs request;
    BuildCopyFinished(request, u"own", u"", u"VMW", 5, u"vmi", u"/p", u"win", u"Desk", u"OK", 7, u"slow", true);
    EXPECT_EQ(Members(request.GetStruct()),
              (Lines{"AGENT_UUID=s:own", "VMI=s:vmi", "VM_PATH=s:/p", "GUEST_OS=s:win", "DISPLAY_NAME=s:Desk",
                     "STATUS=s:OK", "VM_TYPE=s:VMW", "OP_ID=i:5", "OP_DONE=b:1", "OP_NAME=s:VM.Copy", "WARNING=i:7",
                     "ERROR_TEXT=s:slow"}));
}

// BuildStartFinished takes the start parameters as serialised XML, so these cases need the text of
// a method response with one struct, not a value as in the other tests.
std::string Response(const std::string& members) {
    return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>";
}
// The value has to bring its own type element, as in "<string>11</string>". Nothing is escaped, so
// names and values must already be valid XML.
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

// Whatever the start parameters hold, the head and tail members are sent; only the facts between
// them vary. Text that is not XML and a fault response both give the same request as no
// parameters.
TEST_F(AdminRepliesTest, StartFinishedFacts) {
    const Lines head{"AGENT_UUID=s:own", "VMI=s:vmi"};
    const Lines tail{"OP_ID=i:4", "OP_DONE=b:1", "OP_NAME=s:VM.Start"};
    struct Case {
        const char* what;
        std::string params;
        // VM_IS_WORKGROUP depends on VM_DOMAIN: without a domain the flag is dropped even when
        // given, a domain alone yields 1, and a domain with the flag 0 keeps 0.
        Lines facts;
    } cases[] = {
        {"no params", "", {}},
        {"no domain sends no workgroup",
         Response(Member("VMTOOL_VERSION", "<string>11</string>") + Member("VM_HOSTNAME", "<string>h</string>") +
                  Member("VM_IS_WORKGROUP", "<boolean>0</boolean>")),
         {"VMTOOL_VERSION=s:11", "VM_HOSTNAME=s:h"}},
        {"domain without workgroup flag is a workgroup",
         Response(Member("GUEST_AGENT_IP", "<string>1.2.3.4</string>") + Member("VM_DOMAIN", "<string>corp</string>")),
         {"GUEST_AGENT_IP=s:1.2.3.4", "VM_DOMAIN=s:corp", "VM_IS_WORKGROUP=b:1"}},
        {"domain member",
         Response(Member("VM_DOMAIN", "<string>corp</string>") + Member("VM_IS_WORKGROUP", "<boolean>0</boolean>")),
         {"VM_DOMAIN=s:corp", "VM_IS_WORKGROUP=b:0"}},
        {"not XML", "garbage", {}},
        {"fault response",
         "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>" +
             Member("faultCode", "<int>4</int>") + Member("faultString", "<string>bad</string>") +
             "</struct></value></fault></methodResponse>",
         {}},
    };
    for (auto& c : cases) {
        CKSRpcArgs request;
        // The length goes along with the pointer, so the empty text of the first case arrives as
        // length 0. The null instance id leaves AGENT_INSTANCE_UUID out.
        BuildStartFinished(request, u"own", nullptr, 4, u"vmi", c.params.data(), c.params.size());
        Lines expected = head;
        expected.insert(expected.end(), c.facts.begin(), c.facts.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(Members(request.GetStruct()), expected) << c.what;
    }
}

}  // namespace
