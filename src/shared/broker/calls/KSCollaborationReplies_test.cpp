/*
 * Checks the reply readers against small replies built in place with the Struct, Array and scalar
 * helpers. Each test wraps such a value with Reply, passes it to one reader and compares the
 * outputs, with missing members, wrong types and malformed lists as the main cases. Outputs are
 * often filled with old values beforehand, to tell a reader that resets them from one that leaves
 * them alone. The image tests write a real file and read it back.
 */
#include "shared/broker/calls/KSCollaborationReplies.h"

#include "platform/file/File.h"
#include "platform/sync/Handle.h"
#include "platform/rt/WinError.h"
#include "support/RpcValues.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>


using namespace kes::test::rpc;
using kes::broker::ReadEnrollment;
using kes::broker::ReadInviteList;
using kes::broker::ReadInviteUsers;
using kes::broker::ReadLocationList;
using kes::broker::WriteSessionImage;

namespace {

std::string Narrow(const CKSString& text) { return text.ToStdString(); }

// Returns "<missing>" when the file cannot be opened, which keeps that case apart from an existing
// empty file, read as "".
std::string ReadAll(const std::u16string& path) {
    win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, nullptr);
    if (file == win::INVALID_HANDLE_VALUE) return "<missing>";
    // Reads at most 4096 bytes in one call, which is plenty for the images used here; a longer
    // file would come back cut off.
    std::string data(4096, '\0');
    win::DWORD read = 0;
    win::ReadFile(file, data.data(), static_cast<win::DWORD>(data.size()), &read, nullptr);
    win::CloseHandle(file);
    // Cuts the buffer to the bytes really read, so the zero filling does not take part in the
    // comparison.
    data.resize(read);
    return data;
}

class CollaborationRepliesTest : public kes::test::TempRoot {};

// Holds the five outputs of ReadInviteUsers together, so each test or table row starts with empty
// arrays and a false flag.
struct InviteUsers {
    std::vector<CKSString> names;
    std::vector<std::int32_t> ids, intervals;
    std::vector<CKSString> texts;
    bool allow = false;
    bool Read(CKSRpcArgs& reply) { return ReadInviteUsers(reply, names, ids, intervals, texts, allow); }
};

TEST_F(CollaborationRepliesTest, InviteUsersArraysGrowApartAndSkipNonStructItems) {
    // Of the four user items, the first gives both values, the second only an id, the third is no
    // struct and is skipped, and the fourth gives only a name. That leaves ids {7, 8} and names
    // {ann, cy}.
    auto reply = Reply(Struct({
        {"INVITE_USERS", Array({Struct({{"USER_ID", Int(7)}, {"USERNAME", Str("ann")}}),
                                Struct({{"USER_ID", Int(8)}}),           // no name: the pairing shifts
                                Str("not a struct"),
                                Struct({{"USER_ID", Str("9")}, {"USERNAME", Str("cy")}})})},  // id of the wrong type
        {"INVITE_EXPIRATION_INTERVALS", Array({Struct({{"INTERVAL", Int(60)}, {"DISPLAY", Str("1 hour")}})})},
        {"ALLOW_GENERATE_EMAIL", Str("YES")},
    }));
    InviteUsers out;
    ASSERT_TRUE(out.Read(*reply));
    EXPECT_EQ(out.ids, (std::vector<std::int32_t>{7, 8}));
    // ASSERT is used for the size because the lines below index into the vector.
    ASSERT_EQ(out.names.size(), 2u);
    EXPECT_EQ(Narrow(out.names[0]), "ann");
    EXPECT_EQ(Narrow(out.names[1]), "cy");
    EXPECT_EQ(out.intervals, (std::vector<std::int32_t>{60}));
    ASSERT_EQ(out.texts.size(), 1u);
    EXPECT_EQ(Narrow(out.texts[0]), "1 hour");
    EXPECT_TRUE(out.allow);
}

TEST_F(CollaborationRepliesTest, InviteUsersEmailFlagAndMalformedLists) {
    // initialAllow is the flag before the call and allow the one expected after it, so a row can
    // show whether the reader changed it.
    struct Case {
        const char* what;
        xmlrpc_value* reply;
        bool initialAllow, result, allow;
    } cases[] = {
        {"lower-case yes", Struct({{"ALLOW_GENERATE_EMAIL", Str("yes")}}), true, true, false},
        {"flag absent keeps the caller's", Struct({}), true, true, true},
        {"flag as boolean counts as absent", Struct({{"ALLOW_GENERATE_EMAIL", Bool(true)}}), false, true, false},
        {"users not an array", Struct({{"INVITE_USERS", Struct({})}}), false, false, false},
        {"intervals not an array", Struct({{"INVITE_EXPIRATION_INTERVALS", Str("x")}}), false, false, false},
    };
    for (auto& c : cases) {
        auto reply = Reply(c.reply);
        InviteUsers out;
        // Has to be set before Read, since an absent flag must leave this value in place.
        out.allow = c.initialAllow;
        EXPECT_EQ(out.Read(*reply), c.result) << c.what;
        EXPECT_EQ(out.allow, c.allow) << c.what;
    }
}

TEST_F(CollaborationRepliesTest, InviteListFillsEveryFieldAndLeavesMissingOnesEmpty) {
    // The array mixes a complete invitation, a bare integer and a sparse invitation. The integer
    // is skipped, so two records are expected and the sparse one is at index 1.
    auto reply = Reply(Struct({{"INVITES", Array({Struct({{"INVITE_ID", Int(3)},
                                                         {"SESSION_OWNER_USERNAME", Str("owner")},
                                                         {"INVITED_USERNAME", Str("guest")},
                                                         {"DESKTOP_NAME", Str("desk")},
                                                         {"RESOURCE_ID", Int(44)},
                                                         {"STATUS", Str("PENDING")},
                                                         {"SENT_DATETIME", Str("2026-01-02 03:04")},
                                                         {"EXPIRATION_DATETIME", Str("tomorrow")},
                                                         {"NOTES", Str("hi")}}),
                                                 Int(5),
                                                 Struct({{"STATUS", Str("DECLINED")}, {"INVITE_ID", Str("4")}})})}}));
    std::vector<KSINVITATIONINFO> invites;
    ASSERT_TRUE(ReadInviteList(*reply, invites));
    ASSERT_EQ(invites.size(), 2u);
    const KSINVITATIONINFO& a = invites[0];
    EXPECT_EQ(a.nInviteId, 3);
    EXPECT_EQ(Narrow(a.strSessionOwnerUserName), "owner");
    EXPECT_EQ(Narrow(a.strInvitedUserName), "guest");
    EXPECT_EQ(Narrow(a.strDesktopName), "desk");
    EXPECT_EQ(a.nResourceId, 44);
    EXPECT_EQ(Narrow(a.strStatus), "PENDING");
    EXPECT_EQ(Narrow(a.strSentDateTime), "2026-01-02 03:04");
    EXPECT_EQ(Narrow(a.strExpirationDateTime), "tomorrow");
    EXPECT_EQ(Narrow(a.strNotes), "hi");
    const KSINVITATIONINFO& b = invites[1];
    EXPECT_EQ(b.nInviteId, 0);  // a text id is not an int
    EXPECT_EQ(b.nResourceId, 0);
    EXPECT_TRUE(b.strInvitedUserName.IsEmpty());
    EXPECT_EQ(Narrow(b.strStatus), "DECLINED");
}

TEST_F(CollaborationRepliesTest, InviteListAbsentOrMalformed) {
    std::vector<KSINVITATIONINFO> invites;
    auto none = Reply(Struct({}));
    // An absent list is a success with no invitations, unlike LOCATION_LIST, whose absence is a
    // failure.
    EXPECT_TRUE(ReadInviteList(*none, invites));
    EXPECT_TRUE(invites.empty());
    // A struct in place of the array is refused even though its content looks like a single
    // invitation.
    auto wrong = Reply(Struct({{"INVITES", Struct({{"INVITE_ID", Int(1)}})}}));
    EXPECT_FALSE(ReadInviteList(*wrong, invites));
    EXPECT_TRUE(invites.empty());
}

TEST_F(CollaborationRepliesTest, LocationsTakeDefaultsForMissingMembers) {
    auto reply = Reply(Struct({{"LOCATION_LIST",
                                Array({Struct({{"LOCATION_ID", Str("L1")},
                                               {"DISPLAY_NAME", Str("Lab")},
                                               {"DESCRIPTION", Str("The lab")},
                                               {"DEFAULT", Bool(true)}}),
                                       Str("skipped"),
                                       Struct({{"DISPLAY_NAME", Str("Office")}, {"DEFAULT", Str("1")}})})}}));
    CKSList<KSLOCATIONINFO> locations;
    // This old entry must vanish: the count of 2 below holds only if the reader empties the list
    // before filling it.
    locations.AddTail(KSLOCATIONINFO{u"old", u"old", u"old", true});
    ASSERT_TRUE(ReadLocationList(*reply, locations));
    ASSERT_EQ(locations.GetCount(), 2);
    // GetNext returns the element at pos and moves pos on, so the two calls give the locations in
    // reply order.
    POSITION pos = locations.GetHeadPosition();
    const KSLOCATIONINFO& lab = locations.GetNext(pos);
    EXPECT_EQ(Narrow(lab.strLocationId), "L1");
    EXPECT_EQ(Narrow(lab.strDisplayName), "Lab");
    EXPECT_EQ(Narrow(lab.strDescription), "The lab");
    EXPECT_TRUE(lab.bDefault);
    const KSLOCATIONINFO& office = locations.GetNext(pos);
    EXPECT_TRUE(office.strLocationId.IsEmpty());
    EXPECT_EQ(Narrow(office.strDescription), "Office");  // the display name stands in
    EXPECT_FALSE(office.bDefault);                      // a text flag is not a boolean
}

TEST_F(CollaborationRepliesTest, LocationListThatIsNotAnArrayFailsWithTheListEmptied) {
    // The two replies cover a member of the wrong type and one that is absent; both must fail and
    // both must still clear the old entry.
    for (xmlrpc_value* reply : {Struct({{"LOCATION_LIST", Str("L1")}}), Struct({})}) {
        auto args = Reply(reply);
        CKSList<KSLOCATIONINFO> locations;
        locations.AddTail(KSLOCATIONINFO{u"old", u"old", u"old", false});
        EXPECT_FALSE(ReadLocationList(*args, locations));
        EXPECT_EQ(locations.GetCount(), 0);
    }
}

TEST_F(CollaborationRepliesTest, SessionImageWrittenWholeOrEmpty) {
    const std::u16string path = kes::broker::SessionImagePath();
    // The length is passed explicitly because the data holds a zero byte: without it the string
    // would end after 4 of the 7 bytes.
    const std::string image("\x89PNG\0\x01\x02", 7);
    struct Case {
        const char* what;
        xmlrpc_value* reply;
        std::string expected;
    } cases[] = {
        {"image", Struct({{"SESSION_IMAGE", Bytes(image)}}), image},
        {"no image truncates", Struct({}), ""},
        {"image of the wrong type gives no bytes", Struct({{"SESSION_IMAGE", Str("abc")}}), ""},
    };
    // The rows share one path and their order matters. The first leaves 7 bytes in the file, so
    // the empty result of the second shows that the file was truncated.
    for (auto& c : cases) {
        auto reply = Reply(c.reply);
        // Starts at -1, a value the check below expects back, to show that success leaves the
        // error code untouched.
        std::int32_t code = -1;
        CKSString text;
        ASSERT_TRUE(WriteSessionImage(*reply, path.c_str(), &code, &text)) << c.what;
        EXPECT_EQ(code, -1) << c.what;
        EXPECT_EQ(ReadAll(path), c.expected) << c.what;
    }
}

TEST_F(CollaborationRepliesTest, SessionImageIntoMissingFolderGivesSystemErrorAndPath) {
    auto reply = Reply(Struct({{"SESSION_IMAGE", Bytes("abc")}}));
    // The parent folder does not exist, so CreateFileW fails with the path error and not the file
    // error, even though it was asked to create the file.
    const std::u16string path = u"C:\\NoSuchFolder\\image.png";
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(WriteSessionImage(*reply, path.c_str(), &code, &text));
    EXPECT_EQ(code, static_cast<std::int32_t>(win::ERROR_PATH_NOT_FOUND));
    // The message names the full path, so the caller can show it without adding anything.
    EXPECT_EQ(Narrow(text), "Unable to create file C:\\NoSuchFolder\\image.png");
}

TEST_F(CollaborationRepliesTest, SessionImagePathIsInThePerUserFolder) {
    const std::u16string path = kes::broker::SessionImagePath();
    // Searches for the middle of the path only, as the part before it depends on the user and the
    // test root.
    EXPECT_NE(path.find(u"\\AppData\\Local\\Kestrova\\"), std::u16string::npos);
}

TEST_F(CollaborationRepliesTest, EnrollmentDefaults) {
    // Starts with true and a stale name, so the first check fails if ReadEnrollment merely skips
    // absent members.
    bool enrolled = true;
    CKSString user(u"stale");
    auto empty = Reply(Struct({}));
    ReadEnrollment(*empty, enrolled, user);
    EXPECT_FALSE(enrolled);
    EXPECT_TRUE(user.IsEmpty());
    // Reuses the same variables to show that a complete reply replaces the defaults set by the
    // first call.
    auto full = Reply(Struct({{"ENROLLED", Bool(true)}, {"USERNAME", Str("kim")}}));
    ReadEnrollment(*full, enrolled, user);
    EXPECT_TRUE(enrolled);
    EXPECT_EQ(Narrow(user), "kim");
}

}  // namespace
