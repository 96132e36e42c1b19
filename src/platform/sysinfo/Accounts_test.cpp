// The machine's account database: accounts, their SIDs and password hashes, and the members
// of the built-in groups.
#include "platform/file/KnownFolders.h"
#include "platform/rt/WinError.h"
#include "platform/security/Account.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace win;

namespace {

// Turns UTF-16 into UTF-8, so that a text can be compared with a narrow literal and shown in a
// failure message.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The record a new account is made from: the fields the agent fills.
struct NewUser {
    // Left implicit and with defaults, so that a test can write Add({u"taken"}) and name just the
    // fields it cares about.
    NewUser(std::u16string n, std::u16string pw = {}, std::u16string c = {}, std::u16string full = {},
            std::u16string prof = {})
        : name(std::move(n)), password(std::move(pw)), comment(std::move(c)), fullName(std::move(full)),
          profile(std::move(prof)) {}
    std::u16string name, password, comment, fullName, profile;
    DWORD priv = USER_PRIV_USER;
    // Together these bits are 0x1 + 0x40 + 0x200 + 0x10000 = 0x10241, the value the tests expect
    // to read back.
    DWORD flags = UF_SCRIPT | UF_PASSWD_CANT_CHANGE | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
    DWORD group = DOMAIN_GROUP_RID_USERS;

    // The record borrows the strings' buffers instead of copying them, so this object must outlive
    // the record and its strings must stay unchanged meanwhile. An empty password is passed as a
    // pointer to a terminator, not as null.
    USER_INFO_4 Record() {
        USER_INFO_4 u{};
        u.usri4_name = name.data();
        u.usri4_password = password.data();
        u.usri4_comment = comment.data();
        u.usri4_full_name = fullName.data();
        u.usri4_profile = profile.data();
        u.usri4_priv = priv;
        u.usri4_flags = flags;
        u.usri4_acct_expires = TIMEQ_FOREVER;
        u.usri4_max_storage = USER_MAXSTORAGE_UNLIMITED;
        u.usri4_country_code = 1;
        u.usri4_code_page = 1252;
        u.usri4_primary_group_id = group;
        return u;
    }
};

// Takes the user by value: the record points into this copy, which lives until the call has
// returned. A caller that passes no parmErr gets a throwaway one, so the field number is dropped.
NET_API_STATUS Add(NewUser user, DWORD* parmErr = nullptr) {
    USER_INFO_4 u = user.Record();
    DWORD ignored = 0;
    return NetUserAdd(nullptr, 4, reinterpret_cast<LPBYTE>(&u), parmErr ? parmErr : &ignored);
}

// Adds or removes several members in one level-3 call, which is what the all-or-nothing tests
// need. The names are taken by value because the records need writable pointers into them.
NET_API_STATUS Members(bool add, const char16_t* group, std::vector<std::u16string> names) {
    std::vector<LOCALGROUP_MEMBERS_INFO_3> records;
    // The loop must go by reference: with a copy for each turn, the record would point into a
    // string that is gone before the call.
    for (auto& n : names) records.push_back({n.data()});
    // Both functions have the same signature, so one pointer type serves for either.
    const auto call = add ? NetLocalGroupAddMembers : NetLocalGroupDelMembers;
    return call(nullptr, group, 3, reinterpret_cast<LPBYTE>(records.data()), static_cast<DWORD>(records.size()));
}

// Gives the SID as text, or an empty text when the name maps to no account. Tests use the empty
// result to show that an account does not exist.
std::u16string SidText(const std::u16string& name) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof sid;
    WCHAR domain[64];
    DWORD domainChars = 64;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &sidBytes, domain, &domainChars, &use)) return u"";
    return detail::SidToString(sid);
}

// The members come back sorted, so tests can compare whole vectors whatever the order of adding.
// An unknown group also gives an empty list, so a misspelt name would pass an emptiness check.
std::vector<std::u16string> Group(const char16_t* name) { return test::LocalGroupMembers(name); }

// Builds "MACHINE\name", the form in which the group listing gives its members.
std::u16string Qualified(const std::u16string& name) { return detail::NetBiosName() + u"\\" + name; }

// The base supplies RootPath(), under which the tests look for the database file and the profiles
// directory. The tests also count on the built-in groups having no members at the start.
class LocalAccounts : public kes::test::TempRoot {};

TEST_F(LocalAccounts, AnAddedAccountIsFoundByNameAndSidWithItsFieldsAndOnlyAHashOfItsPassword) {
    ASSERT_EQ(Add({u"Kim.Lee", u"Secret-Pa55", u"a comment", u"Kim Lee", u"C:\\Users\\Kim.Lee"}), NERR_Success);

    LPBYTE buffer = nullptr;
    // The look-up uses another case than the one added, while the name read back must keep its
    // original spelling.
    ASSERT_EQ(NetUserGetInfo(nullptr, u"kim.lee", 4, &buffer), NERR_Success);
    const auto* info = reinterpret_cast<USER_INFO_4*>(buffer);
    EXPECT_EQ(U8(info->usri4_name), "Kim.Lee");
    // A read gives no password back, so a caller that writes the same record again passes null,
    // which means keep the password.
    EXPECT_EQ(info->usri4_password, nullptr);
    EXPECT_EQ(U8(info->usri4_comment), "a comment");
    EXPECT_EQ(U8(info->usri4_full_name), "Kim Lee");
    EXPECT_EQ(U8(info->usri4_profile), "C:\\Users\\Kim.Lee");
    EXPECT_EQ(info->usri4_priv, USER_PRIV_USER);
    EXPECT_EQ(info->usri4_flags, 0x10241u);
    EXPECT_EQ(info->usri4_acct_expires, TIMEQ_FOREVER);
    EXPECT_EQ(info->usri4_code_page, 1252u);
    EXPECT_EQ(info->usri4_primary_group_id, 513u);
    NetApiBufferFree(buffer);

    // A user SID of the machine domain, found again from the SID, with every way of naming it.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof sid;
    WCHAR domain[64];
    DWORD domainChars = 64;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"KIM.LEE", sid, &sidBytes, domain, &domainChars, &use));
    EXPECT_EQ(use, SidTypeUser);
    EXPECT_EQ(std::u16string(domain), detail::NetBiosName());
    const std::u16string text = detail::SidToString(sid);
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    // S-1-5-21- begins the SIDs that belong to a machine or domain.
    EXPECT_EQ(U8(text).rfind("S-1-5-21-", 0), 0u) << U8(text);
    unsigned uid = 0;
    EXPECT_FALSE(detail::UidOfLocalSid(sid, uid)) << "the account is no Linux user";
    // Besides the bare name, both the machine's name and a dot before the backslash must lead to
    // the same SID.
    for (const std::u16string& name : {Qualified(u"kim.lee"), std::u16string(u".\\Kim.Lee")}) EXPECT_EQ(SidText(name), text);
    WCHAR name[64];
    DWORD nameChars = 64;
    // The first look-up wrote the domain's length here, so the full buffer size must be set again
    // before the variable goes in as a capacity.
    domainChars = 64;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameChars, domain, &domainChars, &use));
    EXPECT_EQ(U8(name), "Kim.Lee");

    EXPECT_TRUE(test::CheckLocalPassword(u"kim.lee", u"Secret-Pa55"));
    // Names match in any case, but passwords do not: only the case differs here.
    EXPECT_FALSE(test::CheckLocalPassword(u"kim.lee", u"secret-pa55"));
    const std::string file = RootPath() + "/accounts/sam.db";
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty or unreadable file would let both searches below succeed without proving anything.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("Secret-Pa55"), std::string::npos);
    const std::u16string wide = u"Secret-Pa55";
    // The password reaches the API as UTF-16, whose bytes the narrow search would miss because of
    // the zero bytes between the letters. The 11 characters are therefore searched for again as 22
    // raw bytes.
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 077 keeps the group and other bits: mode 0600 gives 0, while 0640 would leave 040
    // and fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the hashes are for the owner only";
}

TEST_F(LocalAccounts, AddRefusesBadRecordsAndNamesTakenByAnyAccountOrGroup) {
    ASSERT_EQ(Add({u"taken"}), NERR_Success);
    struct Case {
        const char* what;
        NewUser user;
        NET_API_STATUS status;
        DWORD parmErr;
    };
    // Each of these three records breaks a single field and has a free, valid name, so the status
    // and the field number can come from that field alone.
    NewUser admin{u"fresh"};
    admin.priv = USER_PRIV_ADMIN;
    NewUser notNormal{u"fresh"};
    notNormal.flags = UF_SCRIPT;
    NewUser otherGroup{u"fresh"};
    otherGroup.group = 512;
    const Case cases[] = {
        {"the same name in another case", {u"TAKEN"}, NERR_UserExists, 0},
        {"a Linux user", {u"nobody"}, NERR_UserExists, 0},
        {"a built-in group", {u"remote desktop users"}, NERR_GroupExists, 0},
        {"a well-known group", {u"Everyone"}, NERR_GroupExists, 0},
        {"the machine's name", {detail::NetBiosName()}, NERR_GroupExists, 0},
        {"empty", {u""}, NERR_BadUsername, 0},
        {"dots only", {u".."}, NERR_BadUsername, 0},
        {"a path", {u"..\\..\\Windows"}, NERR_BadUsername, 0},
        {"a forbidden character", {u"a*b"}, NERR_BadUsername, 0},
        {"a control character", {u"a\tb"}, NERR_BadUsername, 0},
        {"21 characters", {u"abcdefghijklmnopqrstu"}, NERR_BadUsername, 0},
        {"an administrator", admin, ERROR_INVALID_PARAMETER, USER_PRIV_PARMNUM},
        {"no normal account flag", notNormal, ERROR_INVALID_PARAMETER, USER_FLAGS_PARMNUM},
        {"another primary group", otherGroup, ERROR_INVALID_PARAMETER, USER_PRIMARY_GROUP_PARMNUM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 0 for each case, so an expected 0 means that a refusal over the name reports
        // no field.
        DWORD parmErr = 0;
        EXPECT_EQ(Add(c.user, &parmErr), c.status);
        EXPECT_EQ(parmErr, c.parmErr);
    }
    // The letters a to t make 20, the longest name allowed; the refused case above adds u as the
    // 21st.
    EXPECT_EQ(Add({u"abcdefghijklmnopqrst"}), NERR_Success) << "20 characters fit";
    // Three of the refused records used this name, so finding no SID shows that a refusal leaves
    // no account behind.
    EXPECT_EQ(SidText(u"fresh"), u"");

    USER_INFO_4 u = NewUser{u"fresh"}.Record();
    EXPECT_EQ(NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&u), nullptr), ERROR_INVALID_LEVEL);
    EXPECT_EQ(NetUserAdd(u"\\\\elsewhere", 4, reinterpret_cast<LPBYTE>(&u), nullptr), ERROR_BAD_NETPATH);
    // From here to the end of the test the process acts as a user who is no administrator, so this
    // has to come after the checks that need the rights. The same record would be accepted from an
    // administrator.
    test::ScopedIdentity user(test::MakeIdentity(u"plain.user", 4321, false));
    EXPECT_EQ(Add({u"fresh"}), ERROR_ACCESS_DENIED);
}

TEST_F(LocalAccounts, SetInfoReplacesFieldsAndPasswordOfDatabaseAccountsOnly) {
    ASSERT_EQ(Add({u"sam", u"first", u"old comment", u"Old Name"}), NERR_Success);
    // Kept to compare at the end, since nothing done to the account in between may change its SID.
    const std::u16string sid = SidText(u"sam");

    // Level 4 as the agent uses it: read, change three fields, write back.
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, u"sam", 4, &buffer), NERR_Success);
    auto* info = reinterpret_cast<USER_INFO_4*>(buffer);
    std::u16string password = u"second", comment = u"new comment", fullName = u"New Name";
    // The buffer now points at local strings, which must live until the last write that uses it.
    info->usri4_password = password.data();
    info->usri4_comment = comment.data();
    info->usri4_full_name = fullName.data();
    DWORD parmErr = 0;
    ASSERT_EQ(NetUserSetInfo(nullptr, u"SAM", 4, buffer, &parmErr), NERR_Success);
    // A null password keeps the password.
    info->usri4_password = nullptr;
    // This write still carries the new comment and full name and differs in the password alone.
    // The check for "second" further down shows that null did not turn into an empty password.
    ASSERT_EQ(NetUserSetInfo(nullptr, u"sam", 4, buffer, &parmErr), NERR_Success);
    NetApiBufferFree(buffer);
    ASSERT_EQ(NetUserGetInfo(nullptr, u"sam", 4, &buffer), NERR_Success);
    info = reinterpret_cast<USER_INFO_4*>(buffer);
    EXPECT_EQ(U8(info->usri4_comment), "new comment");
    EXPECT_EQ(U8(info->usri4_full_name), "New Name");
    // The flags were written back as they were read, so replacing the whole record must leave them
    // alone.
    EXPECT_EQ(info->usri4_flags, 0x10241u);
    NetApiBufferFree(buffer);
    EXPECT_TRUE(test::CheckLocalPassword(u"sam", u"second"));

    std::u16string third = u"third";
    USER_INFO_1003 pw{third.data()};
    ASSERT_EQ(NetUserSetInfo(nullptr, u"sam", 1003, reinterpret_cast<LPBYTE>(&pw), &parmErr), NERR_Success);
    EXPECT_TRUE(test::CheckLocalPassword(u"sam", u"third"));
    EXPECT_FALSE(test::CheckLocalPassword(u"sam", u"second"));
    // Access granted to a SID depends on this: a changed record must still be the same account.
    EXPECT_EQ(SidText(u"sam"), sid) << "changes keep the SID";

    struct Case {
        // Both names are missing from the database, but "nobody" is a Linux user that can be
        // looked up and not changed, so it is refused with another status than a name that is
        // unknown altogether.
        const char16_t* user;
        NET_API_STATUS status;
    } cases[] = {{u"nobody", ERROR_ACCESS_DENIED}, {u"nobody.here", NERR_UserNotFound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.user));
        EXPECT_EQ(NetUserSetInfo(nullptr, c.user, 1003, reinterpret_cast<LPBYTE>(&pw), &parmErr), c.status);
        EXPECT_EQ(NetUserDel(nullptr, c.user), c.status);
    }
    EXPECT_EQ(NetUserSetInfo(nullptr, u"sam", 2, reinterpret_cast<LPBYTE>(&pw), &parmErr), ERROR_INVALID_LEVEL);
    {
        // The inner block ends this identity, so that the checks after it run with administrator
        // rights again.
        test::ScopedIdentity user(test::MakeIdentity(u"plain.user", 4321, false));
        EXPECT_EQ(NetUserSetInfo(nullptr, u"sam", 1003, reinterpret_cast<LPBYTE>(&pw), &parmErr), ERROR_ACCESS_DENIED);
        EXPECT_EQ(NetUserDel(nullptr, u"sam"), ERROR_ACCESS_DENIED);
    }
    // The identity the process acts as is no account of the database.
    {
        test::ScopedIdentity admin(test::MakeIdentity(u"acting.admin", 4322, true));
        // This identity is an administrator, so the refusal comes from the target account and not
        // from missing rights.
        EXPECT_EQ(NetUserSetInfo(nullptr, u"acting.admin", 1003, reinterpret_cast<LPBYTE>(&pw), &parmErr),
                  ERROR_ACCESS_DENIED);
    }
    // The check needs both the account and its hash, so it also shows that the refused deletion
    // removed nothing.
    EXPECT_TRUE(test::CheckLocalPassword(u"sam", u"third"));
}

TEST_F(LocalAccounts, ADeletedAccountLeavesItsGroupsAndItsSidIsNeverGivenAgain) {
    ASSERT_EQ(Add({u"dana"}), NERR_Success);
    // Saved as text now, because the name stops leading to this SID once the account is deleted.
    const std::u16string first = SidText(u"dana");
    ASSERT_EQ(Members(true, u"Users", {u"dana"}), NERR_Success);
    ASSERT_EQ(Members(true, u"Remote Desktop Users", {u"dana"}), NERR_Success);

    ASSERT_EQ(NetUserDel(nullptr, u"DANA"), NERR_Success);
    EXPECT_EQ(NetUserDel(nullptr, u"dana"), NERR_UserNotFound);
    EXPECT_EQ(SidText(u"dana"), u"");
    LPBYTE buffer = nullptr;
    EXPECT_EQ(NetUserGetInfo(nullptr, u"dana", 4, &buffer), NERR_UserNotFound);
    // Read through the group listing, which would show a left-over member as a bare SID text, so
    // an empty list means that the membership itself is gone.
    EXPECT_TRUE(Group(u"Users").empty());
    EXPECT_TRUE(Group(u"Remote Desktop Users").empty());

    ASSERT_EQ(Add({u"dana"}), NERR_Success);
    const std::u16string second = SidText(u"dana");
    // If the SID were used again, the new account would inherit whatever was still granted to the
    // old one.
    EXPECT_NE(second, first);
    EXPECT_TRUE(Group(u"Users").empty()) << "a new account of the old name is in no group";
    detail::SidBytes old;
    // The look-up takes a binary SID, so the saved text is converted back to ask for the deleted
    // account.
    ASSERT_TRUE(detail::StringToSid(first, old));
    WCHAR name[64], domain[64];
    DWORD nameChars = 64, domainChars = 64;
    SID_NAME_USE use;
    // The old SID must lead to no name, not even to the new account that is called the same.
    EXPECT_FALSE(LookupAccountSidW(nullptr, old.data(), name, &nameChars, domain, &domainChars, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST_F(LocalAccounts, GroupMembersAreAddedAndRemovedAllOrNothing) {
    ASSERT_EQ(Add({u"ann"}), NERR_Success);
    ASSERT_EQ(Add({u"bob"}), NERR_Success);
    const std::u16string ann = Qualified(u"ann"), bob = Qualified(u"bob");

    // One call mixes the forms a member may take: a bare name, a qualified one in another case,
    // and a Linux user.
    ASSERT_EQ(Members(true, u"remote desktop users", {u"ann", Qualified(u"BOB"), u"nobody"}), NERR_Success);
    // The Linux user is listed under the machine's name like the accounts of the database.
    EXPECT_EQ(Group(u"Remote Desktop Users"), (std::vector<std::u16string>{ann, bob, Qualified(u"nobody")}));

    // Most cases pair a member that would be accepted with one that is refused. Adding root and
    // ann, for example, must not leave root in the group just because it came first.
    struct Case {
        const char* what;
        bool add;
        const char16_t* group;
        std::vector<std::u16string> members;
        NET_API_STATUS status;
    } cases[] = {
        {"an unknown member before one already in", true, u"Remote Desktop Users", {u"dana.none", u"ann"}, ERROR_NO_SUCH_MEMBER},
        {"one member already in", true, u"Remote Desktop Users", {u"root", u"ann"}, ERROR_MEMBER_IN_ALIAS},
        {"an unknown group", true, u"Backup Operators", {u"ann"}, NERR_GroupNotFound},
        {"an unknown member", true, u"Users", {u"ann", u"nobody.here"}, ERROR_NO_SUCH_MEMBER},
        {"a member of another domain", true, u"Users", {u"OTHER\\ann"}, ERROR_NO_SUCH_MEMBER},
        {"a group as member", true, u"Users", {u"Administrators"}, ERROR_INVALID_MEMBER},
        {"one member not in", false, u"Remote Desktop Users", {u"bob", u"root"}, ERROR_MEMBER_NOT_IN_ALIAS},
        {"an unknown member", false, u"Remote Desktop Users", {u"bob", u"nobody.here"}, ERROR_NO_SUCH_MEMBER},
        {"an unknown group", false, u"Backup Operators", {u"bob"}, NERR_GroupNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.add ? "add: " : "remove: ") + c.what);
        EXPECT_EQ(Members(c.add, c.group, c.members), c.status);
        // Both groups are compared after each case, so a change made by a refused call shows up at
        // the case that caused it.
        EXPECT_EQ(Group(u"Remote Desktop Users"), (std::vector<std::u16string>{ann, bob, Qualified(u"nobody")}));
        EXPECT_TRUE(Group(u"Users").empty());
    }

    ASSERT_EQ(Members(false, u"Remote Desktop Users", {u"bob", u"NOBODY"}), NERR_Success);
    EXPECT_EQ(Group(u"Remote Desktop Users"), std::vector<std::u16string>{ann});
    // Bob was removed just above, so a second removal is refused instead of passing as already
    // done.
    EXPECT_EQ(Members(false, u"Remote Desktop Users", {u"bob"}), ERROR_MEMBER_NOT_IN_ALIAS);

    std::u16string name = u"ann";
    LOCALGROUP_MEMBERS_INFO_3 record{name.data()};
    EXPECT_EQ(NetLocalGroupAddMembers(nullptr, u"Users", 0, reinterpret_cast<LPBYTE>(&record), 1), ERROR_INVALID_LEVEL);
    test::ScopedIdentity user(test::MakeIdentity(u"plain.user", 4321, false));
    EXPECT_EQ(Members(true, u"Users", {u"ann"}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Members(false, u"Remote Desktop Users", {u"ann"}), ERROR_ACCESS_DENIED);
}

TEST_F(LocalAccounts, AccountsAddedAtOnceAllGetSidsOfTheirOwn) {
    constexpr int kThreads = 4, kEach = 3;
    std::vector<std::thread> threads;
    // All 12 slots exist before the threads start, so the vector never moves while they write.
    // They begin at 1, which is not NERR_Success, so a slot that was never filled fails the test.
    std::vector<NET_API_STATUS> statuses(kThreads * kEach, 1);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &statuses] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "user" + std::to_string(t) + "x" + std::to_string(i);
                // Each thread has its own range of slots: thread 2 with i = 1 writes slot 2 * 3 +
                // 1 = 7. No two threads touch the same element, so no lock is needed.
                statuses[t * kEach + i] = Add({Utf8ToUtf16(name), u"pw"});
            }
        });
    // The results may be read only after all threads have finished.
    for (auto& t : threads) t.join();
    std::vector<std::u16string> sids;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(statuses[t * kEach + i], NERR_Success);
            sids.push_back(SidText(Utf8ToUtf16("user" + std::to_string(t) + "x" + std::to_string(i))));
        }
    // Sorting puts equal SIDs next to each other, where adjacent_find sees them.
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(std::adjacent_find(sids.begin(), sids.end()), sids.end());
    // An empty text sorts before all others, so a first entry that is not empty proves that every
    // account has a SID.
    EXPECT_EQ(sids.front().empty(), false);
}

// Follows the usual two-step call: ask for the size, then pass a buffer of that size.
TEST_F(LocalAccounts, ProfilesDirectoryIsUsersOnDriveC) {
    DWORD size = 0;
    EXPECT_FALSE(GetProfilesDirectoryW(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // "C:\Users" has 8 characters, and the terminator makes 9.
    EXPECT_EQ(size, 9u);
    WCHAR small[8];
    // Room for the characters but not for the terminator, the largest size that must still be
    // refused.
    size = 8;
    EXPECT_FALSE(GetProfilesDirectoryW(small, &size));
    EXPECT_EQ(size, 9u);
    WCHAR path[9];
    // size still holds the 9 reported by the refused call, which is exactly the length of path.
    ASSERT_TRUE(GetProfilesDirectoryW(path, &size));
    EXPECT_EQ(U8(path), "C:\\Users");
    struct stat st {};
    // The reported path must also exist on disk, where drive C is the directory drive_c under the
    // root.
    EXPECT_EQ(::stat((RootPath() + "/drive_c/Users").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
