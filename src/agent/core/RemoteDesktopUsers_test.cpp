// Remote desktop access for a local account of the machine's account database.
#include "agent/core/RemoteDesktopUsers.h"

#include "platform/security/DataProtection.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSDataProtector.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>

namespace {

using namespace win;
using kes::Log;

class RemoteDesktopUsersTest : public kes::test::TempRoot {
protected:
    // The log is captured only after the root is set up, and TearDown lets go of it before the
    // root is taken down.
    void SetUp() override {
        TempRoot::SetUp();
        m_log = std::make_unique<kes::test::CapturedLog>(Log::kErr | Log::kWrn | Log::kInf | Log::kTrc | Log::kDig);
    }
    void TearDown() override {
        m_log.reset();
        TempRoot::TearDown();
    }
    // The name comes by value because the account record takes writable pointers; both strings
    // live in this function until NetUserAdd returns.
    static NET_API_STATUS AddAccount(std::u16string name) {
        std::u16string password = u"Initial-1";
        USER_INFO_4 u{};
        u.usri4_name = name.data();
        u.usri4_password = password.data();
        u.usri4_priv = USER_PRIV_USER;
        u.usri4_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
        u.usri4_acct_expires = TIMEQ_FOREVER;
        u.usri4_max_storage = USER_MAXSTORAGE_UNLIMITED;
        u.usri4_primary_group_id = DOMAIN_GROUP_RID_USERS;
        DWORD parmErr = 0;
        return NetUserAdd(nullptr, 4, reinterpret_cast<LPBYTE>(&u), &parmErr);
    }
    static bool InGroup(const std::u16string& user) {
        // Members are listed with a domain before a backslash, so the end of the text is compared,
        // backslash included. For PC\rdpuser and rdpuser the part from index 10 - 7 - 1 = 2 is
        // \rdpuser and matches; PC\xrdpuser does not. The size check keeps the subtraction from
        // wrapping below zero.
        for (const std::u16string& member : test::LocalGroupMembers(KS_REMOTE_DESKTOP_USERS))
            if (member.size() >= user.size() + 1 && member.substr(member.size() - user.size() - 1) == u"\\" + user)
                return true;
        return false;
    }
    // The password the protected text holds, after checking it is the account's.
    std::string OpenedPassword(const CKSString& protectedText, const std::u16string& user) {
        CKSString opened;
        EXPECT_TRUE(CKSDataProtector::UnprotectString(protectedText.ToStdString().c_str(), opened, CRYPTPROTECT_UI_FORBIDDEN));
        EXPECT_TRUE(test::CheckLocalPassword(user, std::u16string(static_cast<const WCHAR*>(opened))));
        return opened.ToStdString();
    }

    std::unique_ptr<kes::test::CapturedLog> m_log;
};

TEST_F(RemoteDesktopUsersTest, TheAccountJoinsTheGroupWithANewProtectedPassword) {
    ASSERT_EQ(AddAccount(u"rdpuser"), NERR_Success);
    CKSString first;
    AddUserToRemoteDesktopUsers(u"rdpuser", first);
    EXPECT_TRUE(InGroup(u"rdpuser"));
    ASSERT_FALSE(first.IsEmpty());
    const std::string password = OpenedPassword(first, u"rdpuser");
    EXPECT_GE(password.size(), 12u);
    EXPECT_LE(password.size(), 16u);
    // The password the account was created with must no longer work, or the change did not reach
    // the account database.
    EXPECT_FALSE(test::CheckLocalPassword(u"rdpuser", u"Initial-1"));
    EXPECT_TRUE(m_log->Has("TRC", "Successfully added user(rdpuser) to group(Remote Desktop Users)"));
    EXPECT_TRUE(m_log->Has("TRC", "Changed user(rdpuser) password"));

    // Already a member: no error, and the password changes again.
    CKSString second;
    // The account is in the group by now, so the call meets the already-a-member result, which is
    // not logged, and the ERR check below finds nothing.
    AddUserToRemoteDesktopUsers(u"rdpuser", second);
    const std::string again = OpenedPassword(second, u"rdpuser");
    EXPECT_NE(again, password);
    EXPECT_TRUE(m_log->Containing("ERR").empty()) << m_log->Text();
    // Neither password is in the log, nor its protected text.
    const std::string text = m_log->Text();
    for (const std::string& secret : {password, again, first.ToStdString(), second.ToStdString()})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(RemoteDesktopUsersTest, AnUnknownAccountGetsNoProtectedPassword) {
    // Starts with text in it to show that the call empties the result rather than leaving it
    // untouched.
    CKSString protectedText(u"stale");
    AddUserToRemoteDesktopUsers(u"nosuchuser", protectedText);
    EXPECT_TRUE(protectedText.IsEmpty());
    EXPECT_FALSE(InGroup(u"nosuchuser"));
    EXPECT_TRUE(m_log->Has("ERR", "Unable to add user(nosuchuser) to group(Remote Desktop Users), error " +
                                      std::to_string(ERROR_NO_SUCH_MEMBER)));
    // Both errors are expected from one call: a failed group change does not stop the password
    // step.
    EXPECT_TRUE(m_log->Has("ERR", "Unable to change user(nosuchuser) password, error " + std::to_string(NERR_UserNotFound)));
}

TEST_F(RemoteDesktopUsersTest, GeneratedPasswordsUseTheWholeAlphabetAndRange) {
    std::set<int> lengths;
    std::set<char> kinds;  // a lower, an upper, a digit, a punctuation mark
    std::set<std::string> seen;
    // Two hundred draws make the sets below complete in practice: each of the five lengths has a
    // chance of about 1 in 5, so missing a given one has a chance of 0.8 to the power 200.
    for (int i = 0; i < 200; ++i) {
        CKSString password;
        ASSERT_TRUE(GenerateAccountPassword(12, 16, password));
        const std::string text = password.ToStdString();
        lengths.insert(static_cast<int>(text.size()));
        seen.insert(text);
        for (unsigned char c : text) {
            // The character is held as unsigned because the cctype functions are undefined for
            // negative values; isgraph refuses spaces and control characters.
            ASSERT_TRUE(std::isgraph(c)) << text;
            kinds.insert(std::islower(c) ? 'a' : std::isupper(c) ? 'A' : std::isdigit(c) ? '0' : '.');
        }
    }
    EXPECT_EQ(lengths, (std::set<int>{12, 13, 14, 15, 16}));
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_EQ(seen.size(), 200u);  // calls within one second differ
}

}  // namespace
