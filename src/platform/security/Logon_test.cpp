// LogonUserW against the machine's account database: the password decides, only this computer
// has accounts, and only LocalSystem logs users on.
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/security/Logon.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

using namespace win;

namespace {

// Runs each test as LocalSystem with two accounts in the database that share a password: kim.lee,
// enabled, and off.duty, disabled.
class LogonUser : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Held by pointer so that the identity outlasts SetUp and a test can drop it early, as the
        // second test does.
        m_system = std::make_unique<test::ScopedIdentity>(test::MakeIdentity(u"SYSTEM", 0, true));
        ASSERT_EQ(Add(u"kim.lee", u"Secret Pa55", 0), NERR_Success);
        ASSERT_EQ(Add(u"off.duty", u"Secret Pa55", UF_ACCOUNTDISABLE), NERR_Success);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp. Resetting an already empty pointer does nothing,
        // so a test may have dropped the identity before.
        m_system.reset();
        TempRoot::TearDown();
    }
    // The texts are taken by value because USER_INFO_4 wants writable pointers; these copies live
    // until NetUserAdd has returned.
    static NET_API_STATUS Add(std::u16string name, std::u16string password, DWORD extraFlags) {
        // Zeroed, so the fields not set below are null or 0.
        USER_INFO_4 u{};
        u.usri4_name = name.data();
        u.usri4_password = password.data();
        u.usri4_priv = USER_PRIV_USER;
        u.usri4_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | extraFlags;
        u.usri4_acct_expires = TIMEQ_FOREVER;
        u.usri4_max_storage = USER_MAXSTORAGE_UNLIMITED;
        u.usri4_primary_group_id = DOMAIN_GROUP_RID_USERS;
        // Level 4 says that the buffer is a USER_INFO_4. The null server is the local machine, and
        // the last null means that no index of a bad field is wanted.
        return NetUserAdd(nullptr, 4, reinterpret_cast<LPBYTE>(&u), nullptr);
    }
    std::unique_ptr<test::ScopedIdentity> m_system;
};

TEST_F(LogonUser, ThePasswordAndTheDomainDecide) {
    const std::u16string computer = detail::NetBiosName();
    struct Case {
        const char* what;
        const char16_t* user;
        std::u16string domain;  // "<null>" for a null domain
        const char16_t* password;
        DWORD error;            // 0: a token
    } cases[] = {
        {"no domain", u"kim.lee", u"", u"Secret Pa55", 0},
        {"a dot", u"kim.lee", u".", u"Secret Pa55", 0},
        {"the name in another case", u"KIM.LEE", u"", u"Secret Pa55", 0},
        {"the computer's name", u"kim.lee", computer, u"Secret Pa55", 0},
        {"a name at the computer", u"kim.lee@.", u"<null>", u"Secret Pa55", 0},
        {"a wrong password", u"kim.lee", u"", u"secret pa55", ERROR_LOGON_FAILURE},
        {"an empty password", u"kim.lee", u"", u"", ERROR_LOGON_FAILURE},
        {"another domain", u"kim.lee", u"CORP", u"Secret Pa55", ERROR_LOGON_FAILURE},
        {"a name at another domain", u"kim.lee@corp.example", u"<null>", u"Secret Pa55", ERROR_LOGON_FAILURE},
        {"an unknown account", u"nobody.here", u"", u"Secret Pa55", ERROR_LOGON_FAILURE},
        {"a disabled account", u"off.duty", u"", u"Secret Pa55", ERROR_ACCOUNT_DISABLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null value, so the failing rows prove that LogonUserW itself clears the
        // token.
        HANDLE token = reinterpret_cast<HANDLE>(1);
        const BOOL ok = LogonUserW(c.user, c.domain == u"<null>" ? nullptr : c.domain.c_str(), c.password,
                                   LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
        if (c.error == 0) {
            ASSERT_TRUE(ok) << GetLastError();
            ASSERT_NE(token, nullptr);
            // The token stands for the database's account.
            BYTE buffer[256] = {};
            DWORD size = 0;
            ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
            const auto* user = reinterpret_cast<TOKEN_USER*>(buffer);
            // The rows that succeed all mean kim.lee, however the name is typed, so one fixed
            // look-up serves them.
            const auto account = detail::FindLocalAccount(u"kim.lee");
            ASSERT_TRUE(account);
            // Compared as text, so a mismatch prints two readable SIDs.
            EXPECT_EQ(detail::SidToString(user->User.Sid), detail::SidToString(const_cast<BYTE*>(account->sid.data())));
            EXPECT_TRUE(CloseHandle(token));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(token, nullptr);
        }
    }
}

TEST_F(LogonUser, OnlyLocalSystemLogsUsersOnWithAnInteractiveKindOfLogon) {
    HANDLE token = nullptr;
    // 99 is not among the accepted logon types, so the call fails before the account is looked up.
    EXPECT_FALSE(LogonUserW(u"kim.lee", nullptr, u"Secret Pa55", 99, LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null password is a missing argument; the empty one in the table above gets as far as the
    // password check and gives ERROR_LOGON_FAILURE.
    EXPECT_FALSE(LogonUserW(u"kim.lee", nullptr, nullptr, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Dropped first so that the two scoped identities do not overlap.
    m_system.reset();
    // The third argument is the same as for SYSTEM, yet this identity is refused: LogonUserW asks
    // for localSystem. The other arguments are good, so the refusal can come from nothing else.
    test::ScopedIdentity admin(test::MakeIdentity(u"acting.admin", 4322, true));
    EXPECT_FALSE(LogonUserW(u"kim.lee", nullptr, u"Secret Pa55", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                            &token));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(token, nullptr);
}

}  // namespace
